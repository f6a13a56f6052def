// The picture of a JPEG for showing on screen at start: fitted into the side given and never
// enlarged, upright by its EXIF orientation, and nothing for what the fast JPEG route leaves to
// libvips (a PNG named .jpg, a truncated file); in sRGB when the photo carries a profile of its own.
#include <lcms2.h>

#include <fstream>

#include <gtest/gtest.h>

#include "render_fixtures.hpp"

namespace lumora::test {
namespace {

/// The colour at (x, y) of a packed RGB picture.
std::array<std::uint8_t, 3> shown_pixel(const ShownPicture& picture, std::uint32_t x, std::uint32_t y) {
  const auto at = (static_cast<std::size_t>(y) * picture.width + x) * 3;
  return {picture.rgb[at], picture.rgb[at + 1], picture.rgb[at + 2]};
}

bool near_colour(const std::array<std::uint8_t, 3>& got, const std::array<std::uint8_t, 3>& want) {
  for (int c = 0; c < 3; ++c)
    if (std::abs(int(got[c]) - int(want[c])) > 40) return false;
  return true;
}

TEST(ShownPicture, FittedNeverEnlargedAndUpright) {
  ThumbEnv env;
  struct Case {
    int width, height;
    std::uint16_t orientation;
    std::uint32_t side;
    std::uint32_t want_width, want_height;
  };
  const Case cases[] = {
      {1600, 1200, 1, 400, 400, 300},  // shrunk to the side
      {320, 240, 1, 1920, 320, 240},   // smaller than the side: as it is
      {1600, 1200, 6, 400, 300, 400},  // turned a quarter: taller than wide
      {1600, 1200, 3, 400, 400, 300},  // upside down
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " o" << c.orientation << " side " << c.side);
    const auto file = env / ("q" + std::to_string(c.orientation) + "_" + std::to_string(c.side) + ".jpg");
    save(quadrant_image(c.width, c.height), file, "[Q=95]");
    set_exif_orientation(file, c.orientation);
    const auto shown = decode_jpeg_for_showing(file.string(), c.side);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->width, c.want_width);
    EXPECT_EQ(shown->height, c.want_height);
    ASSERT_EQ(shown->rgb.size(), std::size_t{shown->width} * shown->height * 3);
    // The source's top-left quadrant is red: where it lands tells the orientation was applied.
    const std::uint32_t w = shown->width, h = shown->height;
    const auto top_left = shown_pixel(*shown, w / 8, h / 8);
    const auto top_right = shown_pixel(*shown, w - 1 - w / 8, h / 8);
    const auto bottom_right = shown_pixel(*shown, w - 1 - w / 8, h - 1 - h / 8);
    if (c.orientation == 1) EXPECT_TRUE(near_colour(top_left, {255, 0, 0}));
    if (c.orientation == 6) EXPECT_TRUE(near_colour(top_right, {255, 0, 0}));
    if (c.orientation == 3) EXPECT_TRUE(near_colour(bottom_right, {255, 0, 0}));
  }
}

TEST(ShownPicture, NothingForWhatTheJpegRouteLeavesToLibvips) {
  ThumbEnv env;
  const auto png = env / "really_a.png.jpg";
  save(quadrant_image(64, 48), png.string() + ".png");
  fs::rename(png.string() + ".png", png);
  EXPECT_FALSE(decode_jpeg_for_showing(png.string(), 400));

  const auto whole = env / "whole.jpg";
  save(noise_image(640, 480), whole, "[Q=90]");
  const auto size = fs::file_size(whole);
  const auto cut = env / "cut.jpg";
  fs::copy_file(whole, cut);
  fs::resize_file(cut, size / 2);
  EXPECT_FALSE(decode_jpeg_for_showing(cut.string(), 400));
  EXPECT_FALSE(decode_jpeg_for_showing((env / "missing.jpg").string(), 400));
}

TEST(ShownPicture, RealCamerasFiles) {
  // Cameras' and phones' own JPEGs, maker notes and all: each decodes to a picture of its shape.
  const fs::path corpus = fs::path(LUMORA_SOURCE_DIR) / "tests" / "metadata" / "makernotes";
  ThumbEnv env;
  int decoded = 0;
  for (const auto& entry : fs::directory_iterator(corpus)) {
    if (entry.path().extension() != ".jpg") continue;
    SCOPED_TRACE(entry.path().filename().string());
    const auto copy = env / entry.path().filename();
    fs::copy_file(entry.path(), copy);
    const auto shown = decode_jpeg_for_showing(copy.string(), 256);
    if (!shown) continue;  // a file the fast route leaves to libvips
    ++decoded;
    EXPECT_LE(std::max(shown->width, shown->height), 256u);
    EXPECT_EQ(shown->rgb.size(), std::size_t{shown->width} * shown->height * 3);
  }
  EXPECT_GT(decoded, 10);
}

