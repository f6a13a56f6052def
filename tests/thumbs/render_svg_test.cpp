// SVG thumbnails: sizes (never enlarged), black behind transparency, and the error texts.
#include <gtest/gtest.h>

#include "render_fixtures.hpp"

namespace lumora::test {
namespace {

/// An SVG document with the given root attributes and body, padded past the 1,000-byte floor.
std::string svg(const std::string& attributes, const std::string& body) {
  // The dots sit in an XML comment, so they add 1,100 bytes without drawing anything, and even an
  // empty body gets past the size check to the SVG parser.
  return "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" " + attributes + ">" + body + "<!-- " +
         std::string(1100, '.') + " --></svg>\n";
}

TEST(RenderSvg, SizesAreShrunkButNeverEnlarged) {
  ThumbEnv env;
  const std::string red = "<rect x=\"0\" y=\"0\" width=\"100%\" height=\"100%\" fill=\"#ff0000\"/>";
  struct Case {
    const char* name;
    std::string attributes;
    std::uint32_t size;
    ThumbDims out;
  };
  // At size 200, 1000x500 shrinks by 0.2 to 200x100, and 300x800 by 0.25 to 75x200. The 24x24 icon
  // already fits and keeps its size. For 10.5x3.2 the result is 11x4, so fractions round up:
  // nearest rounding would give a height of 3. With only a viewBox, its 800x400 serves as the
  // size.
  const std::vector<Case> cases = {
      {"icon", "width=\"24\" height=\"24\"", 200, {24, 24}},
      {"wide", "width=\"1000\" height=\"500\"", 200, {200, 100}},
      {"tall", "width=\"300\" height=\"800\"", 200, {75, 200}},
      {"fraction", "width=\"10.5\" height=\"3.2\"", 200, {11, 4}},
      {"viewbox only", "viewBox=\"0 0 800 400\"", 100, {100, 50}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = env / (std::string(c.name) + ".svg");
    write_bytes(source, svg(c.attributes, red));
    const fs::path cache_file = thumb_cache_path(env.app, source.string(), c.size);
    auto bytes = render_svg_thumbnail(source.string(), c.size, cache_file);
    ASSERT_TRUE(bytes) << bytes.error();
    const auto image = decode(*bytes);
    EXPECT_EQ(image.width(), static_cast<int>(c.out.width));
    EXPECT_EQ(image.height(), static_cast<int>(c.out.height));
    const auto p = pixel_at(image, image.width() / 2, image.height() / 2);
    // Loose bounds leave room for colour drift in the encoded picture, while still telling red
    // from black or white.
    EXPECT_GT(p[0], 200);
    EXPECT_LT(p[1], 40);
    // The renderer both returns the bytes and writes them to the cache path, and the two must be
    // identical.
    EXPECT_EQ(read_text(cache_file), bytes_text(*bytes));
  }
}

TEST(RenderSvg, TransparentAreasComeOutBlack) {
  ThumbEnv env;
  const fs::path source = env / "half.svg";
  // Left half opaque white, right half empty, a half-transparent white strip at the bottom.
  write_bytes(source, svg("width=\"100\" height=\"100\"",
                          "<rect x=\"0\" y=\"0\" width=\"50\" height=\"80\" fill=\"#ffffff\"/>"
                          "<rect x=\"0\" y=\"80\" width=\"100\" height=\"20\" fill=\"#ffffff\" fill-opacity=\"0.5\"/>"));
  auto bytes = render_svg_thumbnail(source.string(), 100, thumb_cache_path(env.app, source.string(), 100));
  ASSERT_TRUE(bytes) << bytes.error();
  const auto image = decode(*bytes);
  // The document is 100x100 and so is the requested size, so pixel positions equal SVG
  // coordinates. The strip at (80, 90) is half white over black: 0.5 * 255 is about 128.
  EXPECT_GT(pixel_at(image, 20, 40)[0], 240);
  EXPECT_LT(pixel_at(image, 80, 40)[0], 15);
  EXPECT_NEAR(pixel_at(image, 80, 90)[0], 128, 12);
}

TEST(RenderSvg, ErrorTexts) {
  ThumbEnv env;
  struct Case {
    const char* name;
    std::optional<std::string> content;  ///< nothing: no file
    std::string error_prefix;
  };
  // The broken document carries 1,200 spaces so that it fails in the parser and not on its size,
  // as the 6-byte one does.
  const std::vector<Case> cases = {
      {"zero-width", svg("width=\"0\" height=\"40\"", "<rect width=\"10\" height=\"10\"/>"), "SVG has zero dimensions"},
      {"zero-box", svg("viewBox=\"0 0 0 0\"", ""), "SVG has zero dimensions"},
      {"broken", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\"><rect" + std::string(1200, ' '), "SVG parse failed: "},
      {"tiny", std::string("<svg/>"), "file too small"},
      {"missing", std::nullopt, "thumb source metadata: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = env / (std::string(c.name) + ".svg");
    if (c.content) write_bytes(source, *c.content);
    const fs::path cache_file = thumb_cache_path(env.app, source.string(), 200);
    auto result = render_svg_thumbnail(source.string(), 200, cache_file);
    ASSERT_FALSE(result);
    // Only the start is compared, because some messages go on with details of the failure.
    EXPECT_TRUE(result.error().starts_with(c.error_prefix)) << result.error();
    // A failed render must leave nothing at the cache path, or a later lookup could find it.
    EXPECT_FALSE(fs::exists(cache_file));
  }
}

// A fake JPEG is planted at the cache path before the call. The real 40x20 picture must come back
// and replace it, so checking the cache is left to the caller.
TEST(RenderSvg, RendererDoesNotReuseTheCacheFile) {
  ThumbEnv env;
  const fs::path source = env / "again.svg";
  write_bytes(source, svg("width=\"40\" height=\"20\"", "<rect width=\"40\" height=\"20\" fill=\"#00ff00\"/>"));
  const fs::path cache_file = thumb_cache_path(env.app, source.string(), 200);
  write_bytes(cache_file, fake_jpeg(500));
  auto bytes = render_svg_thumbnail(source.string(), 200, cache_file);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(decode(*bytes).width(), 40);
  EXPECT_EQ(read_text(cache_file), bytes_text(*bytes));
}

}  // namespace
}  // namespace lumora::test
