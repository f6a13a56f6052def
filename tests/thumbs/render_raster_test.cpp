// The raster generator: output dimensions, the JPEG form read back from its markers, alpha,
// the 96-megapixel cap, decoding by content, the abort context, reuse and staleness.
#include <gtest/gtest.h>

#include "core/path_keys.hpp"
#include "render_fixtures.hpp"

#include <vips/vips8>
#include <vips/vector.h>

namespace lumora::test {
namespace {

// ---------------------------------------------------------------------------------------------
// Reading a JPEG's markers

struct JpegMarkers {
  // exif is set by an APP1 segment whatever it holds, so XMP counts as well. baseline stands for a
  // C0 frame header alone; progressive and the other frame kinds set other_sof.
  bool jfif = false, exif = false, baseline = false, other_sof = false;
  int components = 0;
  std::vector<int> sampling;                       ///< H<<4|V per component
  std::map<int, std::vector<int>> tables;          ///< destination -> 64 entries in zigzag order
  int width = 0, height = 0;
};

// Walks the segments from just after SOI up to the scan. A broken expectation is recorded and the
// walk goes on, so the caller still gets the markers gathered so far.
JpegMarkers read_markers(const ThumbBytes& b) {
  JpegMarkers m;
  EXPECT_TRUE(b.size() > 4 && b[0] == 0xFF && b[1] == 0xD8);
  std::size_t at = 2;
  while (at + 4 <= b.size()) {
    EXPECT_EQ(b[at], 0xFF);
    const int marker = b[at + 1];
    // The length is big-endian and counts its own two bytes but not the marker's two. The segment
    // body, where seg points, is therefore length - 2 bytes long.
    const std::size_t length = (std::size_t{b[at + 2]} << 8) | b[at + 3];
    const std::uint8_t* seg = b.data() + at + 4;
    // Entropy-coded data follows the scan header and carries no segment lengths, so the walk has
    // to end here.
    if (marker == 0xDA) break;  // start of scan
    // The least length of 7 is the two length bytes plus the five of the identifier with its
    // closing NUL.
    if (marker == 0xE0 && length >= 7 && std::memcmp(seg, "JFIF\0", 5) == 0) m.jfif = true;
    if (marker == 0xE1) m.exif = true;
    if (marker == 0xDB) {
      std::size_t i = 0;
      // One DQT segment may carry several tables of 65 bytes: a byte for precision and
      // destination, then 64 entries. A length of 132 leaves 130 bytes of body, so tables are read
      // at 0 and 65 and the loop ends.
      while (i + 65 <= length - 2) {
        const int pq = seg[i] >> 4, tq = seg[i] & 0x0F;
        EXPECT_EQ(pq, 0) << "8-bit tables";
        m.tables[tq] = std::vector<int>(seg + i + 1, seg + i + 65);
        i += 65;
      }
    }
    // C4 (Huffman tables), C8 (reserved) and CC (arithmetic conditioning) lie inside the range of
    // the frame markers but are no frame headers, so reading a size from them would give nonsense.
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      if (marker == 0xC0) m.baseline = true; else m.other_sof = true;
      EXPECT_EQ(seg[0], 8) << "8 bits per sample";
      // After the precision byte the frame header gives the height first and the width second,
      // both big-endian.
      m.height = (seg[1] << 8) | seg[2];
      m.width = (seg[3] << 8) | seg[4];
      m.components = seg[5];
      // Each component takes three bytes from offset 6: its id, its sampling factors and its table
      // number. The + 1 picks the sampling byte, where 0x11 means one block across and one down.
      for (int c = 0; c < m.components; ++c) m.sampling.push_back(seg[6 + 3 * c + 1]);
    }
    // The 2 covers the marker bytes, which the length leaves out; without it the next round would
    // start two bytes short of the next FF.
    at += 2 + length;
  }
  return m;
}

// Entry i is the row-by-row index of the coefficient at zigzag position i. For example zigzag[2]
// is 8, so the third value in a DQT segment belongs to the first column of the second row.
constexpr int zigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                            41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                            30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
// Both base tables stand row by row, not in zigzag order; quality85 reorders them while scaling.
constexpr int annex_k_luma[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                  14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                  18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                  49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr int annex_k_chroma[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                    24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

/// The Annex K table at quality 85, in zigzag order as the DQT segment carries it.
std::vector<int> quality85(const int (&natural)[64]) {
  std::vector<int> out(64);
  // The libjpeg scaling rule: from quality 50 up the percentage is 200 - 2 * quality, which is 30
  // at 85, and the + 50 rounds to the nearest whole. The first luma entry 16 becomes 530 / 100 =
  // 5, and a 99 becomes 3020 / 100 = 30. The clamp keeps entries within what an 8-bit table can
  // hold, and above zero.
  for (int i = 0; i < 64; ++i) out[i] = std::clamp((natural[zigzag[i]] * 30 + 50) / 100, 1, 255);
  return out;
}

// The form a thumbnail must have, whatever picture it came from: JFIF, baseline, three components
// without chroma subsampling, and exactly two tables.
void expect_thumbnail_form(const ThumbBytes& bytes) {
  const JpegMarkers m = read_markers(bytes);
  EXPECT_TRUE(m.jfif);
  EXPECT_FALSE(m.exif) << "metadata stripped";
  EXPECT_TRUE(m.baseline);
  EXPECT_FALSE(m.other_sof);
  EXPECT_EQ(m.components, 3);
  EXPECT_EQ(m.sampling, (std::vector<int>{0x11, 0x11, 0x11}));
  // An ASSERT, because the at() calls below throw when a destination is absent. It leaves this
  // helper only; the calling test goes on.
  ASSERT_EQ(m.tables.size(), 2u);
  EXPECT_EQ(m.tables.at(0), quality85(annex_k_luma));
  EXPECT_EQ(m.tables.at(1), quality85(annex_k_chroma));
}

ThumbDims dims_of(const ThumbBytes& bytes) {
  const auto image = decode(bytes);
  return {static_cast<std::uint32_t>(image.width()), static_cast<std::uint32_t>(image.height())};
}

// ---------------------------------------------------------------------------------------------

TEST(RenderRaster, FitRule) {
  struct Case {
    std::uint32_t w, h, size;
    ThumbDims out;
  };
  // The cases show two ways of fitting. Size 1920 leaves a picture as it is and only limits the
  // longer side to 4096, so 5000x3000 gives 3000 * 4096 / 5000 = 2457.6, rounded to 2458. Smaller
  // sizes make the longer side equal to the size, enlarging if need be: 100x50 at 200 becomes
  // 200x100. The shorter side never falls below 1: 1x1000 at 200 would give 0.2 and gives 1.
  const std::vector<Case> cases = {
      {100, 50, 200, {200, 100}},   {100, 50, 1920, {100, 50}},     {5000, 3000, 1920, {4096, 2458}},
      {4000, 3000, 1920, {4000, 3000}}, {4000, 3000, 180, {180, 135}}, {3000, 4000, 180, {135, 180}},
      {7, 5, 64, {64, 46}},         {1, 1000, 200, {1, 200}},       {4097, 10, 1920, {4096, 10}},
      {4096, 4096, 4096, {4096, 4096}}, {12000, 8000, 180, {180, 120}}, {333, 333, 200, {200, 200}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(thumb_output_dims(c.w, c.h, c.size), c.out) << c.w << "x" << c.h << "@" << c.size;
  }
}

TEST(RenderRaster, OutputDimensionsOfRealFiles) {
  ThumbEnv env;
  struct Case {
    int w, h;
    std::uint32_t size;
    const char* file;
    ThumbDims out;
  };
  // Cases that share a file name must state the same width and height, since the file is written
  // only for the first of them. Rounding goes down here as well: 999x333 at 256 gives 85.33, so
  // 85.
  const std::vector<Case> cases = {
      {100, 50, 200, "small.png", {200, 100}},
      {100, 50, 1920, "small.png", {100, 50}},
      {5000, 3000, 1920, "large.jpg", {4096, 2458}},
      {4000, 3000, 1920, "four.jpg", {4000, 3000}},
      {4000, 3000, 180, "four.jpg", {180, 135}},
      {3000, 4000, 180, "tall.jpg", {135, 180}},
      {1, 1000, 200, "thin.png", {1, 200}},
      {999, 333, 256, "odd.webp", {256, 85}},
      {640, 480, 200, "scan.tif", {200, 150}},
      {300, 200, 200, "pic.bmp", {200, 133}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " @" + std::to_string(c.size));
    const fs::path source = env / c.file;
    if (!fs::exists(source)) {
      const bool bmp = std::string_view(c.file).ends_with(".bmp");
      if (bmp) {
        save(noise_image(c.w, c.h), env / "bmp-source.png");
        // The BMP3: prefix tells ImageMagick's convert which format to write, whatever the file
        // name says.
        ASSERT_EQ(run_capture({"convert", (env / "bmp-source.png").string(), "BMP3:" + source.string()}).first, 0);
      } else {
        save(noise_image(c.w, c.h), source);
      }
    }
    const fs::path cache_file = thumb_cache_path(env.app, source.string(), c.size);
    auto bytes = generate_thumb_into_cache(env.app, source.string(), c.size, cache_file);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(dims_of(*bytes), c.out);
    // The caller's bytes and the cache file must be the same, or a later answer from the cache
    // would differ from the first one.
    EXPECT_EQ(read_text(cache_file), bytes_text(*bytes));
    expect_thumbnail_form(*bytes);
  }
}

TEST(RenderRaster, EncoderFormForEveryPixelLayout) {
  ensure_vips_started();
  const vips::VImage grey = noise_image(40, 30).extract_band(0);
  // For rgb16 the copy only relabels the pixels; the factor 256 then carries 8-bit values into the
  // 16-bit range, 255 becoming 65280.
  const std::vector<std::pair<const char*, vips::VImage>> images = {
      {"rgb8", noise_image(40, 30)},
      {"grey8", grey},
      {"grey+alpha", grey.bandjoin_const({255})},
      {"rgb16", noise_image(40, 30).cast(VIPS_FORMAT_USHORT).copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16)) * 256},
      {"float", noise_image(40, 30).cast(VIPS_FORMAT_FLOAT)},
  };
  for (const auto& [name, image] : images) {
    SCOPED_TRACE(name);
    auto bytes = encode_thumb_jpeg(image);
    ASSERT_TRUE(bytes) << bytes.error();
    expect_thumbnail_form(*bytes);
    EXPECT_EQ(dims_of(*bytes), (ThumbDims{40, 30}));
  }
  // Grey is replicated: R, G and B of a grey pixel stay equal.
  const auto p = pixel_at(decode(*encode_thumb_jpeg(grey)), 5, 5);
  // The encoder stores luma and chroma with loss, so the channels may drift apart by a step or two
  // after decoding.
  EXPECT_NEAR(p[0], p[1], 2);
  EXPECT_NEAR(p[1], p[2], 2);
}

TEST(RenderRaster, AlphaIsDroppedWithoutBlending) {
  ThumbEnv env;
  // Every pixel blue-green whatever its transparency (most fully transparent).
  ensure_vips_started();
  // A libvips comparison yields 255 where it holds and 0 elsewhere, so each pixel is either opaque
  // or fully transparent, split at the default noise mean of 128.
  const vips::VImage alpha = (vips::VImage::gaussnoise(128, 128) > 128).cast(VIPS_FORMAT_UCHAR);
  const vips::VImage colour = vips::VImage::black(128, 128).new_from_image({20, 160, 220}).cast(VIPS_FORMAT_UCHAR);
  const fs::path source = env / "transparent.png";
  save(colour.bandjoin(alpha).copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)), source);
  // The generator refuses sources below 1,000 bytes. The flat colour alone would compress to very
  // little; the random alpha supplies the bulk.
  ASSERT_GE(fs::file_size(source), 1000u);

