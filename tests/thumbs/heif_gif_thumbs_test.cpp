// GIF, HEIC, HEIF and AVIF thumbnails through the imgff branch, with a real ffmpeg and libheif on
// files made at test time.
#include <gtest/gtest.h>

#include "media/media.hpp"
#include "metadata/metadata.hpp"
#include "render_fixtures.hpp"

namespace lumora::test {
namespace {

/// A two-frame animated GIF: first frame red, second blue.
fs::path make_gif(const fs::path& path, int width, int height) {
  ensure_vips_started();
  const vips::VImage red = vips::VImage::black(width, height).new_from_image({255, 0, 0}).cast(VIPS_FORMAT_UCHAR);
  const vips::VImage blue = vips::VImage::black(width, height).new_from_image({0, 0, 255}).cast(VIPS_FORMAT_UCHAR);
  vips::VImage frames = red.join(blue, VIPS_DIRECTION_VERTICAL).copy();
  frames.set("page-height", height);
  frames.set("delay", std::vector<int>{100, 100});
  save(frames, path);
  return path;
}

fs::path make_heif(const fs::path& path, int width, int height, const std::string& options) {
  ensure_vips_started();
  const vips::VImage green = vips::VImage::black(width, height).new_from_image({0, 200, 0}).cast(VIPS_FORMAT_UCHAR);
  save(green.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)), path, options);
  return path;
}

struct Request {
  std::expected<ThumbBytes, std::string> result;
  fs::path ipath;
};

Request request(ThumbEnv& env, const fs::path& source, std::uint32_t size) {
  const std::string p = source.string();
  Request r{std::unexpected(std::string()), imgff_cache_path(env.app, p, size)};
  r.result = imgff_thumb_request(env.app, p, size, thumb_identity_key(p), p, thumb_path_extension(p));
  return r;
}

