// The JPEG and PNG segment editor: cuts a file into its marker segments or chunks and puts the
// kept ones back together byte for byte.
#include <zlib.h>

#include <cstring>

#include "metadata/metadata_internal.hpp"

namespace lumora {

namespace {

constexpr std::string_view signature_error = "the file signature didn't match the expected signature";
constexpr std::string_view truncated_error = "a truncated chunk was read";
constexpr std::string_view crc_error = "the chunk CRC didn't match the expected calculated CRC";
constexpr unsigned char png_signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
// The explicit length is needed because the literal holds NUL bytes: built from a plain char
// pointer, the view would stop after "Exif" and lose the two zeros.
constexpr std::string_view exif_signature{"Exif\0\0", 6};
// 28 characters plus the closing NUL, which belongs to the signature.
constexpr std::string_view xmp_signature{"http://ns.adobe.com/xap/1.0/\0", 29};

// Each byte is widened before its shift: as a plain int, a first byte of 0x80 or more shifted by
// 24 would reach the sign bit.
std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void put_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

}  // namespace

// The rest starts at the scan marker itself, not after it, so serialise_jpeg can append it
// straight behind the segments.
std::expected<JpegSegments, std::string> parse_jpeg_segments(std::string_view data) {
  auto head = parse_jpeg_head(data);
  if (!head) return std::unexpected(head.error());
  return JpegSegments{std::move(head->segments), std::string(data.substr(head->scan_at))};
}

// Walks the segments from just after the two-byte start marker and stops at the start of scan,
// whose offset goes into scan_at. Compressed image data is never looked at, and reaching the end
// of the data first is an error.
std::expected<JpegHead, std::string> parse_jpeg_head(std::string_view data) {
  const auto* b = reinterpret_cast<const unsigned char*>(data.data());
  if (data.size() < 2) return std::unexpected(std::string(truncated_error));
  if (b[0] != 0xFF || b[1] != 0xD8) return std::unexpected(std::string(signature_error));
  JpegHead out;
  std::size_t at = 2;
  while (true) {
    if (at + 2 > data.size()) return std::unexpected(std::string(truncated_error));
    if (b[at] != 0xFF) return std::unexpected(std::string("the JPEG has no marker where a segment should begin"));
    const std::uint8_t marker = b[at + 1];
    if (marker == 0xDA) {
      out.scan_at = at;
      return out;
    }
    // The end of the image, or data that ends, before any start of scan.
    if (marker == 0xD9) return std::unexpected(std::string(truncated_error));
    // These markers carry no length field, so the two bytes after them can't be read as one. A
    // fill byte 0xFF before a marker is refused here too.
    if (marker == 0xFF || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      return std::unexpected(std::string("the JPEG has a marker without segment before its scan"));
    }
    if (at + 4 > data.size()) return std::unexpected(std::string(truncated_error));
    // The length counts its own two bytes but not the marker: 00 10 means 16, so 14 bytes of
    // payload, and the next marker lies 18 bytes on.
    const std::size_t length = (std::size_t{b[at + 2]} << 8) | b[at + 3];
    if (length < 2 || at + 2 + length > data.size()) return std::unexpected(std::string(truncated_error));
    out.segments.push_back({marker, std::string(data.substr(at + 4, length - 2))});
    at += 2 + length;
  }
}

std::string serialise_jpeg(const JpegSegments& jpeg) {
  std::string out = serialise_jpeg_head(jpeg.segments);
  out += jpeg.scan_and_rest;
  return out;
}

std::string serialise_jpeg_head(const std::vector<JpegSegments::Segment>& segments) {
  std::string out = "\xFF\xD8";
  for (const auto& s : segments) {
    // Adds back the two length bytes that parsing took off. The field is 16 bits wide, so a
    // payload may have at most 65533 bytes.
    const std::size_t length = s.payload.size() + 2;
    out.push_back('\xFF');
    out.push_back(static_cast<char>(s.marker));
    out.push_back(static_cast<char>((length >> 8) & 0xFF));
    out.push_back(static_cast<char>(length & 0xFF));
    out += s.payload;
  }
  return out;
}

std::expected<PngChunks, std::string> parse_png_chunks(std::string_view data) {
  if (data.size() < 8) return std::unexpected(std::string(truncated_error));
  if (std::memcmp(data.data(), png_signature, 8) != 0) return std::unexpected(std::string(signature_error));
  const auto* b = reinterpret_cast<const unsigned char*>(data.data());
  PngChunks out;
  std::size_t at = 8;
  while (true) {
    // 12 bytes are the length, type and CRC of an empty chunk. Having them also keeps the
    // subtraction in the next length check from wrapping below zero.
    if (at + 12 > data.size()) return std::unexpected(std::string(truncated_error));
    const std::uint32_t length = be32(b + at);
    if (length > data.size() - at - 12) return std::unexpected(std::string(truncated_error));
    PngChunks::Chunk chunk{std::string(data.substr(at + 4, 4)), std::string(data.substr(at + 8, length)),
                           be32(b + at + 8 + length)};
    // The CRC covers the type and the data but not the length field, hence the start at the type
    // and the four extra bytes.
    if (static_cast<std::uint32_t>(crc32(0L, b + at + 4, length + 4)) != chunk.crc)
      return std::unexpected(std::string(crc_error));
    at += std::size_t{12} + length;
    // Read before the move below empties the chunk.
    const bool end = chunk.type == "IEND";
    out.chunks.push_back(std::move(chunk));
    if (end) break;
  }
  // Bytes after IEND are kept so that they can be written back.
  out.trailing.assign(data.substr(at));
  return out;
}

// Lengths are worked out from the data, but each CRC is written as stored: whoever changes a
// chunk's type or data must also set its crc.
std::string serialise_png(const PngChunks& png) {
  std::string out(reinterpret_cast<const char*>(png_signature), 8);
  for (const auto& c : png.chunks) {
    put_be32(out, static_cast<std::uint32_t>(c.data.size()));
    out += c.type;
    out += c.data;
    put_be32(out, c.crc);
  }
  out += png.trailing;
  return out;
}

// Exif and XMP share the APP1 marker 0xE1, so only the payload's opening bytes tell them apart.
bool is_exif_app1(const JpegSegments::Segment& segment) {
  return segment.marker == 0xE1 && segment.payload.size() >= 6 && segment.payload.compare(0, 6, exif_signature) == 0;
}

bool is_xmp_app1(const JpegSegments::Segment& segment) {
  return segment.marker == 0xE1 && segment.payload.size() >= xmp_signature.size() &&
         segment.payload.compare(0, xmp_signature.size(), xmp_signature) == 0;
}

// Includes the closing NUL, so stored_xmp_packet can cut this many bytes off a payload and be left
// with the packet alone.
std::string_view xmp_app1_signature() { return xmp_signature; }

}  // namespace lumora
