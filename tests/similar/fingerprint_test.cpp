// dHash and pHash on generated images, against a second implementation written from the
// formulas, and the two routes of the file hash (EXIF preview, whole image by extension).
#include <gtest/gtest.h>

#include <cmath>

#include "similar/similar_fixtures.hpp"

namespace lumora::test {
namespace {

// Pins the 64-bit image hashes from three sides: bit patterns worked out by hand, a slow
// recomputation that must agree with the library bit for bit, and files on disk whose name and
// bytes decide which picture is hashed. ref_dhash and ref_phash both start from one RefPixels copy
// of the image. The first turns nine samples per row into grey through ref_grey, the second
// shrinks or enlarges to 32 x 32 with the weights of ref_weights and then takes a cosine
// transform. Hashes are compared for equality, so the order of the float operations in the ref_
// functions is part of the expectation.
constexpr std::uint64_t kAll = ~std::uint64_t{0};

// ---- a second implementation, written from the formulas, pixel by pixel ----

/// The samples of pixel (x, y) of an 8-bit image, read from one copy of its memory.
struct RefPixels {
  int width, height, bands;
  std::vector<std::uint8_t> data;
  explicit RefPixels(const vips::VImage& image) : width(image.width()), height(image.height()), bands(image.bands()) {
    std::size_t length = 0;
    // The buffer returned by libvips belongs to the caller, so it is copied into data and then
    // released with g_free.
    void* memory = image.write_to_memory(&length);
    data.assign(static_cast<std::uint8_t*>(memory), static_cast<std::uint8_t*>(memory) + length);
    g_free(memory);
  }
  std::vector<double> getpoint(int x, int y) const {
    // Samples lie row by row with the bands of a pixel side by side: at width 4 with 3 bands,
    // pixel (2, 1) starts at (1 * 4 + 2) * 3 = 18. There is no bounds check, so callers must keep
    // x and y inside the image.
    const std::size_t at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * static_cast<std::size_t>(bands);
    return std::vector<double>(data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(at) + bands);
  }
};

std::uint8_t ref_grey(const RefPixels& image, int x, int y) {
  const std::vector<double> p = image.getpoint(x, y);
  // With one or two bands the first band is already the grey level. With four, the last is
  // ignored, because the sum below reads just p[0] to p[2].
  if (p.size() < 3) return static_cast<std::uint8_t>(p[0]);
  // This is 1/255 in float precision. Samples are scaled to 0..1 and summed from left to right;
  // regrouping the terms could change the last bit and tip a rounding.
  const float inv = 0.003921569f;
  const float wr = 0.2126390f, wg = 0.7151687f, wb = 0.0721923f;
  const float luma = ((static_cast<float>(p[0]) * inv * wr) + static_cast<float>(p[1]) * inv * wg) +
                     static_cast<float>(p[2]) * inv * wb;
  // Rounds to the nearest level instead of truncating: (200, 30, 90) gives 42.53 + 21.46 + 6.50 =
  // 70.48, hence 70.
  return static_cast<std::uint8_t>(std::clamp(std::round(luma * 255.0f), 0.0f, 255.0f));
}

std::uint64_t ref_dhash(const vips::VImage& source) {
  const RefPixels image(source);
  std::uint64_t out = 0;
  // The 64-bit type keeps products such as 8 * w from overflowing for large dimensions.
  const std::int64_t w = image.width, h = image.height;
  for (int r = 0; r < 8; ++r)
    for (int k = 0; k < 8; ++k) {
      const int y = static_cast<int>(r * h / 8);
      // Nine columns give eight comparisons. The comparison is strict, so equal neighbours leave
      // the bit at 0, and so does an image of width 1, where both samples are column 0. The last
      // column, 8 * w / 9, stays below w.
      if (ref_grey(image, static_cast<int>(k * w / 9), y) > ref_grey(image, static_cast<int>((k + 1) * w / 9), y))
        out |= std::uint64_t{1} << (8 * r + k);
    }
  return out;
}

/// One pass of the triangle filter over n lines: (first line, weights) per output line.
std::vector<std::pair<int, std::vector<float>>> ref_weights(int n) {
  std::vector<std::pair<int, std::vector<float>>> out;
  // ratio is the number of source lines per output line. When shrinking, the triangle widens with
  // it; when enlarging, sratio stays at 1 so that the filter still reaches the neighbouring lines.
  // For n = 64 both are 2; for n = 20 they are 0.625 and 1.
  const float ratio = static_cast<float>(n) / 32.0f, sratio = std::max(1.0f, ratio);
  for (int o = 0; o < 32; ++o) {
    const float c = (static_cast<float>(o) + 0.5f) * ratio;
    int left = static_cast<int>(std::floor(c - sratio));
    // The window is cut at the image edge and keeps at least one line, so the indices stay valid
    // and w is not empty.
    left = std::min(std::max(left, 0), n - 1);
    int right = static_cast<int>(std::ceil(c + sratio));
    right = std::max(std::min(right, n), left + 1);
    std::vector<float> w;
    float sum = 0;
    for (int i = left; i < right; ++i) {
      const float x = (static_cast<float>(i) - (c - 0.5f)) / sratio;
      w.push_back(std::fabs(x) < 1.0f ? 1.0f - std::fabs(x) : 0.0f);
      sum += w.back();
    }
    // Makes the weights sum to 1, so a window cut at the edge doesn't darken the result: 0.75,
    // 0.75, 0.25 become 3/7, 3/7, 1/7.
    for (float& v : w) v /= sum;
    out.emplace_back(left, w);
  }
  return out;
}

std::uint64_t ref_phash(const vips::VImage& source) {
  const RefPixels image(source);
  // A fourth band is dropped here, before any filtering.
  const int w = image.width, h = image.height, bands = std::min(image.bands, 3);
  std::vector<std::vector<double>> px(static_cast<std::size_t>(w * h));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) px[static_cast<std::size_t>(y * w + x)] = image.getpoint(x, y);
  std::vector<std::array<std::uint8_t, 3>> small(32 * 32);
  // At this size the filter would give weight 1 to the pixel itself and 0 to its neighbours, so
  // the samples are copied directly.
  if (w == 32 && h == 32) {
    for (int i = 0; i < 1024; ++i)
      for (int c = 0; c < bands; ++c) small[static_cast<std::size_t>(i)][static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(px[static_cast<std::size_t>(i)][static_cast<std::size_t>(c)]);
  } else {
    const auto vw = ref_weights(h), hw = ref_weights(w);
    // The intermediate image stays in float, so rounding to bytes happens once, after the second
    // pass. It always has three slots per pixel, whatever the number of bands.
    std::vector<float> mid(static_cast<std::size_t>(32 * w * 3));
    // The vertical pass comes first and leaves 32 lines of the full width w; the horizontal pass
    // then reduces each line to 32 samples. Swapping the passes could change the float rounding.
    for (int o = 0; o < 32; ++o)
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < bands; ++c) {
          float t = 0;
          for (std::size_t i = 0; i < vw[o].second.size(); ++i)
            t += static_cast<float>(px[static_cast<std::size_t>((vw[o].first + static_cast<int>(i)) * w + x)][static_cast<std::size_t>(c)]) * vw[o].second[i];
          mid[static_cast<std::size_t>((o * w + x) * 3 + c)] = t;
        }
    for (int y = 0; y < 32; ++y)
      for (int o = 0; o < 32; ++o)
        for (int c = 0; c < bands; ++c) {
          float t = 0;
          for (std::size_t i = 0; i < hw[o].second.size(); ++i)
            t += mid[static_cast<std::size_t>((y * w + hw[o].first + static_cast<int>(i)) * 3 + c)] * hw[o].second[i];
          small[static_cast<std::size_t>(y * 32 + o)][static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(std::round(std::clamp(t, 0.0f, 255.0f)));
        }
  }
  float a[32][32];
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      const auto& p = small[static_cast<std::size_t>(y * 32 + x)];
      if (bands < 3) {
        a[y][x] = p[0];
      } else {
        const float inv = 0.003921569f;
        const float luma = ((p[0] * inv * 0.2126390f) + p[1] * inv * 0.7151687f) + p[2] * inv * 0.0721923f;
        // Grey is rounded to a whole level before the transform, as in ref_grey, though it is
        // stored as a float.
        a[y][x] = std::clamp(std::round(luma * 255.0f), 0.0f, 255.0f);
      }
    }
  const float pi = 3.1415927f;
  // Scale factors of the orthonormal cosine transform; frequency 0 has its own. A uniform image of
  // level 100 gets a first coefficient of 32 * 100 = 3200.
  auto scale = [](int k) { return k == 0 ? std::sqrt(1.0f / 32.0f) : std::sqrt(2.0f / 32.0f); };
  float rows[32][32], full[32][32];
  for (int y = 0; y < 32; ++y)
    for (int k = 0; k < 32; ++k) {
      float s = 0;
      for (int x = 0; x < 32; ++x) s += a[y][x] * std::cos((static_cast<float>(x) + 0.5f) * ((static_cast<float>(k) * pi) / 32.0f));
      rows[y][k] = scale(k) * s;
    }
  // The second pass runs down the columns of rows, so in full the first index is the vertical
  // frequency and the second the horizontal one.
  for (int k = 0; k < 32; ++k)
    for (int u = 0; u < 32; ++u) {
      float s = 0;
      for (int y = 0; y < 32; ++y) s += rows[y][k] * std::cos((static_cast<float>(y) + 0.5f) * ((static_cast<float>(u) * pi) / 32.0f));
      full[u][k] = scale(u) * s;
    }
  std::vector<float> low;
  for (int u = 0; u < 8; ++u)
    for (int v = 0; v < 8; ++v) low.push_back(full[u][v]);
  // Sorting a copy keeps low in frequency order, because the position there decides the bit:
  // vertical u and horizontal v land on bit 8 * u + v.
  std::vector<float> sorted = low;
  std::sort(sorted.begin(), sorted.end());
  // With 64 values the median is the mean of the two middle ones, at indices 31 and 32 after
  // sorting.
  const float median = (sorted[31] + sorted[32]) * 0.5f;
  std::uint64_t out = 0;
  for (int i = 0; i < 64; ++i)
    if (low[static_cast<std::size_t>(i)] >= median) out |= std::uint64_t{1} << i;
  return out;
}

// ---- the vectors of the hashes ----

TEST(SimilarFingerprint, GreyWeightsAreTheSrgbLuminanceRow) {
  // The three weights add up to 1, so a pixel with equal channels keeps its level.
  const auto w = srgb_grey_weights();
  EXPECT_NEAR(w[0], 0.212639, 1e-6);
  EXPECT_NEAR(w[1], 0.715169, 1e-6);
  EXPECT_NEAR(w[2], 0.072192, 1e-6);
}

// Each constant is checked against both implementations, so an error they share still shows. In
// the falling ramp the sampled columns 0, 10, ..., 80 hold 255, 235, ..., 95, and each comparison
// sets its bit.
TEST(SimilarFingerprint, DhashVectors) {
  const struct {
    const char* name;
    vips::VImage image;
    std::uint64_t want;
  } cases[] = {
      {"all black", image_by(40, 30, [](int, int) { return grey_px(0); }), 0},
      {"uniform colour", image_by(17, 5, [](int, int) { return std::array<std::uint8_t, 3>{200, 30, 90}; }), 0},
      {"falls left to right", image_by(90, 8, [](int x, int) { return grey_px(255 - 2 * x); }), kAll},
      {"rises left to right", image_by(90, 8, [](int x, int) { return grey_px(2 * x); }), 0},
      {"width 1", image_by(1, 20, [](int, int y) { return grey_px(y * 10); }), 0},
      // Width 10 samples columns 0..8: only column 9 is dark, so no bit is set.
      {"width 10 never reads column 9", image_by(10, 8, [](int x, int) { return grey_px(x == 9 ? 0 : 100); }), 0},
      // Height 1: all eight sample rows are line 0, so one row pattern repeats.
      {"height 1", image_by(9, 1, [](int x, int) { return grey_px(x == 1 ? 0 : 100); }), 0x0101010101010101ULL},
      // Bit 0 compares the first two samples of the top row, bit 63 the last two of the bottom row.
      {"bit 0", image_by(9, 8, [](int x, int y) { return grey_px(y == 0 && x == 1 ? 0 : 100); }), 1},
      {"bit 63", image_by(9, 8, [](int x, int y) { return grey_px(y == 7 && x == 8 ? 0 : 100); }), std::uint64_t{1} << 63},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dhash64(c.image), c.want);
    EXPECT_EQ(ref_dhash(c.image), c.want);
  }
}