  auto bytes = generate_thumb_into_cache(env.app, source.string(), 32, thumb_cache_path(env.app, source.string(), 32));
  ASSERT_TRUE(bytes) << bytes.error();
  const auto image = decode(*bytes);
  ASSERT_EQ(image.width(), 32);
  // Going from 128 to 32 merges 4x4 source pixels of mixed alpha into one. Blending with a black
  // or white background would move the channels much further than 6.
  for (const auto [x, y] : {std::pair{0, 0}, std::pair{16, 16}, std::pair{31, 31}}) {
    const auto p = pixel_at(image, x, y);
    EXPECT_NEAR(p[0], 20, 6);
    EXPECT_NEAR(p[1], 160, 6);
    EXPECT_NEAR(p[2], 220, 6);
  }
}

/// A JPEG whose frame header claims width x height while its data is that of a small picture.
fs::path jpeg_claiming(const ThumbEnv& env, const char* name, int width, int height) {
  const fs::path small = env / "claim-source.jpg";
  save(noise_image(64, 64), small);
  std::string bytes = read_text(small);
  // Finds the baseline frame header. From the marker on come two length bytes and the precision
  // byte, so the height sits at + 5 and the width at + 7.
  const auto sof = bytes.find("\xFF\xC0");
  EXPECT_NE(sof, std::string::npos);
  // High byte first: a height of 8001 is 0x1F41, written as 1F and then 41.
  bytes[sof + 5] = static_cast<char>(height >> 8);
  bytes[sof + 6] = static_cast<char>(height & 0xFF);
  bytes[sof + 7] = static_cast<char>(width >> 8);
  bytes[sof + 8] = static_cast<char>(width & 0xFF);
  const fs::path out = env / name;
  write_bytes(out, bytes);
  return out;
}

