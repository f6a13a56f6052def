// Fixtures of the similar-search tests: grey and RGB images by formula, a JPEG with a hand-made
// EXIF block holding an IFD1 preview, and file times. Builds on the thumbnail fixtures.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <vips/vips8>

#include "similar/similar.hpp"
#include "thumbs/render_fixtures.hpp"

namespace lumora::test {

/// A width x height RGB image whose pixel (x, y) is f(x, y).
inline vips::VImage image_by(int width, int height,
                             const std::function<std::array<std::uint8_t, 3>(int, int)>& f) {
  std::vector<std::array<std::uint8_t, 3>> pixels;
  pixels.reserve(static_cast<std::size_t>(width * height));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) pixels.push_back(f(x, y));
  return rgb_image(width, height, pixels);
}

/// A grey level as an RGB pixel.
inline std::array<std::uint8_t, 3> grey_px(int v) {
  const auto g = static_cast<std::uint8_t>(std::clamp(v, 0, 255));
  return {g, g, g};
}

/// A picture with structure (diagonal bands and a disc), so resized and recompressed copies stay near.
inline vips::VImage scene_image(int width, int height, int seed = 0) {
  return image_by(width, height, [&](int x, int y) {
    const double u = static_cast<double>(x) / width, v = static_cast<double>(y) / height;
    const double d = (u - 0.35 - 0.1 * seed) * (u - 0.35 - 0.1 * seed) + (v - 0.5) * (v - 0.5);
    const int band = static_cast<int>((u + v) * 4 + seed) % 2;
    const int base = d < 0.05 ? 230 : (band ? 40 : 150);
    return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(base), static_cast<std::uint8_t>(255 - base),
                                       static_cast<std::uint8_t>((base + 60 * seed) % 256)};
  });
}

inline std::string jpeg_bytes(const vips::VImage& image, int quality = 90) {
  void* buffer = nullptr;
  std::size_t length = 0;
  image.write_to_buffer(".jpg", &buffer, &length, vips::VImage::option()->set("Q", quality));
  std::string out(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return out;
}

/// Decodes encoded image bytes held in a string.
inline vips::VImage decode_text(const std::string& bytes) {
  return vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "").copy_memory();
}

inline void le16(std::string& s, std::uint16_t v) { s += static_cast<char>(v & 0xFF), s += static_cast<char>(v >> 8); }
inline void le32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

/// A JPEG (`main`) with an APP1 EXIF block whose IFD1 names the preview bytes by offset and
/// length (type 4 LONG or 3 SHORT). `offset_shift` moves the stated offset past the truth.
inline std::string jpeg_with_preview(const std::string& main, const std::string& preview, std::uint16_t type = 4,
                                     std::uint32_t offset_shift = 0) {
  std::string tiff = "II*";
  tiff += '\0';
  le32(tiff, 8);
  // IFD0: one entry (orientation 1), then the offset of IFD1.
  le16(tiff, 1);
  le16(tiff, 0x0112), le16(tiff, 3), le32(tiff, 1), le16(tiff, 1), le16(tiff, 0);
  le32(tiff, 26);
  // IFD1 at 26: offset and length of the preview, which follows at 56.
  auto entry = [&](std::uint16_t tag, std::uint32_t value) {
    le16(tiff, tag), le16(tiff, type), le32(tiff, 1);
    if (type == 3) le16(tiff, static_cast<std::uint16_t>(value)), le16(tiff, 0);
    else le32(tiff, value);
  };
  le16(tiff, 2);
  entry(0x0201, 56 + offset_shift);
  entry(0x0202, static_cast<std::uint32_t>(preview.size()));
  le32(tiff, 0);
  tiff += preview;
  std::string app1 = "\xFF\xE1";
  const std::size_t length = 2 + 6 + tiff.size();
  app1 += static_cast<char>(length >> 8), app1 += static_cast<char>(length & 0xFF);
  app1 += std::string("Exif\0\0", 6) + tiff;
  return main.substr(0, 2) + app1 + main.substr(2);
}

/// Sets the modification time in whole seconds.
inline void set_mtime_s(const fs::path& path, std::int64_t seconds) { set_mtime_ns(path, seconds * one_second_ns); }

}  // namespace lumora::test
