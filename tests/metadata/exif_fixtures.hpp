// Fixtures of the metadata tests: EXIF blocks written byte by byte in either byte order, and the
// JPEG, PNG, TIFF and WebP files that carry them.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <vips/vips8>

#include "core/base64.hpp"
#include "imaging/imaging.hpp"
#include "shell/shell.hpp"
#include "support/test_files.hpp"

namespace lumora::test {

namespace fs = std::filesystem;

/// One directory entry: tag, TIFF type, count and the value's bytes in the block's byte order.
struct ExifEntry {
  std::uint16_t tag;
  std::uint16_t type;
  std::uint32_t count;
  std::string bytes;
};

/// Writes TIFF-structured EXIF: IFD0 (with pointers to the Exif and GPS directories when they
/// hold entries) and an optional IFD1.
class ExifWriter {
 public:
  explicit ExifWriter(bool big_endian) : big_(big_endian) {}

  std::string u16(std::uint16_t v) const {
    return big_ ? std::string{char(v >> 8), char(v)} : std::string{char(v), char(v >> 8)};
  }
  std::string u32(std::uint32_t v) const {
    return big_ ? std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}
                : std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
  }

  /// ASCII as written: give the NULs you want in `text` (none added).
  ExifEntry ascii(std::uint16_t tag, const std::string& text) const {
    return {tag, 2, static_cast<std::uint32_t>(text.size()), text};
  }
  ExifEntry shorts(std::uint16_t tag, std::vector<std::uint16_t> values, std::uint16_t type = 3) const {
    std::string b;
    for (auto v : values) b += u16(v);
    return {tag, type, static_cast<std::uint32_t>(values.size()), b};
  }
  ExifEntry longs(std::uint16_t tag, std::vector<std::uint32_t> values, std::uint16_t type = 4) const {
    std::string b;
    for (auto v : values) b += u32(v);
    return {tag, type, static_cast<std::uint32_t>(values.size()), b};
  }
  ExifEntry bytes(std::uint16_t tag, std::string values, std::uint16_t type = 1) const {
    return {tag, type, static_cast<std::uint32_t>(values.size()), values};
  }
  /// RATIONAL (5) or SRATIONAL (10) components.
  ExifEntry rationals(std::uint16_t tag, std::vector<std::pair<std::int64_t, std::int64_t>> values,
                      std::uint16_t type = 5) const {
    std::string b;
    for (auto [n, d] : values) b += u32(static_cast<std::uint32_t>(n)) + u32(static_cast<std::uint32_t>(d));
    return {tag, type, static_cast<std::uint32_t>(values.size()), b};
  }

  std::vector<ExifEntry> ifd0, exif, gps, ifd1;

  /// The TIFF header and directories.
  std::string tiff() const {
    std::vector<ExifEntry> first = ifd0;
    const bool has_exif = !exif.empty(), has_gps = !gps.empty();
    if (has_exif) first.push_back({0x8769, 4, 1, u32(0)});
    if (has_gps) first.push_back({0x8825, 4, 1, u32(0)});
    std::string out = big_ ? std::string("MM\0*", 4) : std::string("II*\0", 4);
    out += u32(8);
    // IFD0 first, then its values; then the Exif, GPS and IFD1 directories with theirs.
    const std::size_t ifd0_at = 8;
    std::string body;
    const std::size_t ifd0_size = directory_size(first);
    std::size_t next = ifd0_at + ifd0_size;
    std::size_t exif_at = 0, gps_at = 0, ifd1_at = 0;
    auto place = [&](const std::vector<ExifEntry>& dir, std::size_t& at) {
      if (dir.empty()) return;
      at = next;
      next += directory_size(dir);
    };
    place(exif, exif_at);
    place(gps, gps_at);
    place(ifd1, ifd1_at);
    for (auto& e : first) {
      if (e.tag == 0x8769) e.bytes = u32(static_cast<std::uint32_t>(exif_at));
      if (e.tag == 0x8825) e.bytes = u32(static_cast<std::uint32_t>(gps_at));
    }
    out += directory(first, ifd0_at, ifd1_at);
    if (has_exif) out += directory(exif, exif_at, 0);
    if (has_gps) out += directory(gps, gps_at, 0);
    if (!ifd1.empty()) out += directory(ifd1, ifd1_at, 0);
    return out;
  }

