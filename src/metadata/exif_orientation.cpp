// The EXIF orientation of an image file, read with exiv2.
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>

#include <exiv2/exiv2.hpp>

#include "metadata/metadata.hpp"

namespace lumora {

namespace {

// exiv2's global set-up is not thread-safe, so call_once makes concurrent first callers wait until
// one of them has finished it. It has to come before a file is opened, because BMFF containers
// such as HEIF are recognised only once enabled.
void init_exiv2_reader() {
  static std::once_flag once;
  std::call_once(once, [] {
    Exiv2::XmpParser::initialize();
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
#ifdef EXV_ENABLE_BMFF
    Exiv2::enableBMFF(true);
#endif
  });
}

/// The lower-cased extension of the file name; empty when it has none.
std::string lower_extension(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  // A leading dot marks a hidden file, so ".png" has no extension, while "a.PNG" gives "png".
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

std::uint32_t be32(const unsigned char* p) {
  // The bytes are widened before they are shifted: as a plain int, 0x80 or more shifted by 24
  // would run into the sign bit.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

/// The contents of the eXIf chunk of a PNG file held in `data`, or nothing.
std::optional<std::string> png_exif_chunk(const std::string& data) {
  static constexpr unsigned char signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (data.size() < 8 || std::memcmp(data.data(), signature, 8) != 0) return std::nullopt;
  std::size_t at = 8;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  while (at + 8 <= data.size()) {
    const std::uint32_t length = be32(bytes + at);
    const std::string_view type(data.data() + at + 4, 4);
    // The loop condition guarantees at + 8 <= size, so this subtraction cannot wrap, and the data
    // of an accepted chunk lies wholly inside the buffer.
    if (length > data.size() - at - 8) return std::nullopt;
    if (type == "eXIf") return data.substr(at + 8, length);
    if (type == "IEND") return std::nullopt;
    // An IHDR at 8 with 13 data bytes puts the next chunk at 8 + 12 + 13 = 33.
    at += std::size_t{12} + length;  // length, type, data, CRC
  }
  return std::nullopt;
}

std::uint8_t orientation_of(const Exiv2::ExifData& exif) {
  const auto it = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
  // A missing, empty or non-SHORT tag counts as 1, the normal orientation. Other values are
  // clamped to 1..8, so 0 gives 1 and 9 gives 8.
  if (it == exif.end() || it->typeId() != Exiv2::unsignedShort || it->count() < 1) return 1;
  const long v = it->toLong(0);
  if (v <= 0) return 1;
  if (v >= 8) return 8;
  return static_cast<std::uint8_t>(v);
}

}  // namespace

std::uint8_t get_exif_orientation(std::string_view path) {
  init_exiv2_reader();
  try {
    // The name decides the route, not the contents: for "png" the chunk is found by hand and its
    // raw TIFF data decoded, other files go through exiv2's container readers.
    if (lower_extension(path) == "png") {
      std::ifstream in{std::string(path), std::ios::binary};
      if (!in) return 1;
      const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto chunk = png_exif_chunk(data);
      if (!chunk) return 1;
      Exiv2::ExifData exif;
      Exiv2::ExifParser::decode(exif, reinterpret_cast<const Exiv2::byte*>(chunk->data()), chunk->size());
      return orientation_of(exif);
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    auto image = Exiv2::ImageFactory::open(std::string(path), false);
#pragma GCC diagnostic pop
    if (image.get() == nullptr) return 1;
    image->readMetadata();
    return orientation_of(image->exifData());
  } catch (...) {
    // Unreadable, unknown container, damaged EXIF: no orientation.
  }
  return 1;
}

}  // namespace lumora
