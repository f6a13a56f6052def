// The JPEG route of the raster generator against the general libvips route: the same fit-rule
// dimensions, pictures within a small pixel difference for every orientation, progressive and
// grey files, restart markers and camera files' own metadata, the same encoder form byte for
// byte, and files the route gives back (CMYK, damaged, truncated, smaller than the target)
// answered as the general route answers them.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <iterator>

#include "metadata/metadata.hpp"
#include "render_fixtures.hpp"

namespace lumora::test {
namespace {

using vips::VImage;

/// A photo-like picture: smooth colour waves with fine grain (so block averages matter).
VImage photo_like(int width, int height, int bands = 3, double grain_sigma = 8.0) {
  ensure_vips_started();
  VImage waves = VImage::sines(width, height, VImage::option()->set("hfreq", 2.3)->set("vfreq", 1.4));
  VImage grain = VImage::gaussnoise(width, height, VImage::option()->set("sigma", grain_sigma)->set("mean", 0.0));
  VImage r = waves.linear(80.0, 120.0) + grain;
  if (bands == 1) return r.cast(VIPS_FORMAT_UCHAR).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W));
  VImage g = waves.flip(VIPS_DIRECTION_HORIZONTAL).linear(60.0, 110.0) + grain;
  VImage b = waves.rot(VIPS_ANGLE_D180).linear(-50.0, 100.0) + grain;
  return r.bandjoin(g).bandjoin(b).cast(VIPS_FORMAT_UCHAR).copy(
      VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

/// The general route's picture for a file: libvips shrink-on-load at the JPEG scale that covers
/// the target, the 8-bit RGB form, the exact resize, the orientation, then the thumbnail encoder
/// (decoded again, so that both sides carry the same kind of JPEG loss).
VImage general_route(const fs::path& file, std::uint32_t size) {
  const VImage header = VImage::new_from_file(file.c_str());
  const ThumbDims target =
      thumb_output_dims(static_cast<std::uint32_t>(header.width()), static_cast<std::uint32_t>(header.height()), size);
  int shrink = 1;
  for (const int s : {8, 4, 2}) {
    if ((header.width() + s - 1) / s >= static_cast<int>(target.width) &&
        (header.height() + s - 1) / s >= static_cast<int>(target.height)) {
      shrink = s;
      break;
    }
  }
  const VImage loaded = VImage::new_from_file(
      file.c_str(), VImage::option()->set("shrink", shrink)->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
  const VImage sized = resize_exact(to_rgb8(loaded), target.width, target.height);
  const auto encoded = encode_thumb_jpeg(apply_exif_orientation(sized, get_exif_orientation(file.string())));
  if (!encoded) throw std::runtime_error(encoded.error());
  return decode(*encoded);
}

struct PixelDifference {
  double mean = 0;
  int max = 0;
};

PixelDifference compare(const VImage& a, const VImage& b) {
  EXPECT_EQ(a.width(), b.width());
  EXPECT_EQ(a.height(), b.height());
  const VImage ra = to_rgb8(a).copy_memory(), rb = to_rgb8(b).copy_memory();
  const VImage diff = (ra.cast(VIPS_FORMAT_INT) - rb.cast(VIPS_FORMAT_INT)).abs();
  return {diff.avg(), static_cast<int>(diff.max())};
}

ThumbBytes generate(ThumbEnv& env, const fs::path& source, std::uint32_t size) {
  auto bytes = generate_thumb_into_cache(env.app, source.string(), size, thumb_cache_path(env.app, source.string(), size));
  EXPECT_TRUE(bytes) << bytes.error();
  return bytes ? *bytes : ThumbBytes{};
}

TEST(RenderJpegRoute, MatchesTheGeneralRouteWithinASmallDifference) {
  ThumbEnv env;
  struct Case {
    const char* name;
    int width, height, bands;
    const char* options;
    int orientation;
    std::uint32_t size;
    double grain = 8.0;
  };
  // Camera-like proportions, odd sides that no DCT scale divides, grey and progressive files,
  // every orientation, the sizes the grids ask for and a size the picture barely covers (there
  // the two resamplers differ most, block averages against linear weights: less grain).
  const Case cases[] = {
      {"o1", 1600, 1200, 3, "[Q=90]", 1, 180},      {"o2", 1600, 1200, 3, "[Q=90]", 2, 180},
      {"o3", 1600, 1200, 3, "[Q=90]", 3, 180},      {"o4", 1600, 1200, 3, "[Q=90]", 4, 180},
      {"o5", 1600, 1200, 3, "[Q=90]", 5, 180},      {"o6", 1200, 1600, 3, "[Q=90]", 6, 180},
      {"o7", 1600, 1200, 3, "[Q=90]", 7, 180},      {"o8", 1600, 1200, 3, "[Q=90]", 8, 180},
      {"odd", 1001, 667, 3, "[Q=90]", 1, 200},      {"grey", 1280, 853, 1, "[Q=90]", 6, 180},
      {"prog", 1500, 1000, 3, "[Q=85,interlace]", 3, 256},
      {"sub", 1600, 1200, 3, "[Q=90,subsample_mode=on]", 1, 400},
      {"restarts", 1600, 1200, 3, "[Q=90,subsample_mode=on,restart_interval=4]", 6, 180},
      {"near", 190, 150, 3, "[Q=95]", 1, 180, 2.0},      {"big", 2400, 1600, 3, "[Q=90]", 8, 1920},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = env / (std::string(c.name) + ".jpg");
    save(photo_like(c.width, c.height, c.bands, c.grain), source, c.options);
    if (c.orientation != 1) set_exif_orientation(source, static_cast<std::uint16_t>(c.orientation));

    JpegThumbSource route;
    ASSERT_TRUE(route.open(source.string())) << "the route takes this file";
    ASSERT_EQ(route.width(), static_cast<std::uint32_t>(c.width));
    ASSERT_EQ(route.height(), static_cast<std::uint32_t>(c.height));
    // The route keeps the file: had it given it back, the general route would answer alike.
    const ThumbDims stored = thumb_output_dims(route.width(), route.height(), c.size);
    ASSERT_TRUE(route.decode_fitted(stored.width, stored.height)) << "the route gave the file back";

    const ThumbBytes bytes = generate(env, source, c.size);
    ASSERT_FALSE(bytes.empty());
    const VImage ours = decode(bytes);
    const VImage theirs = general_route(source, c.size);
    ASSERT_EQ(ours.width(), theirs.width());
    ASSERT_EQ(ours.height(), theirs.height());
    const PixelDifference d = compare(ours, theirs);
    // Both are JPEGs of quality 85 over slightly different block averages.
    EXPECT_LT(d.mean, 2.5);
    EXPECT_LT(d.max, 60);
  }
}

TEST(RenderJpegRoute, EncoderWritesTheFormOfTheGeneralEncoderByteForByte) {
  for (const auto [w, h] : {std::pair{180, 135}, std::pair{1, 1}, std::pair{17, 300}}) {
    SCOPED_TRACE(w);
    const VImage picture = photo_like(w, h).copy_memory();
    std::size_t length = 0;
    const auto* data = static_cast<const std::uint8_t*>(picture.write_to_memory(&length));
    Rgb8Picture rgb{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                    std::vector<std::uint8_t>(data, data + length)};
    g_free(const_cast<std::uint8_t*>(data));
    auto ours = encode_thumb_jpeg_rgb8(rgb);
    auto general = encode_thumb_jpeg(picture);
    ASSERT_TRUE(ours) << ours.error();
    ASSERT_TRUE(general) << general.error();
    EXPECT_EQ(*ours, *general);
  }
  const auto refused = encode_thumb_jpeg_rgb8(Rgb8Picture{0, 5, {}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("jpeg encode failed: ")) << refused.error();
}

TEST(RenderJpegRoute, OrientationTableOnTheSmallPicture) {
  // A 3 x 2 picture whose pixels name their place; each value against apply_exif_orientation.
  std::vector<std::array<std::uint8_t, 3>> pixels;
  Rgb8Picture rgb{3, 2, {}};
  for (std::uint8_t y = 0; y < 2; ++y) {
    for (std::uint8_t x = 0; x < 3; ++x) {
      pixels.push_back({static_cast<std::uint8_t>(10 + 50 * x), static_cast<std::uint8_t>(20 + 100 * y), 7});
      rgb.pixels.insert(rgb.pixels.end(), pixels.back().begin(), pixels.back().end());
    }
  }
  const VImage source = rgb_image(3, 2, pixels);
  for (const int v : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}) {
    SCOPED_TRACE(v);
    const Rgb8Picture turned = orient_rgb8(rgb, static_cast<std::uint8_t>(v));
    const VImage want = to_rgb8(apply_exif_orientation(source, static_cast<std::uint8_t>(v))).copy_memory();
    ASSERT_EQ(turned.width, static_cast<std::uint32_t>(want.width()));
    ASSERT_EQ(turned.height, static_cast<std::uint32_t>(want.height()));
    for (int y = 0; y < want.height(); ++y) {
      for (int x = 0; x < want.width(); ++x) {
        const std::uint8_t* p = turned.pixels.data() + (static_cast<std::size_t>(y) * turned.width + x) * 3;
        EXPECT_EQ((std::array<int, 3>{p[0], p[1], p[2]}), pixel_at(want, x, y)) << "at " << x << "," << y;
      }
    }
  }
}

TEST(RenderJpegRoute, FilesTheRouteGivesBackAreAnsweredByTheGeneralRoute) {
  ThumbEnv env;
  const VImage photo = photo_like(1200, 900);

  // CMYK: not taken; the general route converts it as before.
  const fs::path cmyk = env / "cmyk.jpg";
  save(photo.bandjoin_const({40}).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK)), cmyk,
       "[Q=90]");
  {
    JpegThumbSource route;
    EXPECT_FALSE(route.open(cmyk.string()));
    const ThumbBytes bytes = generate(env, cmyk, 180);
    ASSERT_FALSE(bytes.empty());
    const PixelDifference d = compare(decode(bytes), general_route(cmyk, 180));
    EXPECT_LT(d.mean, 1.0);
  }

  // Smaller than the target: enlarged by the general route, the longer side becomes the size.
  const fs::path small = env / "small.jpg";
  save(photo_like(100, 50), small, "[Q=95]");
  {
    JpegThumbSource route;
    ASSERT_TRUE(route.open(small.string()));
    EXPECT_FALSE(route.decode_fitted(200, 100).has_value());
    const VImage out = decode(generate(env, small, 200));
    EXPECT_EQ(out.width(), 200);
    EXPECT_EQ(out.height(), 100);
  }

  // A viewer-sized thumbnail of a very large photo would decode to more than 64 MiB: libvips
  // shrinks it while streaming, to the same fit-rule size.
  const fs::path huge = env / "huge.jpg";
  save(photo_like(6000, 4000, 3, 2.0), huge, "[Q=80]");
  {
    JpegThumbSource route;
    ASSERT_TRUE(route.open(huge.string()));
    EXPECT_FALSE(route.decode_fitted(4096, 2731).has_value());
    EXPECT_TRUE(route.decode_fitted(180, 120).has_value());
    const VImage out = decode(generate(env, huge, 1920));
    EXPECT_EQ(out.width(), 4096);
    EXPECT_EQ(out.height(), 2731);
  }

  // Damaged files fail with the general route's text, and no cache file is written.
  const std::string whole = [&] {
    const fs::path full = env / "full.jpg";
    save(photo, full, "[Q=90]");
    return read_text(full);
  }();
  const fs::path truncated = env / "truncated.jpg";
  std::ofstream(truncated, std::ios::binary) << whole.substr(0, whole.size() / 2);
  const fs::path scrambled = env / "scrambled.jpg";
  {
    std::string bytes = whole;
    // Past the headers: entropy-coded data overwritten with marker bytes that end the scan early.
    for (std::size_t i = bytes.size() / 3; i < bytes.size() / 3 + 4000 && i + 1 < bytes.size(); i += 2) {
      bytes[i] = '\xFF';
      bytes[i + 1] = '\xD9';
    }
    std::ofstream(scrambled, std::ios::binary) << bytes;
  }
  const fs::path header_only = env / "header_only.jpg";
  std::ofstream(header_only, std::ios::binary) << whole.substr(0, 1500);
  for (const fs::path& bad : {truncated, scrambled, header_only}) {
    SCOPED_TRACE(bad.filename().string());
    JpegThumbSource route;
    if (route.open(bad.string())) EXPECT_FALSE(route.decode_fitted(180, 135).has_value());
    std::optional<VImage> general;
    try {
      general = general_route(bad, 180);
    } catch (const std::exception&) {
      vips_error_clear();
    }
    if (bad != scrambled) EXPECT_FALSE(general) << "a truncated file fails";
    const fs::path cache = thumb_cache_path(env.app, bad.string(), 180);
    auto answer = generate_thumb_into_cache(env.app, bad.string(), 180, cache);
    if (general) {
      // Damage the general decoder tolerates: its picture, as before.
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_LT(compare(decode(*answer), *general).mean, 1.0);
      continue;
    }
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("thumb open failed: " + bad.string() + " (resolved: ")) << answer.error();
    EXPECT_FALSE(fs::exists(cache));
  }
}