TEST(RenderRaster, PixelCapAtNinetySixMegapixels) {
  ThumbEnv env;
  // The header alone decides: the data behind it could never be decoded at that size.
  const fs::path over = jpeg_claiming(env, "over.jpg", 12000, 8001);
  // 12000 x 8001 is 96,012,000 pixels, a single row above the limit. Rounded to whole megapixels
  // that is still 96, which is why the expected text names 96 both as the size and as the limit.
  const fs::path cache_over = thumb_cache_path(env.app, over.string(), 180);
  auto refused = generate_thumb_into_cache(env.app, over.string(), 180, cache_over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "thumb source rejected: " + over.string() +
                                 " (画像が大きすぎます（約 96 メガピクセル／上限 96）。サムネイルを省略します)");
  EXPECT_FALSE(fs::exists(cache_over));

  // An unknown extension skips the cap and decodes by content.
  const fs::path unknown = env / "over.data";
  fs::copy_file(over, unknown);
  auto uncapped = generate_thumb_into_cache(env.app, unknown.string(), 180, thumb_cache_path(env.app, unknown.string(), 180));
  ASSERT_TRUE(uncapped) << uncapped.error();
  // The size follows from the claimed header, not from the 64x64 data: 8001 * 180 / 12000 =
  // 120.015, so 120.
  EXPECT_EQ(dims_of(*uncapped), (ThumbDims{180, 120}));

  // Exactly 96,000,000 pixels are rendered.
  const fs::path exact = env / "exact.jpg";
  // The same width with one row less than the refused file, so the two together pin the limit as
  // inclusive.
  save(vips::VImage::black(12000, 8000, vips::VImage::option()->set("bands", 3)).cast(VIPS_FORMAT_UCHAR), exact, "[Q=40]");
  auto rendered = generate_thumb_into_cache(env.app, exact.string(), 180, thumb_cache_path(env.app, exact.string(), 180));
  ASSERT_TRUE(rendered) << rendered.error();
  EXPECT_EQ(dims_of(*rendered), (ThumbDims{180, 120}));
}