/// An ICC profile of Adobe RGB (1998)'s primaries and white with its 2.2 gamma, as Little CMS writes it.
std::vector<std::uint8_t> adobe_rgb_profile() {
  const cmsCIExyY white{0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE primaries{{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
  cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.19921875);
  cmsToneCurve* curves[3] = {gamma, gamma, gamma};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(profile, nullptr, &size);
  std::vector<std::uint8_t> bytes(size);
  cmsSaveProfileToMem(profile, bytes.data(), &size);
  cmsCloseProfile(profile);
  cmsFreeToneCurve(gamma);
  return bytes;
}

/// The colour (r, g, b) of a picture in the profile's space, in sRGB by Little CMS.
std::array<std::uint8_t, 3> in_srgb(const std::vector<std::uint8_t>& icc, std::array<std::uint8_t, 3> rgb) {
  cmsHPROFILE from = cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHTRANSFORM t = cmsCreateTransform(from, TYPE_RGB_8, srgb, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
  std::array<std::uint8_t, 3> out{};
  cmsDoTransform(t, rgb.data(), out.data(), 1);
  cmsDeleteTransform(t);
  cmsCloseProfile(srgb);
  cmsCloseProfile(from);
  return out;
}

/// The JPEG at `plain` with the APP2 segments given put right after its start marker, at `out`.
void with_segments(const fs::path& plain, const fs::path& out, const std::vector<std::vector<std::uint8_t>>& segments) {
  const auto bytes = read_text(plain);
  std::ofstream o(out, std::ios::binary);
  o.write(bytes.data(), 2);
  for (const auto& body : segments) {
    const auto length = body.size() + 2;
    const char head[] = {char(0xFF), char(0xE2), char(length >> 8), char(length & 0xFF)};
    o.write(head, 4);
    o.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
  }
  o.write(bytes.data() + 2, static_cast<std::streamsize>(bytes.size() - 2));
}

/// One "ICC_PROFILE" segment's body: the tag, its number and the count, then the data.
std::vector<std::uint8_t> icc_segment(int number, int count, std::string_view data) {
  std::vector<std::uint8_t> body{'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
  body.push_back(static_cast<std::uint8_t>(number));
  body.push_back(static_cast<std::uint8_t>(count));
  body.insert(body.end(), data.begin(), data.end());
  return body;
}

TEST(ShownPicture, TheProfileIsReadFromItsNumberedSegments) {
  ThumbEnv env;
  const auto plain = env / "plain.jpg";
  save(noise_image(64, 48), plain, "[Q=90,strip]");
  using Bytes = std::vector<std::uint8_t>;
  const auto bytes = [](std::string_view text) { return Bytes(text.begin(), text.end()); };
  struct Case {
    const char* what;
    std::vector<Bytes> segments;
    Bytes profile;
  };
  const Case cases[] = {
      {"none", {}, {}},
      {"one segment", {icc_segment(1, 1, "abcdef")}, bytes("abcdef")},
      {"three, in their order", {icc_segment(1, 3, "ab"), icc_segment(2, 3, "cd"), icc_segment(3, 3, "ef")}, bytes("abcdef")},
      {"two, the second first", {icc_segment(2, 2, "cd"), icc_segment(1, 2, "ab")}, bytes("abcd")},
      {"one of two missing", {icc_segment(1, 2, "ab")}, {}},
      {"a number twice", {icc_segment(1, 2, "ab"), icc_segment(1, 2, "ab")}, {}},
      {"counts that disagree", {icc_segment(1, 2, "ab"), icc_segment(2, 3, "cd")}, {}},
      {"number zero", {icc_segment(0, 1, "ab")}, {}},
      {"another APP2 segment only", {bytes("MPF\0data")}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto file = env / "tagged.jpg";
    with_segments(plain, file, c.segments);
    EXPECT_EQ(jpeg_icc_profile(file.string()), c.profile);
  }
  // Stray bytes between segments, which the decoder passes over, leave the profile found.
  {
    const auto tagged = env / "tagged.jpg";
    with_segments(plain, tagged, {icc_segment(1, 1, "abcdef")});
    auto data = read_text(tagged);
    data.insert(2 + 4 + icc_segment(1, 1, "abcdef").size(), std::string("\0\0x", 3));
    const auto stray = env / "stray.jpg";
    write_bytes(stray, data);
    EXPECT_EQ(jpeg_icc_profile(stray.string()), bytes("abcdef"));
  }
  // A truncated segment and a file that is no JPEG carry none.
  const auto cut = env / "cut.jpg";
  with_segments(plain, cut, {icc_segment(1, 1, "abcdef")});
  fs::resize_file(cut, 10);
  EXPECT_TRUE(jpeg_icc_profile(cut.string()).empty());
  const auto png = env / "a.png";
  save(quadrant_image(16, 16), png);
  EXPECT_TRUE(jpeg_icc_profile(png.string()).empty());
  EXPECT_TRUE(jpeg_icc_profile((env / "missing.jpg").string()).empty());
}

TEST(ShownPicture, APhotosOwnProfileIsShownInSrgb) {
  ThumbEnv env;
  const std::array<std::uint8_t, 3> colour{60, 160, 60};
  const auto flat = vips::VImage::black(96, 64, vips::VImage::option()->set("bands", 3)).new_from_image(
      std::vector<double>{double(colour[0]), double(colour[1]), double(colour[2])}).cast(VIPS_FORMAT_UCHAR);
  const auto plain = env / "plain.jpg";
  save(flat, plain, "[Q=98,strip]");
  const auto adobe = adobe_rgb_profile();
  const auto tagged = env / "adobe.jpg";
  // A profile of more than one segment's worth is split; this one fits one.
  with_segments(plain, tagged, {icc_segment(1, 1, std::string_view(reinterpret_cast<const char*>(adobe.data()), adobe.size()))});
  ASSERT_EQ(jpeg_icc_profile(tagged.string()), adobe);

  const auto untagged = decode_jpeg_for_showing(plain.string(), 400);
  const auto shown = decode_jpeg_for_showing(tagged.string(), 400);
  ASSERT_TRUE(untagged && shown);
  const auto as_is = shown_pixel(*untagged, 48, 32);
  const auto managed = shown_pixel(*shown, 48, 32);
  const auto want = in_srgb(adobe, as_is);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(managed[c], want[c], 1) << "channel " << c;
  // Adobe RGB's green is deeper than sRGB's: the same numbers show less green, more red.
  EXPECT_GT(std::abs(int(managed[0]) - int(as_is[0])), 8);

  // A profile that is no RGB one, or no profile at all, leaves the numbers as they are.
  const auto broken = env / "broken.jpg";
  with_segments(plain, broken, {icc_segment(1, 1, "not a profile")});
  const auto kept = decode_jpeg_for_showing(broken.string(), 400);
  ASSERT_TRUE(kept);
  EXPECT_EQ(shown_pixel(*kept, 48, 32), as_is);
}

TEST(ShownPicture, RealFilesProfilesAreFound) {
  // An sRGB profile (IEC 61966-2.1) and a camera program's own RGB profile, as real files carry them.
  const fs::path corpus = fs::path(LUMORA_SOURCE_DIR) / "tests" / "metadata" / "makernotes";
  ThumbEnv env;
  for (const auto& [name, size] : {std::pair{"XMP.jpg", 3144u}, std::pair{"ExifTool.jpg", 560u}}) {
    SCOPED_TRACE(name);
    const auto copy = env / name;
    fs::copy_file(corpus / name, copy);
    const auto profile = jpeg_icc_profile(copy.string());
    ASSERT_EQ(profile.size(), size);
    // The profile's own header: its size first, "acsp" at 36, an RGB space at 16.
    EXPECT_EQ((std::uint32_t{profile[0]} << 24) | (profile[1] << 16) | (profile[2] << 8) | profile[3], size);
    EXPECT_EQ(std::string(profile.begin() + 36, profile.begin() + 40), "acsp");
    EXPECT_EQ(std::string(profile.begin() + 16, profile.begin() + 20), "RGB ");
    EXPECT_TRUE(decode_jpeg_for_showing(copy.string(), 256));
  }
  // A file without one.
  const auto apple = env / "Apple.jpg";
  fs::copy_file(corpus / "Apple.jpg", apple);
  EXPECT_TRUE(jpeg_icc_profile(apple.string()).empty());
}

}  // namespace
}  // namespace lumora::test
