// What the saving and canvas files share inside the folder: the output encodings by extension,
// the canvas colour and the argument record's reader.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/command_table.hpp"
#include "metadata/metadata.hpp"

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
/// The data of an uncompressed iTXt chunk holding the packet.
std::string png_xmp_chunk_data(std::string_view packet);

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