TEST(RenderJpegRoute, ThreadBuffersServeLargeAndSmallFilesInTurn) {
  // One thread, files of different sizes one after another: no picture carries pixels of the
  // file before it.
  ThumbEnv env;
  const fs::path large = env / "large.jpg", small = env / "small.jpg";
  save(photo_like(2000, 1500), large, "[Q=90]");
  const VImage grain = VImage::gaussnoise(640, 480, VImage::option()->set("sigma", 3.0)->set("mean", 0.0));
  save((grain + 200).bandjoin(grain + 30).bandjoin(grain + 90).cast(VIPS_FORMAT_UCHAR).copy(
           VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)),
       small, "[Q=90]");
  for (int round = 0; round < 2; ++round) {
    const VImage big = decode(generate(env, large, 180));
    EXPECT_EQ(big.width(), 180);
    EXPECT_EQ(big.height(), 135);
    const VImage flat = decode(generate(env, small, 180));
    EXPECT_EQ(flat.width(), 180);
    EXPECT_EQ(flat.height(), 135);
    EXPECT_NEAR(flat.extract_band(2).avg(), 90.0, 4.0);
    fs::remove(thumb_cache_path(env.app, large.string(), 180));
    fs::remove(thumb_cache_path(env.app, small.string(), 180));
  }
}