 private:
  static std::size_t padded(std::size_t n) { return n + (n & 1); }
  static std::size_t directory_size(const std::vector<ExifEntry>& dir) {
    std::size_t size = 2 + dir.size() * 12 + 4;
    for (const auto& e : dir) {
      if (e.bytes.size() > 4) size += padded(e.bytes.size());
    }
    return size;
  }
  std::string directory(std::vector<ExifEntry> dir, std::size_t at, std::size_t next_ifd) const {
    std::sort(dir.begin(), dir.end(), [](const ExifEntry& a, const ExifEntry& b) { return a.tag < b.tag; });
    std::string head = u16(static_cast<std::uint16_t>(dir.size())), values;
    std::size_t value_at = at + 2 + dir.size() * 12 + 4;
    for (const auto& e : dir) {
      head += u16(e.tag) + u16(e.type) + u32(e.count);
      if (e.bytes.size() <= 4) {
        head += e.bytes + std::string(4 - e.bytes.size(), '\0');
      } else {
        head += u32(static_cast<std::uint32_t>(value_at + values.size()));
        values += e.bytes;
        if (e.bytes.size() & 1) values.push_back('\0');
      }
    }
    (void)value_at;
    return head + u32(static_cast<std::uint32_t>(next_ifd)) + values;
  }
  bool big_;
};

/// A small real JPEG (8 x 6, JFIF) made once by libvips.
inline const std::string& plain_jpeg_bytes() {
  static const std::string bytes = [] {
    ensure_vips_started();
    void* buf = nullptr;
    std::size_t len = 0;
    vips::VImage::black(8, 6, vips::VImage::option()->set("bands", 3)).write_to_buffer(".jpg[strip]", &buf, &len);
    std::string out(static_cast<const char*>(buf), len);
    g_free(buf);
    return out;
  }();
  return bytes;
}