TEST(RenderRaster, SourceChecksAndDecodeFailures) {
  ThumbEnv env;
  const fs::path tiny = env / "tiny.jpg";
  // One byte short of the 1,000-byte floor.
  write_bytes(tiny, std::string(999, 'x'));
  const fs::path garbage = env / "garbage.jpg";
  std::string noise;
  // A repeatable sequence of values from 0 to 250. FF never occurs, so no JPEG marker can turn up,
  // and 3,000 bytes pass the size floor, so the failure comes from decoding.
  for (int i = 0; i < 3000; ++i) noise.push_back(static_cast<char>((i * 7919) % 251));
  write_bytes(garbage, noise);
  const fs::path truncated = env / "truncated.jpg";
  save(noise_image(300, 300), env / "whole.jpg");
  const std::string whole = read_text(env / "whole.jpg");
  // Half the file keeps its headers readable, so the failure must come from the missing picture
  // data.
  write_bytes(truncated, whole.substr(0, whole.size() / 2));
  const fs::path missing = env / "missing.jpg";

  struct Case {
    fs::path path;
    std::string prefix;
  };
  // The first two are turned away by the source check before decoding, the last two by the
  // decoder. Only the start of each message is compared, as what follows is the detail of the
  // particular failure.
  const std::vector<Case> cases = {
      {tiny, "thumb source rejected: " + tiny.string() + " (file too small)"},
      {missing, "thumb source rejected: " + missing.string() + " (thumb source metadata: " + missing.string() + " ("},
      {garbage, "thumb open failed: " + garbage.string() + " (resolved: " + garbage.string() + ") ("},
      {truncated, "thumb open failed: " + truncated.string() + " (resolved: " + truncated.string() + ") ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const fs::path cache_file = thumb_cache_path(env.app, c.path.string(), 200);
    auto result = generate_thumb_into_cache(env.app, c.path.string(), 200, cache_file);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(c.prefix)) << result.error();
    EXPECT_FALSE(fs::exists(cache_file));
    EXPECT_FALSE(fs::exists(fail_marker_path(cache_file))) << "the generator writes no marker";
  }
}

