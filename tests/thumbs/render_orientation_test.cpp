// EXIF orientation: reading the value (SHORT only, clamped, PNG eXIf chunks) and applying the
// eight transformations, pixel-exact on a tiny image and through the generator.
#include <gtest/gtest.h>

#include "metadata/metadata.hpp"
#include "render_fixtures.hpp"

namespace lumora::test {
namespace {

/// Where the output pixel (x, y) of orientation `v` comes from in a w x h source.
std::pair<int, int> source_of(int v, int x, int y, int w, int h) {
  switch (v) {
    case 2: return {w - 1 - x, y};
    case 3: return {w - 1 - x, h - 1 - y};
    case 4: return {x, h - 1 - y};
    case 5: return {y, x};
    case 6: return {y, h - 1 - x};
    case 7: return {w - 1 - y, h - 1 - x};
    case 8: return {w - 1 - y, x};
    default: return {x, y};
  }
}

TEST(RenderOrientation, EveryValuePixelExact) {
  constexpr int w = 3, h = 2;
  std::vector<std::array<std::uint8_t, 3>> pixels;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) pixels.push_back({static_cast<std::uint8_t>(10 + 50 * x), static_cast<std::uint8_t>(20 + 100 * y), 7});
  }
  const vips::VImage source = rgb_image(w, h, pixels);
  for (const int v : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 200}) {
    SCOPED_TRACE(v);
    const vips::VImage out = apply_exif_orientation(source, static_cast<std::uint8_t>(v)).copy_memory();
    const bool swapped = v >= 5 && v <= 8;
    ASSERT_EQ(out.width(), swapped ? h : w);
    ASSERT_EQ(out.height(), swapped ? w : h);
    for (int y = 0; y < out.height(); ++y) {
      for (int x = 0; x < out.width(); ++x) {
        const auto [sx, sy] = source_of(v, x, y, w, h);
        EXPECT_EQ(pixel_at(out, x, y), pixel_at(source, sx, sy)) << "at " << x << "," << y;
      }
    }
  }
}

TEST(RenderOrientation, GeneratorTurnsThePictureUpright) {
  ThumbEnv env;
  constexpr int w = 128, h = 64;
  // Mild noise keeps the file above the 1,000-byte floor.
  const vips::VImage quadrants =
      (quadrant_image(w, h) + (vips::VImage::gaussnoise(w, h) * 0.1 - 12.8)).cast(VIPS_FORMAT_UCHAR).copy_memory();
  const auto colour_at = [&](int x, int y) { return pixel_at(quadrants, x, y); };
  for (int v = 1; v <= 8; ++v) {
    SCOPED_TRACE(v);
    const fs::path source = env / ("o" + std::to_string(v) + ".jpg");
    save(quadrants, source, "[Q=95]");
    set_exif_orientation(source, static_cast<std::uint16_t>(v));
    ASSERT_EQ(get_exif_orientation(source.string()), v);
    auto bytes = generate_thumb_into_cache(env.app, source.string(), 128, thumb_cache_path(env.app, source.string(), 128));
    ASSERT_TRUE(bytes) << bytes.error();
    const vips::VImage out = decode(*bytes);
    const bool swapped = v >= 5;
    ASSERT_EQ(out.width(), swapped ? h : w);
    ASSERT_EQ(out.height(), swapped ? w : h);
    // The centre of each output quadrant shows the colour of the source quadrant it comes from.
    for (const auto [fx, fy] : {std::pair{0.25, 0.25}, std::pair{0.75, 0.25}, std::pair{0.25, 0.75}, std::pair{0.75, 0.75}}) {
      const int x = static_cast<int>(fx * out.width()), y = static_cast<int>(fy * out.height());
      const auto [sx, sy] = source_of(v, x, y, w, h);
      const auto want = colour_at(sx, sy);
      const auto got = pixel_at(out, x, y);
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 40) << "channel " << c << " at " << x << "," << y;
    }
  }
}