/// A JPEG of one colour and the given size as the page's editor sends it: a data URL.
inline std::string page_jpeg_data_url(int width, int height) {
  ensure_vips_started();
  const vips::VImage image =
      vips::VImage::black(width, height).new_from_image(std::vector<double>{30, 140, 220}).cast(VIPS_FORMAT_UCHAR);
  void* buf = nullptr;
  std::size_t len = 0;
  image.write_to_buffer(".jpg[strip]", &buf, &len);
  const std::string bytes(static_cast<const char*>(buf), len);
  g_free(buf);
  return "data:image/jpeg;base64," +
         base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

/// A program without window or IPC, for the commands that take one (saving).
inline shell::App& detached_test_app() {
  static shell::App app = shell::make_detached_app(shell::Context{});
  return app;
}

/// The APP2 segment of libvips' own sRGB profile, as a JPEG carries it.
inline const std::string& icc_app2() {
  static const std::string segment = [] {
    ensure_vips_started();
    const vips::VImage image = vips::VImage::black(8, 6, vips::VImage::option()->set("bands", 3))
                                   .icc_transform("srgb", vips::VImage::option()->set("input_profile", "srgb"));
    void* buf = nullptr;
    std::size_t len = 0;
    image.write_to_buffer(".jpg", &buf, &len);
    const std::string jpeg(static_cast<const char*>(buf), len);
    g_free(buf);
    const std::size_t at = jpeg.find("ICC_PROFILE") - 4;
    const std::size_t length = (std::size_t{static_cast<unsigned char>(jpeg[at + 2])} << 8) | static_cast<unsigned char>(jpeg[at + 3]);
    return jpeg.substr(at, length + 2);
  }();
  return segment;
}

/// A marker segment: FF, marker, length, payload.
inline std::string segment(std::uint8_t marker, const std::string& payload) {
  const std::size_t length = payload.size() + 2;
  return std::string{'\xFF', char(marker), char(length >> 8), char(length & 0xFF)} + payload;
}

inline std::string exif_app1(const std::string& tiff) { return segment(0xE1, std::string("Exif\0\0", 6) + tiff); }

/// The TIFF block of a JPEG file's first EXIF segment; empty when it has none.
inline std::string tiff_of(const fs::path& file) {
  const std::string jpeg = read_file(file);
  std::size_t at = 2;
  while (at + 4 <= jpeg.size() && static_cast<unsigned char>(jpeg[at]) == 0xFF && static_cast<unsigned char>(jpeg[at + 1]) != 0xDA) {
    const std::size_t length = (std::size_t{static_cast<unsigned char>(jpeg[at + 2])} << 8) | static_cast<unsigned char>(jpeg[at + 3]);
    if (static_cast<unsigned char>(jpeg[at + 1]) == 0xE1 && length >= 8 && jpeg.compare(at + 4, 6, std::string("Exif\0\0", 6)) == 0)
      return jpeg.substr(at + 10, length - 8);
    at += 2 + length;
  }
  return {};
}

/// The plain JPEG with `segments` put right after its start-of-image marker.
inline std::string jpeg_with(const std::string& segments) {
  const std::string& plain = plain_jpeg_bytes();
  return plain.substr(0, 2) + segments + plain.substr(2);
}

/// The plain JPEG with its frame header claiming width x height (its header is all a reader of
/// dimensions looks at).
inline std::string jpeg_claiming(std::uint16_t width, std::uint16_t height, const std::string& segments = {}) {
  std::string bytes = jpeg_with(segments);
  const auto sof = bytes.find("\xFF\xC0");
  bytes[sof + 5] = char(height >> 8);
  bytes[sof + 6] = char(height & 0xFF);
  bytes[sof + 7] = char(width >> 8);
  bytes[sof + 8] = char(width & 0xFF);
  return bytes;
}

inline std::string png_chunk(const std::string& type, const std::string& data) {
  auto be = [](std::uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  const std::string body = type + data;
  const auto crc = static_cast<std::uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(body.data()), body.size()));
  return be(static_cast<std::uint32_t>(data.size())) + body + be(crc);
}

/// A small real PNG (8 x 6) made once by libvips.
inline const std::string& plain_png_bytes() {
  static const std::string bytes = [] {
    ensure_vips_started();
    void* buf = nullptr;
    std::size_t len = 0;
    vips::VImage::black(8, 6).write_to_buffer(".png[strip]", &buf, &len);
    std::string out(static_cast<const char*>(buf), len);
    g_free(buf);
    return out;
  }();
  return bytes;
}

/// The plain PNG with `chunks` put right after its IHDR chunk.
inline std::string png_with(const std::string& chunks) {
  const std::string& plain = plain_png_bytes();
  const std::size_t after_ihdr = 8 + 12 + 13;
  return plain.substr(0, after_ihdr) + chunks + plain.substr(after_ihdr);
}

/// A text with its closing NUL, as EXIF ASCII values are stored.
inline std::string nul(const char* s) { return std::string(s) + '\0'; }

/// An image saved by libvips with the EXIF block `tiff` ("exif-data" is the block after "Exif\0\0").
inline void save_with_exif(const fs::path& path, const std::string& tiff, const std::string& options = "") {
  ensure_vips_started();
  vips::VImage image = vips::VImage::black(16, 16, vips::VImage::option()->set("bands", 3)).copy();
  const std::string blob = std::string("Exif\0\0", 6) + tiff;
  vips_image_set_blob_copy(image.get_image(), "exif-data", blob.data(), blob.size());
  image.write_to_file((path.string() + options).c_str());
}

}  // namespace lumora::test