TEST(RenderRaster, ContentDecidesTheFormat) {
  ThumbEnv env;
  for (const char* name : {"png-inside.jpg", "no-extension", "odd.name.dat"}) {
    SCOPED_TRACE(name);
    const fs::path source = env / name;
    save(noise_image(80, 40), env / "real.png");
    // real.png is written anew in each round and copied to a name that does not tell its format,
    // so only the content can lead to the PNG decoder.
    fs::copy_file(env / "real.png", source, fs::copy_options::overwrite_existing);
    auto bytes = generate_thumb_into_cache(env.app, source.string(), 40, thumb_cache_path(env.app, source.string(), 40));
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(dims_of(*bytes), (ThumbDims{40, 20}));
  }
}

TEST(RenderRaster, AbortContextAndReuse) {
  ThumbEnv env;
  const fs::path source = env / "photo.jpg";
  save(noise_image(120, 90), source);
  const fs::path cache_file = thumb_cache_path(env.app, source.string(), 60);
  // A context pairs a shared counter with the value its run belongs to. Here the counter stands at
  // 5, so a run of 4 is outdated and a run of 5 is current.
  const ThumbAbortContext outdated{std::make_shared<std::atomic<std::uint64_t>>(5), 4};
  const ThumbAbortContext current{std::make_shared<std::atomic<std::uint64_t>>(5), 5};

  // No cache file exists yet, so the call has to get as far as the abort check; the reuse step
  // below depends on the opposite.
  auto aborted = generate_thumb_into_cache(env.app, source.string(), 60, cache_file, &outdated, "Background");
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error(), "__lum_backfill_abort");
  EXPECT_FALSE(fs::exists(cache_file));

  auto made = generate_thumb_into_cache(env.app, source.string(), 60, cache_file, &current, "Background");
  ASSERT_TRUE(made) << made.error();

  // A usable cache file of this version of the source is answered first, even to an outdated
  // run, without being checked.
  const std::string planted = recorded_for(source, fake_jpeg(150, 'c'));
  write_bytes(cache_file, planted);
  auto reused = generate_thumb_into_cache(env.app, source.string(), 60, cache_file, &outdated);
  ASSERT_TRUE(reused);
  // The planted bytes are not what a render would give, so equality proves that the file was read
  // back. That no abort came shows the cache is looked at before the counter.
  EXPECT_EQ(bytes_text(*reused), planted);

  // A corrupt one is made again.
  write_bytes(cache_file, std::string(100, 'c'));
  // Passed without a context, because this call has to render and the outdated one would end it.
  auto again = generate_thumb_into_cache(env.app, source.string(), 60, cache_file);
  ASSERT_TRUE(again);
  EXPECT_EQ(dims_of(*again), (ThumbDims{60, 45}));
}

