// The blank canvas's parameters: the argument record's reader and the colour of a bgHex text,
// apart from the image making so that they can be read and tested on their own.
#include <fmt/format.h>

#include "core/path_keys.hpp"
#include "metadata/save_internal.hpp"

namespace lumora {

namespace {

// Turns the arguments of a canvas request into checked values, a NewCanvasParams record and an
// opaque colour. The two halves treat bad input differently: the record reader stops at the first
// fault and returns its text, while the colour parser has no error path and falls back to white.
// The background therefore passes through the reader as plain text and is only interpreted when
// create_new_canvas_image asks for its colour.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// One byte from two characters as the standard unsigned parse reads them: two hexadecimal
/// digits, or '+' and one digit.
std::optional<std::uint8_t> hex_byte(char a, char b) {
  // The sign takes the place of the high digit, so "+f" gives 15. A '+' in second place fails,
  // because hex_digit returns -1 for it.
  if (a == '+') {
    const int v = hex_digit(b);
    return v < 0 ? std::nullopt : std::optional<std::uint8_t>(static_cast<std::uint8_t>(v));
  }
  const int hi = hex_digit(a), lo = hex_digit(b);
  if (hi < 0 || lo < 0) return std::nullopt;
  // Two digits reach at most 15 * 16 + 15 = 255, so the cast loses nothing.
  return static_cast<std::uint8_t>(hi * 16 + lo);
}

}  // namespace

// After trimming, any number of leading '#' is dropped, and exactly six characters must remain:
// "##1e90ff" gives 30, 144, 255. Short forms such as "#fff", empty text and bad digits all give
// white, and alpha is 255 in every case.
Rgba canvas_background_color(std::string_view bg_hex) {
  std::string_view text = trim_unicode_whitespace(bg_hex);
  while (!text.empty() && text.front() == '#') text.remove_prefix(1);
  const Rgba white{255, 255, 255, 255};
  // The size counts bytes, so two three-byte characters also get past this test and are turned
  // away by the loop below.
  if (text.size() != 6) return white;
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return white;
  const auto r = hex_byte(text[0], text[1]), g = hex_byte(text[2], text[3]), b = hex_byte(text[4], text[5]);
  if (!r || !g || !b) return white;
  return {*r, *g, *b, 255};
}

// ---------------------------------------------------------------------------------------------
// The argument record

Result<NewCanvasParams> ArgCodec<NewCanvasParams>::read(const Json& v) {
  constexpr std::string_view record = "struct NewCanvasParams";
  auto read_u32 = [](const Json& value) { return ArgCodec<std::uint32_t>::read(value); };
  auto read_text = [](const Json& value) { return ArgCodec<std::string>::read(value); };
  // The array form is positional: width, height, bgHex, format, with no element left out or added.
  if (v.is_array()) {
    if (v.size() != 4)
      return std::unexpected(fmt::format("invalid length {}, expected {} with 4 elements", v.size(), record));
    auto width = read_u32(v[0]);
    if (!width) return std::unexpected(width.error());
    auto height = read_u32(v[1]);
    if (!height) return std::unexpected(height.error());
    auto bg = read_text(v[2]);
    if (!bg) return std::unexpected(bg.error());
    auto format = read_text(v[3]);
    if (!format) return std::unexpected(format.error());
    return NewCanvasParams{*width, *height, std::move(*bg), std::move(*format)};
  }
  if (!v.is_object()) return std::unexpected(json_type_mismatch(v, record));
  // Presence of all four keys is checked before any value is read, so a missing format is reported
  // ahead of a width of the wrong type. Other keys are ignored.
  for (const char* key : {"width", "height", "bgHex", "format"})
    if (!v.contains(key)) return std::unexpected(fmt::format("missing field `{}`", key));
  // No canvas size limit is applied here; create_new_canvas_image later clamps each side to
  // 1..20000.
  auto width = read_u32(v["width"]);
  if (!width) return std::unexpected(width.error());
  auto height = read_u32(v["height"]);
  if (!height) return std::unexpected(height.error());
  auto bg = read_text(v["bgHex"]);
  if (!bg) return std::unexpected(bg.error());
  auto format = read_text(v["format"]);
  if (!format) return std::unexpected(format.error());
  return NewCanvasParams{*width, *height, std::move(*bg), std::move(*format)};
}

}  // namespace lumora
