// The `lumimg` scheme of a real `lumora --headless`: TIFFs answered as JPEG or PNG at their own
// size and upright, and what it refuses (the real camera TIFFs are in tests/e2e/viewer.spec.mjs).
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <vips/vips8>

#include "imaging/imaging.hpp"
#include "support/lumora_process.hpp"

namespace lumora::test {
namespace {

std::string percent_encoded(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') out += static_cast<char>(c);
    else out += "%" + std::string(1, "0123456789ABCDEF"[c >> 4]) + std::string(1, "0123456789ABCDEF"[c & 15]);
  }
  return out;
}

TEST(PictureScheme, TiffsComeAsJpegOrPngAtTheirSizeAndOthersAreRefused) {
  auto process = LumoraProcess::start();
  const auto base = std::map<std::string, std::string>{{"Host", "127.0.0.1:" + std::to_string(process->port())},
                                                      {"Cookie", session_cookie(*process)}};
  const auto get = [&](const std::string& path) {
    return http_request(process->port(), "GET", "/lumimg/?path=" + percent_encoded(path), base);
  };
  ensure_vips_started();
  const auto dir = process->home().tmp;
  vips::VImage::black(12, 8, vips::VImage::option()->set("bands", 3)).write_to_file((dir / "flat.tif").c_str());
  vips::VImage::black(12, 8, vips::VImage::option()->set("bands", 4)).write_to_file((dir / "写真 alpha.TIFF").c_str());
  std::ofstream(dir / "junk.tiff", std::ios::binary) << "not a picture";
  vips::VImage::black(12, 8).write_to_file((dir / "photo.jpg").c_str());
  // A picture past the size limit, small on disk: its header alone refuses it.
  vips::VImage::black(10000, 10000).write_to_file((dir / "huge.tif").c_str(),
                                                  vips::VImage::option()->set("compression", VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE));
  // A 16-bit picture half transparent: its alpha is scaled to 8 bits, not clipped to opaque.
  vips::VImage::black(12, 8, vips::VImage::option()->set("bands", 4))
      .cast(VIPS_FORMAT_USHORT)
      .new_from_image({1000.0, 2000.0, 3000.0, 32768.0})
      .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16))
      .write_to_file((dir / "half #1 ?&+%.tif").c_str());
  // A name that is not UTF-8, beside its U+FFFD look-alike of another size.
  vips::VImage::black(12, 8, vips::VImage::option()->set("bands", 3)).write_to_file((dir / "caf\xE9.tif").c_str());
  vips::VImage::black(6, 4, vips::VImage::option()->set("bands", 3)).write_to_file((dir / "caf\uFFFD.tif").c_str());
  // Turned by its orientation tag: the page gets it upright.
  {
    auto turned = vips::VImage::black(12, 8, vips::VImage::option()->set("bands", 3)).copy();
    turned.set(VIPS_META_ORIENTATION, 6);
    turned.write_to_file((dir / "turned6.tif").c_str());
  }

  struct Case {
    std::string name;
    unsigned status;
    std::string type;
  };
  const Case cases[] = {
      {"flat.tif", 200, "image/jpeg"},    {"写真 alpha.TIFF", 200, "image/png"},
      {"turned6.tif", 200, "image/jpeg"}, {"junk.tiff", 415, "text/plain; charset=utf-8"},
      {"photo.jpg", 415, "text/plain; charset=utf-8"}, {"missing.tif", 404, "text/plain; charset=utf-8"},
      {"huge.tif", 415, "text/plain; charset=utf-8"},  {"half #1 ?&+%.tif", 200, "image/png"},
      {"caf\xE9.tif", 200, "image/jpeg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = get((dir / c.name).string());
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.headers["content-type"], c.type);
    EXPECT_EQ(reply.headers["x-content-type-options"], "nosniff");
    if (c.status != 200) continue;
    const bool turned = c.name == "turned6.tif";
    auto picture = vips::VImage::new_from_buffer(reply.body.data(), reply.body.size(), "");
    EXPECT_EQ(picture.width(), turned ? 8 : 12);
    EXPECT_EQ(picture.height(), turned ? 12 : 8);
    EXPECT_EQ(picture.has_alpha(), c.type == "image/png");
    if (c.name.starts_with("half")) {
      EXPECT_NEAR(picture.extract_band(3).avg(), 127.5, 1.0);
    }
  }
  EXPECT_EQ(get("relative/flat.tif").status, 400u);
  EXPECT_EQ(http_request(process->port(), "GET", "/lumimg/", base).status, 400u);
  // The scheme is behind the session cookie like every other route.
  EXPECT_NE(http_request(process->port(), "GET", "/lumimg/?path=" + percent_encoded((dir / "flat.tif").string()),
                         {{"Host", base.at("Host")}})
                .status,
            200u);
}

}  // namespace
}  // namespace lumora::test