TEST(RenderRaster, ThumbnailOlderThanTheEditedSourceIsMadeAgain) {
  ThumbEnv env;
  const fs::path source = env / "edited.png";
  // Paints one colour with faint grain, at most 255 * 0.05 or about 12, in the red band only. The
  // grain keeps the PNG above the size floor, and 240 + 12 still fits in 8 bits.
  const auto solid = [](int r, int g, int b) {
    return noise_image(64, 64).extract_band(0).linear(0.05, 0).cast(VIPS_FORMAT_UCHAR).bandjoin_const({0, 0}).add(
        vips::VImage::black(64, 64).new_from_image({static_cast<double>(r), static_cast<double>(g), static_cast<double>(b)})).cast(VIPS_FORMAT_UCHAR);
  };
  save(solid(240, 0, 0), source);
  ASSERT_GE(fs::file_size(source), 1000u);
  // Dated ten minutes back, so that the thumbnail made next is clearly newer than its source.
  set_mtime_ns(source, now_ns() - 600 * one_second_ns);
  const fs::path cache_file = thumb_cache_path(env.app, source.string(), 64);
  auto first = generate_thumb_into_cache(env.app, source.string(), 64, cache_file);
  ASSERT_TRUE(first);
  EXPECT_GT(pixel_at(decode(*first), 32, 32)[0], 200);

  // Another program edits the photo: the source is now newer than its thumbnail.
  set_mtime_ns(cache_file, now_ns() - 300 * one_second_ns);
  save(solid(0, 0, 240), source);
  // The lookup must refuse the stale file by itself, before the generator replaces it under the
  // same path; the lookup at the end then finds the new one.
  EXPECT_FALSE(lookup_thumb_cache(env.app, source.string(), 64));
  auto second = generate_thumb_into_cache(env.app, source.string(), 64, cache_file);
  ASSERT_TRUE(second);
  EXPECT_GT(pixel_at(decode(*second), 32, 32)[2], 200);
  // Blue alone would not rule out a mixture; low red shows that nothing of the first picture is
  // left. The grain adds at most about 12 here, well under 60.
  EXPECT_LT(pixel_at(decode(*second), 32, 32)[0], 60);
  const auto found = lookup_thumb_cache(env.app, source.string(), 64);
  ASSERT_TRUE(found);
  EXPECT_EQ(bytes_text(*found), bytes_text(*second));
}

// liborc 0.4.33 crashes when threads free their compiled programs while others compile theirs
// (a SIGSEGV in orc_code_free during a backfill of thousands of photos): the program starts
// libvips without run-time compiled vector code.
TEST(RenderRaster, LibvipsRunsWithoutCompiledVectorCode) {
  // The setting is made when libvips is started, so the start must come before the question.
  ensure_vips_started();
  EXPECT_FALSE(vips_vector_isenabled());
}

}  // namespace
}  // namespace lumora::test
