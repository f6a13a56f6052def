// The picture of a JPEG for showing on screen at start: fitted into the side given and never
// enlarged, upright by its EXIF orientation, and nothing for what the fast JPEG route leaves to
// libvips (a PNG named .jpg, a truncated file).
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

}  // namespace
}  // namespace lumora::test
