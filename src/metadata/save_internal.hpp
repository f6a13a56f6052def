// What the saving and canvas files share inside the folder: the output encodings by extension,
// the canvas colour and the argument record's reader.
#pragma once

#include <cstdint>
#include <filesystem>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_table.hpp"
#include "metadata/metadata.hpp"
#include "metadata/metadata_internal.hpp"

namespace vips {
class VImage;
}

namespace lumora {

enum class SaveFormat { png, jpeg, webp };

/// The encoding a saved file gets from its lower-cased extension: png, webp, jpg/jpeg or none
/// (JPEG); any other extension is refused with a text naming the ones that are written.
std::expected<SaveFormat, std::string> save_format_for(std::string_view path);

/// PNG (8-bit RGBA, fast compression, adaptive filtering), JPEG (RGB, quality 95) or WebP
/// (quality 95), without metadata. Sides 1..65,535.
std::expected<std::string, std::string> encode_for_save(const vips::VImage& image, SaveFormat format);

/// The contents of the first chunk of that four-character type in WebP bytes; nothing for
/// anything else or a damaged chunk list.
std::optional<std::string> webp_chunk(std::string_view data, std::string_view fourcc);
/// The XMP packet of bytes of JPEG (its XMP APP1 segment), PNG (the iTXt chunk of keyword
/// "XML:com.adobe.xmp", inflated when compressed) or WebP content (the "XMP " chunk); nothing when
/// there is none; an error when the container or the chunk is damaged.
std::expected<std::optional<std::string>, std::string> stored_xmp_packet(std::string_view bytes);
/// The main XMP packet of a JPEG with the extended packet it names (its parts in the JPEG's
/// segments) joined into it, for a container without a segment limit; the packet as it is when
/// it names none; an error when the extension cannot be found whole or joined.
std::expected<std::string, std::string> xmp_with_extension(std::string packet, std::string_view jpeg_bytes);
/// zlib data inflated, or an error text; at most 64 MiB.
std::expected<std::string, std::string> inflated(std::string_view data);
/// The data of an uncompressed iTXt chunk holding the packet.
std::string png_xmp_chunk_data(std::string_view packet);

/// What a save carries into the new file, made fit for its format.
struct SaveMetadata {
  std::vector<JpegSegments::Segment> jpeg_segments;  ///< a JPEG's: EXIF, XMP and IPTC segments
  std::optional<std::string> exif_chunk, xmp_chunk;  ///< a PNG's or WebP's TIFF block and XMP packet
  std::optional<std::string> iptc_chunk;             ///< a PNG's zTXt data of the IPTC
};

/// The metadata for a new file of `format` and size that replaces `replaced`: that of `source`,
/// the photo edited (or of `replaced` when none is named). Its EXIF with Orientation 1, no
/// thumbnail and the new pixel size, its XMP upright, its IPTC. Where the file replaced is the
/// photo itself, a part that cannot be kept is an error (nothing is written); any other save goes
/// on without that part and logs it.
std::expected<SaveMetadata, std::string> metadata_for_save(const std::filesystem::path& replaced,
                                                           const std::optional<std::string>& source, SaveFormat format,
                                                           int width, int height);

/// The current time in Unix milliseconds, 0 before 1970.
std::uint64_t unix_millis_now();

struct Rgba {
  std::uint8_t r = 255, g = 255, b = 255, a = 255;
  bool operator==(const Rgba&) const = default;
};
/// The canvas colour of a bgHex text: trimmed, leading '#'s dropped, six ASCII characters read
/// as three unsigned hexadecimal bytes ("+f" reads 15); anything else is opaque white.
Rgba canvas_background_color(std::string_view bg_hex);

template <>
struct ArgCodec<NewCanvasParams> {
  static Result<NewCanvasParams> read(const Json& v);
};

}  // namespace lumora
