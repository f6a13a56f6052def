// Fixtures of the batch conversion tests: a private configuration folder with an application
// handle, small images of every source kind made at test time (libvips for stills, HEIC and
// AVIF, ffmpeg for animated PNGs), and the container a file's leading bytes show.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "batch/convert.hpp"
#include "thumbs/render_fixtures.hpp"

namespace lumora::test {

/// The thumbnail tests' handle with the configuration folder (the trace's) in the private folder too.
struct ConvertEnv : ThumbEnv {
  ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
  fs::path trace_log() const { return dir / "config" / "com.user.lumora" / "convert-trace.log"; }
};

/// An animated PNG of `frames` frames (16 x 12) made by ffmpeg; its file name chooses nothing.
inline void write_apng(const fs::path& path, int frames) {
  fs::create_directories(path.parent_path());
  auto [code, out] = run_capture({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                  "testsrc=size=16x12:rate=5", "-frames:v", std::to_string(frames), "-plays", "0",
                                  "-f", "apng", path.string()});
  if (code != 0) throw std::runtime_error("ffmpeg could not write the APNG fixture");
}

/// The CRC-32 of PNG chunks (type and data).
inline std::uint32_t png_crc(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}

/// An animated PNG that holds a single frame: acTL says 1, one fcTL, the default image only. ffmpeg
/// writes no such file (it saves one frame as a plain PNG), so a two-frame one loses its second.
inline void write_one_frame_apng(const fs::path& path) {
  write_apng(path, 2);
  const std::string in = [&] {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }();
  auto be32 = [](std::string_view b, std::size_t at) {
    return (std::uint32_t(std::uint8_t(b[at])) << 24) | (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
  };
  auto put32 = [](std::string& out, std::uint32_t v) {
    for (int shift : {24, 16, 8, 0}) out += static_cast<char>((v >> shift) & 0xFF);
  };
  std::string out = in.substr(0, 8);
  int frame_controls = 0;
  for (std::size_t at = 8; at + 12 <= in.size();) {
    const std::uint32_t n = be32(in, at);
    const std::string type = in.substr(at + 4, 4);
    const std::string whole = in.substr(at, 12 + n);
    at += 12 + n;
    if (type == "fdAT" || (type == "fcTL" && ++frame_controls > 1)) continue;
    if (type == "acTL") {
      std::string body = "acTL";
      put32(body, 1);
      put32(body, 0);
      put32(out, 8);
      out += body;
      put32(out, png_crc(body));
      continue;
    }
    out += whole;
  }
  write_bytes(path, out);
}

/// A 24 x 16 picture with four coloured quadrants.
inline vips::VImage small_picture() { return quadrant_image(24, 16); }

/// Writes one still of every kind the tests convert; `ext` picks the saver.
inline void write_still(const fs::path& path, const std::string& ext) {
  ensure_vips_started();
  fs::create_directories(path.parent_path());
  const vips::VImage image = small_picture();
  if (ext == "bmp") {
    image.magicksave(path.c_str(), vips::VImage::option()->set("format", "BMP"));
  } else if (ext == "heic") {
    image.heifsave(path.c_str(), vips::VImage::option()->set("compression", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC));
  } else if (ext == "avif") {
    image.heifsave(path.c_str(), vips::VImage::option()->set("compression", VIPS_FOREIGN_HEIF_COMPRESSION_AV1));
  } else {
    save(image, path);
  }
}

inline std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

/// The container of a file by its leading bytes: JPEG, PNG, APNG, GIF, WebP, TIFF, BMP, HEIF,
/// AVIF, or "missing" / "unknown".
inline std::string container_of(const fs::path& path) {
  if (!fs::exists(path)) return "missing";
  const std::string b = file_bytes(path);
  if (b.starts_with("\xFF\xD8\xFF")) return "JPEG";
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return has_actl_chunk(b) ? "APNG" : "PNG";
  if (b.starts_with("GIF8")) return "GIF";
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "WebP";
  if (b.starts_with("II*") || b.starts_with("MM")) return "TIFF";
  if (b.starts_with("BM")) return "BMP";
  if (b.size() >= 12 && b.substr(4, 4) == "ftyp") {
    const std::string brand = b.substr(8, 4);
    if (brand == "avif" || brand == "avis") return "AVIF";
    if (brand == "heic" || brand == "heix" || brand == "mif1" || brand == "msf1") return "HEIF";
  }
  return "unknown";
}

/// The names in a folder, sorted; staged outputs would show here.
}  // namespace lumora::test