TEST(ImgffThumbs, FirstFrameOfEachKindIsCachedInTheImgffFamily) {
  ThumbEnv env;
  struct Case {
    const char* name;
    fs::path source;
    std::uint32_t size;
    ThumbDims out;
    std::array<int, 3> colour;
  };
  const std::vector<Case> cases = {
      {"gif", make_gif(env / "anim.gif", 120, 60), 64, {64, 32}, {255, 0, 0}},
      {"gif below the smallest size", make_gif(env / "anim2.gif", 120, 60), 30, {64, 32}, {255, 0, 0}},
      {"small gif is not enlarged", make_gif(env / "Small.GIF", 40, 20), 200, {40, 20}, {255, 0, 0}},
      {"heic", make_heif(env / "photo.heic", 128, 96, "[compression=hevc]"), 64, {64, 48}, {0, 200, 0}},
      {"heif", make_heif(env / "photo.heif", 96, 128, "[compression=hevc]"), 64, {48, 64}, {0, 200, 0}},
      {"avif", make_heif(env / "photo.avif", 128, 64, "[compression=av1]"), 64, {64, 32}, {0, 200, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request(env, c.source, c.size);
    ASSERT_TRUE(r.result) << r.result.error();
    const auto image = decode(*r.result);
    EXPECT_EQ(image.width(), static_cast<int>(c.out.width));
    EXPECT_EQ(image.height(), static_cast<int>(c.out.height));
    const auto p = pixel_at(image, image.width() / 2, image.height() / 2);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(p[k], c.colour[k], 40) << k;
    EXPECT_EQ(read_text(r.ipath), bytes_text(*r.result));
    EXPECT_FALSE(fs::exists(thumb_cache_path(env.app, c.source.string(), c.size)));
    // The cached test looks at the clamped size first.
    EXPECT_EQ(thumb_is_cached(env.app, c.source.string(), c.size), c.size >= 64);
  }
}

TEST(ImgffThumbs, ValidCacheFileIsAnsweredInvalidOneIsMadeAgain) {
  ThumbEnv env;
  const fs::path gif = make_gif(env / "cached.gif", 80, 80);
  const fs::path ipath = imgff_cache_path(env.app, gif.string(), 40);
  write_bytes(ipath, fake_jpeg(300, 'k'));
  auto hit = request(env, gif, 40);
  ASSERT_TRUE(hit.result);
  EXPECT_EQ(bytes_text(*hit.result), fake_jpeg(300, 'k'));

  std::string not_jpeg = fake_jpeg(300, 'k');
  not_jpeg.back() = 'x';
  write_bytes(ipath, not_jpeg);
  auto remade = request(env, gif, 40);
  ASSERT_TRUE(remade.result) << remade.result.error();
  EXPECT_EQ(decode(*remade.result).width(), 64) << "N is at least 64";
  EXPECT_EQ(read_text(ipath), bytes_text(*remade.result));
}

TEST(ImgffThumbs, FailureTextsByKind) {
  ThumbEnv env;
  std::string junk;
  for (int i = 0; i < 4000; ++i) junk.push_back(static_cast<char>((i * 31) % 256));
  struct Case {
    const char* file;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"bad.gif", "ffmpeg failed for gif: "},
      {"bad.AVIF", "ffmpeg failed for avif: "},
      {"bad.heic", "heif decode failed in Lumora (ffmpeg/libheif): "},
      {"bad.HEIF", "heif decode failed in Lumora (ffmpeg/libheif): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path source = env / c.file;
    write_bytes(source, junk);
    testing::internal::CaptureStderr();
    auto r = request(env, source, 200);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.result);
    EXPECT_TRUE(r.result.error().starts_with(c.prefix)) << r.result.error();
    EXPECT_FALSE(fs::exists(r.ipath));
    EXPECT_FALSE(fs::exists(fail_marker_path(r.ipath)));
    const bool heif = thumb_path_extension(c.file) == "heic" || thumb_path_extension(c.file) == "heif";
    if (heif) {
      EXPECT_TRUE(r.result.error().ends_with(" — see Settings > Linux compatibility")) << r.result.error();
      EXPECT_NE(err.find("[heif] thumb path=" + source.string() + " ffmpeg="), std::string::npos) << err;
    }
  }
}

/// Where the red quadrant of `quadrant_image` (top-left as stored) stands in a picture.
std::string red_corner(const vips::VImage& image) {
  const int w = image.width(), h = image.height();
  const std::pair<int, int> spots[] = {{w / 4, h / 4}, {3 * w / 4, h / 4}, {w / 4, 3 * h / 4}, {3 * w / 4, 3 * h / 4}};
  const char* names[] = {"top-left", "top-right", "bottom-left", "bottom-right"};
  for (int i = 0; i < 4; ++i) {
    const auto p = pixel_at(image, spots[i].first, spots[i].second);
    if (p[0] > 180 && p[1] < 80 && p[2] < 80) return names[i];
  }
  return "none";
}

// libheif turns a HEIF picture by its container's rotation and mirror while decoding; the EXIF
// orientation that an iPhone writes beside them repeats that turn, and a HEIF written with only
// an EXIF orientation is shown as stored by every HEIF reader. Either way the decoded pixels
// stand as they should, so the still route (the urgent and the similar search's 180 thumbnails,
// the album grid's immediate thumbnail) turns them no further, like the HEIF route of the
// timeline cells. A JPEG is still turned by its EXIF orientation.
TEST(HeifOrientation, EveryRouteTurnsThePictureOnce) {
  ThumbEnv env;
  ensure_vips_started();
  vips::VImage stored = quadrant_image(320, 240);
  stored = stored.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  stored.set("orientation", 6);
  const fs::path heic = env / "IMG_0001.HEIC";
  save(stored, heic, "[compression=hevc,Q=90]");
  ASSERT_EQ(get_exif_orientation(heic.string()), 6) << "the fixture carries its orientation";
  const fs::path jpeg = env / "turned.jpg";
  save(quadrant_image(320, 240), jpeg);
  set_exif_orientation(jpeg, 6);

  struct Case {
    std::string name;
    fs::path source;
    ThumbDims dims;
    std::string red;
  };
  const Case cases[] = {
      {"heic with EXIF orientation 6", heic, {180, 135}, "top-left"},
      {"jpeg with EXIF orientation 6", jpeg, {135, 180}, "top-right"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cache = thumb_cache_path(env.app, c.source.string(), 180);
    auto still = generate_thumb_into_cache(env.app, c.source.string(), 180, cache, nullptr, std::string_view("Urgent"));
    ASSERT_TRUE(still) << still.error();
    const auto image = decode(*still);
    EXPECT_EQ(image.width(), static_cast<int>(c.dims.width));
    EXPECT_EQ(image.height(), static_cast<int>(c.dims.height));
    EXPECT_EQ(red_corner(image), c.red);
    // The decoded image of the travel exports and of the similar search says the same.
    auto decoded = open_and_decode_image(c.source.string());
    ASSERT_TRUE(decoded) << decoded.error();
    const auto upright = apply_exif_orientation(*decoded, orientation_still_due(*decoded, c.source.string()));
    EXPECT_EQ(upright.width() > upright.height(), c.dims.width > c.dims.height);
    if (thumb_path_extension(c.source.filename().string()) != "heic") continue;
    // The timeline cell's route reads the HEIF with libheif: the same shape and the same corner.
    auto cell = request(env, c.source, 180);
    ASSERT_TRUE(cell.result) << cell.result.error();
    const auto cell_image = decode(*cell.result);
    EXPECT_EQ(cell_image.width(), image.width());
    EXPECT_EQ(cell_image.height(), image.height());
    EXPECT_EQ(red_corner(cell_image), c.red);
  }
}

TEST(ImgffThumbs, GifRunLeavesNoTemporaryFile) {
  ThumbEnv env;
  const fs::path gif = make_gif(env / "temp.gif", 50, 50);
  auto bytes = gif_thumbnail_ffmpeg(env.app, gif.string(), 10);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(decode(*bytes).width(), 50) << "N is at least 64, and the frame is not enlarged";
  auto dir = media_temp_dir();
  ASSERT_TRUE(dir);
  for (const auto& e : fs::directory_iterator(*dir)) EXPECT_FALSE(e.path().filename().string().starts_with("lmgif_"));
}

}  // namespace
}  // namespace lumora::test