/// A TIFF block holding one IFD0 entry: Orientation with the given type and value.
std::string tiff_orientation(std::uint16_t type, std::uint32_t value) {
  std::string t = std::string("II*\0", 4) + std::string("\x08\0\0\0", 4);
  const auto u16 = [&](std::uint16_t v) { t.push_back(static_cast<char>(v & 0xFF)); t.push_back(static_cast<char>(v >> 8)); };
  const auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) t.push_back(static_cast<char>((v >> (8 * i)) & 0xFF)); };
  u16(1);
  u16(0x0112);
  u16(type);
  u32(1);
  u32(value);  // a SHORT sits in the low bytes of the value field
  u32(0);
  return t;
}

std::uint32_t crc32_of(const std::string& data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

/// A PNG with an eXIf chunk inserted after IHDR.
void png_with_exif(const fs::path& path, const std::string& tiff) {
  save(noise_image(16, 16), path);
  std::string png = read_text(path);
  const std::size_t after_ihdr = 8 + 4 + 4 + 13 + 4;
  std::string chunk;
  for (int i = 3; i >= 0; --i) chunk.push_back(static_cast<char>((tiff.size() >> (8 * i)) & 0xFF));
  const std::string body = "eXIf" + tiff;
  chunk += body;
  const std::uint32_t crc = crc32_of(body);
  for (int i = 3; i >= 0; --i) chunk.push_back(static_cast<char>((crc >> (8 * i)) & 0xFF));
  png.insert(after_ihdr, chunk);
  write_bytes(path, png);
}

TEST(RenderOrientation, ReadingTheValue) {
  ThumbTempDir dir;
  constexpr std::uint16_t short_type = 3, long_type = 4;
  struct Case {
    const char* name;
    std::uint16_t type;
    std::uint32_t value;
    int expected;
  };
  const std::vector<Case> cases = {
      {"short 6", short_type, 6, 6}, {"short 0", short_type, 0, 1},   {"short 9", short_type, 9, 8},
      {"short 255", short_type, 255, 8}, {"short 1", short_type, 1, 1},
      // Some tools write the tag as a LONG; the picture is turned by it all the same.
      {"long 6", long_type, 6, 6}, {"long 0", long_type, 0, 1}, {"long 9", long_type, 9, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In a PNG's eXIf chunk, read by the ".png" extension (any case).
    const fs::path png = dir / (std::string(c.name) + ".PNG");
    png_with_exif(png, tiff_orientation(c.type, c.value));
    EXPECT_EQ(get_exif_orientation(png.string()), c.expected);
    // In a bare TIFF block, read by content.
    const fs::path tiff = dir / (std::string(c.name) + ".tif");
    write_bytes(tiff, tiff_orientation(c.type, c.value));
    EXPECT_EQ(get_exif_orientation(tiff.string()), c.expected);
  }
  // No EXIF, no file, not an image: 1.
  save(noise_image(16, 16), dir / "plain.jpg");
  EXPECT_EQ(get_exif_orientation((dir / "plain.jpg").string()), 1);
  EXPECT_EQ(get_exif_orientation((dir / "missing.jpg").string()), 1);
  write_bytes(dir / "text.jpg", "not an image at all");
  EXPECT_EQ(get_exif_orientation((dir / "text.jpg").string()), 1);
  // A JPEG named .png is not a PNG: no eXIf chunk, so 1 even with EXIF inside.
  save(noise_image(16, 16), dir / "jpeg.jpg");
  set_exif_orientation(dir / "jpeg.jpg", 6);
  fs::copy_file(dir / "jpeg.jpg", dir / "jpeg-named.png");
  EXPECT_EQ(get_exif_orientation((dir / "jpeg.jpg").string()), 6);
  EXPECT_EQ(get_exif_orientation((dir / "jpeg-named.png").string()), 1);
}

}  // namespace
}  // namespace lumora::test