/// A flat picture of one colour with a little grain.
VImage flat_colour(int width, int height, int r, int g, int b) {
  ensure_vips_started();
  const VImage grain = VImage::gaussnoise(width, height, VImage::option()->set("sigma", 3.0)->set("mean", 0.0));
  return (grain + r).bandjoin(grain + g).bandjoin(grain + b).cast(VIPS_FORMAT_UCHAR).copy(
      VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

TEST(RenderJpegRoute, AnOpenedSourceIsDecodedOnFromItsHeader) {
  // Two sources open on one thread at once share its read buffer: each still decodes its own
  // file, and a second decode of one source gives the same picture as the first.
  ThumbTempDir dir;
  const fs::path red = dir / "red.jpg", blue = dir / "blue.jpg";
  save(flat_colour(1600, 1200, 220, 30, 40), red, "[Q=90]");
  save(flat_colour(1200, 1600, 20, 40, 230), blue, "[Q=90]");
  JpegThumbSource a, b;
  ASSERT_TRUE(a.open(red.string()));
  ASSERT_TRUE(b.open(blue.string()));
  EXPECT_EQ(b.width(), 1200u);
  const auto mean = [](const Rgb8Picture& p, int c) {
    double sum = 0;
    for (std::size_t i = static_cast<std::size_t>(c); i < p.pixels.size(); i += 3) sum += p.pixels[i];
    return sum / static_cast<double>(p.width * p.height);
  };
  const auto first = a.decode_fitted(180, 135);
  ASSERT_TRUE(first.has_value()) << "the red file decodes although the blue one was read after it";
  EXPECT_NEAR(mean(*first, 0), 220, 4);
  EXPECT_NEAR(mean(*first, 2), 40, 4);
  const auto other = b.decode_fitted(135, 180);
  ASSERT_TRUE(other.has_value());
  EXPECT_NEAR(mean(*other, 2), 230, 4);
  const auto again = a.decode_fitted(180, 135);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->pixels, first->pixels);
}

TEST(RenderJpegRoute, ANameThatIsNoRegularFileIsRefusedWithoutWaiting) {
  // The backfill opens its next file before the generator's source check: a FIFO or a folder
  // under a photo's name is refused at once, and the general route's check then answers it.
  using namespace std::chrono_literals;
  ThumbTempDir dir;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"fifo.jpg", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"folder.jpg", [](const fs::path& p) { fs::create_directory(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / c.name;
    c.make(path);
    auto opened = std::async(std::launch::async, [&] {
      JpegThumbSource source;
      return source.open(path.string());
    });
    if (opened.wait_for(10s) != std::future_status::ready) {
      // Let the waiting open go (a writer arrives), so that the test ends.
      const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
      ADD_FAILURE() << "opening the name waited";
    }
    EXPECT_FALSE(opened.get());
  }
}

TEST(RenderJpegRoute, AHandedSourceMakesTheGeneratorsThumbnail) {
  ThumbEnv env;
  const fs::path source = env / "photo.jpg";
  save(photo_like(1600, 1200), source, "[Q=90]");
  set_exif_orientation(source, 6);
  const fs::path cache = thumb_cache_path(env.app, source.string(), 180);
  const ThumbBytes own = generate(env, source, 180);
  fs::remove(cache);
  JpegThumbSource opened;
  ASSERT_TRUE(opened.open(source.string()));
  auto handed = generate_thumb_from_jpeg_source(env.app, source.string(), 180, cache, nullptr, std::nullopt, opened);
  ASSERT_TRUE(handed) << handed.error();
  EXPECT_EQ(*handed, own);
  EXPECT_EQ(read_text(cache), bytes_text(own));

  // The name given to another file after the source was opened: the picture made is the opened
  // file's, and it is not kept as the thumbnail of the file now under that name.
  fs::remove(cache);
  JpegThumbSource old_version;
  ASSERT_TRUE(old_version.open(source.string()));
  const fs::path replacement = env / "replacement.jpg";
  save(flat_colour(1600, 1200, 20, 200, 40), replacement, "[Q=90]");
  fs::rename(replacement, source);
  auto stale = generate_thumb_from_jpeg_source(env.app, source.string(), 180, cache, nullptr, std::nullopt, old_version);
  ASSERT_TRUE(stale) << stale.error();
  EXPECT_FALSE(fs::exists(cache)) << "a thumbnail of the replaced picture was kept";
  const VImage fresh = decode(generate(env, source, 180));
  EXPECT_NEAR(fresh.extract_band(1).avg(), 200.0, 4.0);
}

TEST(RenderJpegRoute, CameraFilesOfTheCorpusAsTheGeneralRouteMakesThem) {
  // Real cameras' files (maker notes, odd markers, embedded previews), copied first.
  ThumbEnv env;
  std::size_t compared = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(LUMORA_SOURCE_DIR) / "tests/metadata/makernotes")) {
    if (entry.path().extension() != ".jpg") continue;
    SCOPED_TRACE(entry.path().filename().string());
    const fs::path source = env / entry.path().filename();
    fs::copy_file(entry.path(), source);
    std::optional<VImage> general;
    try {
      general = general_route(source, 180);
    } catch (const std::exception&) {
      vips_error_clear();
    }
    auto answer = generate_thumb_into_cache(env.app, source.string(), 180, thumb_cache_path(env.app, source.string(), 180));
    if (fs::file_size(source) < 1000) {
      ASSERT_FALSE(answer);
      EXPECT_NE(answer.error().find("file too small"), std::string::npos) << answer.error();
      continue;
    }
    if (!general) {
      ASSERT_FALSE(answer);
      EXPECT_TRUE(answer.error().starts_with("thumb open failed: ")) << answer.error();
      continue;
    }
    ASSERT_TRUE(answer) << answer.error();
    const VImage ours = decode(*answer);
    ASSERT_EQ(ours.width(), general->width());
    ASSERT_EQ(ours.height(), general->height());
    EXPECT_LT(compare(ours, *general).mean, 3.0);
    ++compared;
  }
  EXPECT_GT(compared, 10u);
}