TEST(SimilarFingerprint, PhashVectorsAndSecondImplementation) {
  // All coefficients of a black image are 0 and the median is 0: every bit is set.
  EXPECT_EQ(phash64(image_by(32, 32, [](int, int) { return grey_px(0); })), kAll);
  // This size goes through the resizing path, while the 32 x 32 image above skips it.
  EXPECT_EQ(phash64(image_by(50, 20, [](int, int) { return grey_px(0); })), kAll);

  // The sizes cover the branches of the filter: 64 x 16 shrinks across and enlarges down, 20 x 12
  // enlarges both ways, and 120 x 90 shrinks both ways.
  const struct {
    const char* name;
    vips::VImage image;
  } cases[] = {
      {"32 x 32 enters unchanged", scene_image(32, 32, 1)},
      {"64 x 16 is stretched", scene_image(64, 16, 2)},
      {"enlarged from 20 x 12", scene_image(20, 12, 0)},
      {"quadrants", quadrant_image(120, 90)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t p = phash64(c.image);
    EXPECT_EQ(p, ref_phash(c.image));
    EXPECT_EQ(dhash64(c.image), ref_dhash(c.image));
    // Bit 0 is the DC coefficient, the largest of a non-negative image's coefficients.
    EXPECT_EQ(p & 1, 1u);
  }
}

TEST(SimilarFingerprint, RealThumbnailsMatchTheSecondImplementation) {
  ThumbEnv env;
  for (int seed = 0; seed < 3; ++seed) {
    SCOPED_TRACE(seed);
    const fs::path source = env / ("photo" + std::to_string(seed) + ".jpg");
    save(scene_image(640, 480, seed), source);
    const fs::path cache = env / ("thumb" + std::to_string(seed) + ".jpg");
    // 640 x 480 at width 180 gives 480 * 180 / 640 = 135 lines, the height asserted below.
    auto bytes = generate_thumb_into_cache(env.app, source.string(), 180, cache);
    ASSERT_TRUE(bytes) << bytes.error();
    // Both implementations read the same decoded thumbnail, so JPEG loss cannot explain a
    // difference between them.
    const vips::VImage thumb = decode(*bytes);
    ASSERT_EQ(thumb.width(), 180);
    ASSERT_EQ(thumb.height(), 135);
    EXPECT_EQ(dhash64(thumb), ref_dhash(thumb));
    EXPECT_EQ(phash64(thumb), ref_phash(thumb));
  }
}

// ---- the file hash ----

TEST(SimilarFingerprint, FileHashRoutes) {
  ThumbTempDir dir;
  ensure_vips_started();
  const vips::VImage main_image = image_by(90, 64, [](int x, int) { return grey_px(255 - 2 * x); });  // dHash all ones
  const vips::VImage preview_image = image_by(90, 64, [](int x, int) { return grey_px(2 * x); });    // dHash 0
  const std::string main = jpeg_bytes(main_image), preview = jpeg_bytes(preview_image);
  // The expected hashes come from the decoded JPEG and not from the generated image, because
  // compression may shift pixels.
  const std::uint64_t main_hash = dhash64(decode_text(main));
  const std::uint64_t preview_hash = dhash64(decode_text(preview));
  // If the two hashes were equal, the table could not tell which route answered.
  ASSERT_NE(main_hash, preview_hash);
  std::string png;
  {
    void* buffer = nullptr;
    std::size_t length = 0;
    // libvips allocates this buffer too, so it needs the same copy and g_free.
    main_image.write_to_buffer(".png", &buffer, &length);
    png.assign(static_cast<const char*>(buffer), length);
    g_free(buffer);
  }
  // Starts with the JPEG start marker, but no picture follows. The escape \xD8 ends at the g; a
  // letter from a to f there would be read as part of the number.
  const std::string damaged_preview = "\xFF\xD8garbage-not-a-picture";

  // An empty want means that no hash is expected. preview.png holds JPEG bytes and png-named.jpg
  // holds PNG bytes: both expect nothing, so a name that contradicts the content yields no hash.
  const struct {
    const char* name;
    std::string bytes;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"a.jpg", jpeg_with_preview(main, preview), preview_hash},
      {"B.JPG", jpeg_with_preview(main, preview), preview_hash},
      {"c.jpeg", jpeg_with_preview(main, preview, 3), preview_hash},
      {"no-preview.jpg", main, main_hash},
      {"undecodable-preview.jpg", jpeg_with_preview(main, damaged_preview), main_hash},
      // The stated offset runs past the EXIF block: the whole image, nothing read outside it.
      {"offset-beyond.jpg", jpeg_with_preview(main, preview, 4, 4000), main_hash},
      {"offset-huge.jpg", jpeg_with_preview(main, preview, 4, 0xFFFFFF00u), main_hash},
      // Other extensions never look for a preview.
      {"preview.png", jpeg_with_preview(main, preview), std::nullopt},
      {"real.png", png, main_hash},
      {"no-extension", png, std::nullopt},
      {"png-named.jpg", png, std::nullopt},
      {"empty.jpg", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(dir / c.name, c.bytes);
    EXPECT_EQ(dhash64_for_path((dir / c.name).string()), c.want);
  }
}

TEST(SimilarFingerprint, GetPhashRemembersEachPathText) {
  ThumbTempDir dir;
  ensure_vips_started();
  const fs::path file = dir / "memo.png";
  save(image_by(90, 8, [](int x, int) { return grey_px(255 - 2 * x); }), file);
  auto first = get_phash(file.string());
  ASSERT_TRUE(first) << first.error();
  // The expected value is the one DhashVectors gives for this same 90 x 8 ramp. PNG is lossless,
  // so the pixels reach the hash unchanged.
  EXPECT_EQ(*first, kAll);
  fs::remove(file);
  EXPECT_EQ(get_phash(file.string()), first);  // answered from the memo, the file is gone
  // Joining with "." is not normalised, so the text differs although it names the same file. It
  // misses the memo, and the fresh computation fails because the file is gone.
  const std::string other_spelling = (dir.path / "." / "memo.png").string();
  EXPECT_EQ(get_phash(other_spelling), std::unexpected(std::string("pHash計算失敗")));
}

}  // namespace
}  // namespace lumora::test
