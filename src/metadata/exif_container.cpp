// Finding the EXIF of a file: our own container test, then exiv2, the PNG eXIf chunk or libheif.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "core/atomic_file.hpp"
#include "imaging/imaging.hpp"
#include "metadata/metadata_internal.hpp"

namespace lumora {

namespace {

// Finds the EXIF data of a picture by its first bytes and turns it into an ExifBlock.
// find_exif_by_content reads the head, container_of names the container, and the matching reader
// takes over: exiv2 opens TIFF, JPEG and WebP itself, while for PNG and HEIF the raw TIFF bytes
// are cut out first and passed to decode_tiff_bytes. Both find functions call init_exiv2_once
// before any decoding. Missing and damaged EXIF look the same to the caller, an empty block; only
// a failed read of the head sets open_error.
constexpr std::size_t sniff_bytes = 4096;
constexpr unsigned char png_signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// Reads four bytes, most significant first: 00 00 01 02 gives 258. The caller makes sure that four
// bytes are there.
std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

enum class Container { none, tiff, jpeg, png, heif, webp };

/// The container named by the first bytes of a file.
Container container_of(std::string_view head) {
  // Compared as unsigned, since a signed char holding 0xFF would be -1 and never match.
  const auto* b = reinterpret_cast<const unsigned char*>(head.data());
  const std::size_t n = head.size();
  // Both TIFF byte orders: "II" with 42 stored low byte first, "MM" with it high byte first.
  if (n >= 4 && ((b[0] == 0x49 && b[1] == 0x49 && b[2] == 0x2A && b[3] == 0x00) ||
                 (b[0] == 0x4D && b[1] == 0x4D && b[2] == 0x00 && b[3] == 0x2A)))
    return Container::tiff;
  if (n >= 2 && b[0] == 0xFF && b[1] == 0xD8) return Container::jpeg;
  if (n >= 8 && std::memcmp(b, png_signature, 8) == 0) return Container::png;
  // Bytes 4 to 7 hold the RIFF size and are skipped.
  if (n >= 12 && head.substr(0, 4) == "RIFF" && head.substr(8, 4) == "WEBP") return Container::webp;
  if (n >= 16 && head.substr(4, 4) == "ftyp") {
    // Compatible brands follow the major brand and the minor version, up to the box's end.
    const std::size_t box = std::min<std::size_t>(be32(b), n);
    for (std::size_t at = 16; at + 4 <= box; at += 4) {
      const std::string_view brand = head.substr(at, 4);
      if (brand == "mif1" || brand == "msf1") return Container::heif;
    }
  }
  return Container::none;
}

std::optional<ExifBlock> read_with_exiv2(const std::string& path) {
  try {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    auto image = Exiv2::ImageFactory::open(path, false);
#pragma GCC diagnostic pop
    if (image.get() == nullptr) return std::nullopt;
    image->readMetadata();
    ExifBlock block;
    block.data = image->exifData();
    block.order = image->byteOrder();
    // A file without EXIF reads without error, so the empty tag list is what tells.
    if (block.data.empty()) return std::nullopt;
    return block;
  } catch (...) {
    return std::nullopt;  // damaged data
  }
}

std::optional<std::string> read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

// Reads the whole file because an eXIf chunk may also stand after the image data.
std::optional<ExifBlock> read_png_file(const std::string& path) {
  const auto data = read_whole_file(path);
  if (!data) return std::nullopt;
  const auto chunk = png_exif_chunk(*data);
  if (!chunk) return std::nullopt;
  return decode_tiff_bytes(*chunk);
}

std::optional<ExifBlock> read_heif_file(const std::string& path) {
  const auto tiff = heif_exif_tiff(path);
  if (!tiff) return std::nullopt;
  return decode_tiff_bytes(*tiff);
}

}  // namespace

namespace {

/// The bytes of the first metadata item of the primary image of that type ("Exif", or "mime"
/// with that content type), through libheif.
std::optional<std::string> heif_metadata(const std::string& path, const char* type, std::string_view content_type) {
  const HeifApi& heif = heif_api();
  if (!heif.error.empty()) return std::nullopt;
  heif_context* ctx = heif.context_alloc();
  if (ctx == nullptr) return std::nullopt;
  std::optional<std::string> out;
  heif_image_handle* handle = nullptr;
  // The handle is fetched only once the file has been read, and it is released inside this branch;
  // the context is freed on either outcome.
  if (heif.context_read_from_file(ctx, path.c_str(), nullptr).code == heif_error_Ok &&
      heif.context_get_primary_image_handle(ctx, &handle).code == heif_error_Ok) {
    // A photo has one or two items of a kind; the first sixteen are looked at.
    heif_item_id ids[16] = {};
    const int count = heif.image_handle_get_list_of_metadata_block_IDs(handle, type, ids, 16);
    for (int i = 0; i < count; ++i) {
      const heif_item_id id = ids[i];
      const char* got = heif.image_handle_get_metadata_content_type(handle, id);
      // An empty content_type accepts the first item. Otherwise an item without a content type is
      // passed over.
      if (!content_type.empty() && (got == nullptr || content_type != got)) continue;
      std::string block(heif.image_handle_get_metadata_size(handle, id), '\0');
      if (heif.image_handle_get_metadata(handle, id, block.data()).code == heif_error_Ok) out = std::move(block);
      // Stops at the first matching item even when its bytes could not be read; `out` then stays
      // empty.
      break;
    }
    heif.image_handle_release(handle);
  }
  heif.context_free(ctx);
  return out;
}

}  // namespace

std::optional<std::string> heif_exif_tiff(const std::string& path) {
  auto block = heif_metadata(path, "Exif", "");
  // A four-byte offset to the TIFF header, then the header and its directories.
  if (!block || block->size() < 4) return std::nullopt;
  // The offset counts from the end of its own four bytes. With 00 00 00 06 followed by "Exif" and
  // two NULs, skip is 6 and the TIFF header starts at byte 10.
  const std::uint32_t skip = be32(reinterpret_cast<const unsigned char*>(block->data()));
  // The size check above keeps this subtraction from wrapping. An offset equal to the rest gives
  // an empty string, which decode_tiff_bytes turns away.
  if (skip > block->size() - 4) return std::nullopt;
  return block->substr(4 + skip);
}

std::optional<std::string> heif_xmp_packet(const std::string& path) {
  return heif_metadata(path, "mime", "application/rdf+xml");
}

std::optional<ExifBlock> decode_tiff_bytes(std::string_view bytes) {
  // A TIFF header alone takes eight bytes: byte order, the number 42 and the offset of the first
  // directory.
  if (bytes.size() < 8) return std::nullopt;
  ExifBlock block;
  try {
    block.order = Exiv2::ExifParser::decode(block.data, reinterpret_cast<const Exiv2::byte*>(bytes.data()),
                                            static_cast<std::uint32_t>(bytes.size()));
  } catch (...) {
    return std::nullopt;
  }
  // Bytes without a TIFF header end here. A valid header with no tags still returns a block,
  // unlike in read_with_exiv2.
  if (block.order == Exiv2::invalidByteOrder) return std::nullopt;
  return block;
}


void init_exiv2_once() {
  static std::once_flag once;
  // Both calls change state global to exiv2, so they run once; threads arriving meanwhile wait
  // until they are done.
  std::call_once(once, [] {
    Exiv2::XmpParser::initialize();
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
  });
}

// The lower-case extension without its dot: "/a.b/Photo.JPG" gives "jpg", while "/a.b/photo",
// ".png" and "photo." give an empty string. Only ASCII letters are lowered, whatever the locale.
std::string extension_key(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

std::optional<std::string> png_exif_chunk(std::string_view data) {
  if (data.size() < 8 || std::memcmp(data.data(), png_signature, 8) != 0) return std::nullopt;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t at = 8;
  // Twelve bytes are the smallest chunk: length, type and CRC around no data.
  while (at + 12 <= data.size()) {
    const std::uint32_t length = be32(bytes + at);
    // Written as a subtraction so a huge length can't overflow. In 100 bytes with `at` 8, the most
    // allowed is 80.
    if (length > data.size() - at - 12) return std::nullopt;
    const std::string_view type = data.substr(at + 4, 4);
    // The CRC covers the type and the data.
    const auto crc = static_cast<std::uint32_t>(crc32(0L, bytes + at + 4, length + 4));
    // One damaged chunk ends the search, since its length can't be relied on to find the next.
    if (crc != be32(bytes + at + 8 + length)) return std::nullopt;
    if (type == "eXIf") return std::string(data.substr(at + 8, length));
    if (type == "IEND") return std::nullopt;
    // An IHDR with 13 data bytes moves `at` from 8 to 33.
    at += std::size_t{12} + length;
  }
  return std::nullopt;
}

ExifFind find_exif_by_content(const std::string& path) {
  init_exiv2_once();
  ExifFind out;
  auto read = read_file_head(path, sniff_bytes);
  if (!read) {
    out.open_error = os_error_text(read.error());
    return out;
  }
  const std::string head = std::move(*read);
  switch (container_of(head)) {
    case Container::tiff:
    case Container::jpeg:
    case Container::webp:
      out.block = read_with_exiv2(path);
      break;
    case Container::png:
      out.block = read_png_file(path);
      break;
    case Container::heif:
      // exiv2's own reader misses the Exif item of the files libheif writes.
      out.block = read_heif_file(path);
      break;
    case Container::none:
      break;
  }
  return out;
}

// A .png name skips the content test and goes straight to the PNG reader. There a file of another
// kind fails the signature test and an unreadable one gives no open_error; both return an empty
// block.
ExifFind find_exif(const std::string& path) {
  if (extension_key(path) == "png") {
    init_exiv2_once();
    return ExifFind{read_png_file(path), std::nullopt};
  }
  return find_exif_by_content(path);
}

// The pointer leads into exif.data, so it holds only while that block lives and its tags stay
// unchanged. Null means the tag is absent; a group name unknown to exiv2 makes ExifKey throw.
const Exiv2::Exifdatum* find_tag(const ExifBlock& exif, std::uint16_t tag, const char* group) {
  const auto it = exif.data.findKey(Exiv2::ExifKey(tag, group));
  return it == exif.data.end() ? nullptr : &*it;
}

}  // namespace lumora
