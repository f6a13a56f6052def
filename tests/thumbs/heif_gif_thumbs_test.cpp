// GIF, HEIC, HEIF and AVIF thumbnails through the imgff branch, with a real ffmpeg and libheif on
// files made at test time.
#include <gtest/gtest.h>

#include <libheif/heif.h>

#include "core/shared_library.hpp"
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

/// A HEIC as an iPhone writes one: `upright` stored turned a quarter to the left, with the
/// container's rotation (irot) that turns it back and an EXIF orientation 6 that says the same.
/// Written with libheif's encoder, opened the way the program opens libheif.
void save_iphone_heic(const vips::VImage& upright, const fs::path& path) {
  struct Api {
    decltype(&heif_context_alloc) context_alloc;
    decltype(&heif_context_free) context_free;
    decltype(&heif_context_get_encoder_for_format) get_encoder;
    decltype(&heif_encoder_set_lossy_quality) set_quality;
    decltype(&heif_encoder_release) encoder_release;
    decltype(&heif_image_create) image_create;
    decltype(&heif_image_add_plane) add_plane;
    decltype(&heif_image_get_plane) get_plane;
    decltype(&heif_image_release) image_release;
    decltype(&heif_encoding_options_alloc) options_alloc;
    decltype(&heif_encoding_options_free) options_free;
    decltype(&heif_context_encode_image) encode;
    decltype(&heif_context_add_exif_metadata) add_exif;
    decltype(&heif_image_handle_release) handle_release;
    decltype(&heif_context_write_to_file) write;
  } api{};
  static SharedLibrary library(LUMORA_LIBHEIF_SONAME);
  library.take(api.context_alloc, "heif_context_alloc");
  library.take(api.context_free, "heif_context_free");
  library.take(api.get_encoder, "heif_context_get_encoder_for_format");
  library.take(api.set_quality, "heif_encoder_set_lossy_quality");
  library.take(api.encoder_release, "heif_encoder_release");
  library.take(api.image_create, "heif_image_create");
  library.take(api.add_plane, "heif_image_add_plane");
  library.take(api.get_plane, "heif_image_get_plane");
  library.take(api.image_release, "heif_image_release");
  library.take(api.options_alloc, "heif_encoding_options_alloc");
  library.take(api.options_free, "heif_encoding_options_free");
  library.take(api.encode, "heif_context_encode_image");
  library.take(api.add_exif, "heif_context_add_exif_metadata");
  library.take(api.handle_release, "heif_image_handle_release");
  library.take(api.write, "heif_context_write_to_file");
  ASSERT_TRUE(library.ok()) << library.error();

  const vips::VImage stored = upright.rot(VIPS_ANGLE_D270).copy_memory();
  const int w = stored.width(), h = stored.height();
  heif_image* image = nullptr;
  ASSERT_EQ(api.image_create(w, h, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image).code, heif_error_Ok);
  ASSERT_EQ(api.add_plane(image, heif_channel_interleaved, w, h, 8).code, heif_error_Ok);
  int stride = 0;
  std::uint8_t* plane = api.get_plane(image, heif_channel_interleaved, &stride);
  std::size_t size = 0;
  const auto* pixels = static_cast<const std::uint8_t*>(stored.write_to_memory(&size));
  for (int y = 0; y < h; ++y) std::memcpy(plane + y * stride, pixels + std::size_t(y) * w * 3, std::size_t(w) * 3);
  g_free(const_cast<std::uint8_t*>(pixels));

  heif_context* context = api.context_alloc();
  heif_encoder* encoder = nullptr;
  ASSERT_EQ(api.get_encoder(context, heif_compression_HEVC, &encoder).code, heif_error_Ok);
  api.set_quality(encoder, 90);
  heif_encoding_options* options = api.options_alloc();
  options->image_orientation = heif_orientation_rotate_90_cw;
  heif_image_handle* handle = nullptr;
  const auto encoded = api.encode(context, image, encoder, options, &handle);
  api.options_free(options);
  api.encoder_release(encoder);
  api.image_release(image);
  ASSERT_EQ(encoded.code, heif_error_Ok) << encoded.message;

  // The EXIF block: a TIFF header and one IFD holding the orientation alone.
  Exiv2::ExifData exif;
  exif["Exif.Image.Orientation"] = Exiv2::UShortValue(6);
  Exiv2::Blob blob;
  Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, exif);
  ASSERT_EQ(api.add_exif(context, handle, blob.data(), static_cast<int>(blob.size())).code, heif_error_Ok);
  api.handle_release(handle);
  const auto written = api.write(context, path.c_str());
  api.context_free(context);
  ASSERT_EQ(written.code, heif_error_Ok) << written.message;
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
  // Stored sideways, turned upright by the container and by EXIF alike.
  const fs::path iphone = env / "IMG_0002.HEIC";
  ASSERT_NO_FATAL_FAILURE(save_iphone_heic(quadrant_image(320, 240), iphone));
  ASSERT_EQ(get_exif_orientation(iphone.string()), 6) << "the fixture carries its orientation";

  struct Case {
    std::string name;
    fs::path source;
    ThumbDims dims;
    std::string red;
  };
  const Case cases[] = {
      {"heic with EXIF orientation 6", heic, {180, 135}, "top-left"},
      {"heic stored sideways with the container's rotation and EXIF orientation 6", iphone, {180, 135}, "top-left"},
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
    EXPECT_EQ(red_corner(upright), c.red);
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