/// A camera file's metadata on a large picture: SOI, the camera file's APPn and COM segments as
/// they stand (EXIF with its maker note and preview, XMP, ICC, Adobe, ...), then the picture's
/// own segments after its SOI and JFIF. Empty when the camera file does not start that way.
std::string graft_camera_segments(const std::string& camera, const std::string& picture) {
  const auto byte = [](const std::string& b, std::size_t i) { return static_cast<unsigned char>(b[i]); };
  if (camera.size() < 4 || byte(camera, 0) != 0xFF || byte(camera, 1) != 0xD8) return {};
  std::string out = camera.substr(0, 2);
  std::size_t pos = 2;
  while (pos + 4 <= camera.size() && byte(camera, pos) == 0xFF) {
    const unsigned marker = byte(camera, pos + 1);
    if (!((marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE)) break;
    const std::size_t length = (std::size_t{byte(camera, pos + 2)} << 8) | byte(camera, pos + 3);
    if (pos + 2 + length > camera.size()) return {};
    out += camera.substr(pos, 2 + length);
    pos += 2 + length;
  }
  std::size_t from = 2;
  if (byte(picture, 2) == 0xFF && byte(picture, 3) == 0xE0)
    from = 4 + ((std::size_t{byte(picture, 4)} << 8) | byte(picture, 5));
  return out + picture.substr(from);
}

TEST(RenderJpegRoute, CameraMetadataOnALargePictureTakesTheRoute) {
  // The corpus files are small enough to be enlarged, which the general route does: here each
  // one's own segments sit on a 1600x1200 picture, so the route itself meets maker notes,
  // embedded previews, XMP, ICC profiles and the orientations that cameras write.
  ThumbEnv env;
  const fs::path plain = env / "plain.jpg";
  save(photo_like(1600, 1200), plain, "[Q=90]");
  std::ifstream in(plain, std::ios::binary);
  const std::string picture((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t compared = 0, turned = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(LUMORA_SOURCE_DIR) / "tests/metadata/makernotes")) {
    if (entry.path().extension() != ".jpg") continue;
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream camera_in(entry.path(), std::ios::binary);
    const std::string camera((std::istreambuf_iterator<char>(camera_in)), std::istreambuf_iterator<char>());
    const std::string grafted = graft_camera_segments(camera, picture);
    if (grafted.empty()) continue;
    const fs::path source = env / entry.path().filename();
    std::ofstream(source, std::ios::binary) << grafted;

    JpegThumbSource route;
    ASSERT_TRUE(route.open(source.string()));
    ASSERT_EQ(route.width(), 1600u);
    ASSERT_EQ(route.height(), 1200u);
    const ThumbDims stored = thumb_output_dims(route.width(), route.height(), 180);
    ASSERT_TRUE(route.decode_fitted(stored.width, stored.height)) << "the route gave the file back";

    auto answer = generate_thumb_into_cache(env.app, source.string(), 180, thumb_cache_path(env.app, source.string(), 180));
    ASSERT_TRUE(answer) << answer.error();
    const VImage ours = decode(*answer);
    const std::uint8_t orientation = get_exif_orientation(source.string());
    const bool sideways = orientation >= 5 && orientation <= 8;
    EXPECT_EQ(ours.width(), sideways ? 135 : 180);
    EXPECT_EQ(ours.height(), sideways ? 180 : 135);
    EXPECT_LT(compare(ours, general_route(source, 180)).mean, 3.0);
    turned += orientation != 1;
    ++compared;
  }
  EXPECT_GT(compared, 30u);
  EXPECT_GE(turned, 2u) << "MWG (6) and Pentax (8) turn";
}

}  // namespace
}  // namespace lumora::test
