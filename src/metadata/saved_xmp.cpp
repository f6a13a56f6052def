// The XMP packet an overwrite carries from the old file to the new one: found in the old file's
// JPEG segment, PNG iTXt chunk or WebP chunk, its TIFF orientation set upright (the page drew the
// new pixels upright), and stored in the new PNG or WebP.
#include <zlib.h>

#include <regex>

#include "metadata/metadata_internal.hpp"
#include "metadata/save_internal.hpp"

namespace lumora {

namespace {

constexpr std::string_view png_xmp_keyword{"XML:com.adobe.xmp"};

std::uint32_t le32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
}

/// zlib data inflated, or an error text; at most 64 MiB.
std::expected<std::string, std::string> inflated(std::string_view data) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::unexpected(std::string("zlib cannot start"));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  int rc = Z_OK;
  while (rc == Z_OK) {
    if (out.size() >= (std::size_t{64} << 20)) break;
    const std::size_t at = out.size();
    out.resize(at + 65536);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + at);
    z.avail_out = 65536;
    rc = inflate(&z, Z_NO_FLUSH);
    out.resize(at + 65536 - z.avail_out);
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::unexpected(std::string("the XMP chunk's compressed text is damaged"));
  return out;
}

/// The text of an iTXt chunk's data whose keyword is XMP's; nothing for another keyword.
std::expected<std::optional<std::string>, std::string> png_itxt_xmp(std::string_view data) {
  if (!data.starts_with(png_xmp_keyword) || data.size() < png_xmp_keyword.size() + 3 ||
      data[png_xmp_keyword.size()] != '\0')
    return std::nullopt;
  std::size_t at = png_xmp_keyword.size() + 1;
  const bool compressed = data[at] != '\0';
  at += 2;  // the compression flag and method
  for (int field = 0; field < 2; ++field) {  // the language tag and the translated keyword
    const auto end = data.find('\0', at);
    if (end == std::string_view::npos) return std::unexpected(std::string("the XMP chunk is truncated"));
    at = end + 1;
  }
  if (!compressed) return std::string(data.substr(at));
  auto text = inflated(data.substr(at));
  if (!text) return std::unexpected(text.error());
  return std::move(*text);
}

std::expected<std::optional<std::string>, std::string> png_xmp(std::string_view bytes) {
  auto png = parse_png_chunks(bytes);
  if (!png) return std::unexpected(png.error());
  for (const auto& chunk : png->chunks) {
    if (chunk.type != "iTXt") continue;
    auto text = png_itxt_xmp(chunk.data);
    if (!text || *text) return text;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> webp_chunk(std::string_view data, std::string_view fourcc) {
  if (data.size() < 12 || data.substr(0, 4) != "RIFF" || data.substr(8, 4) != "WEBP") return std::nullopt;
  std::size_t at = 12;
  while (at + 8 <= data.size()) {
    const std::uint32_t size = le32(data.data() + at + 4);
    if (size > data.size() - at - 8) return std::nullopt;
    if (data.substr(at, 4) == fourcc) return std::string(data.substr(at + 8, size));
    at += 8 + size + (size & 1);
  }
  return std::nullopt;
}

std::expected<std::optional<std::string>, std::string> stored_xmp_packet(std::string_view bytes) {
  if (bytes.starts_with("\xFF\xD8")) {
    auto jpeg = parse_jpeg_head(bytes);
    if (!jpeg) return std::unexpected(jpeg.error());
    for (const auto& segment : jpeg->segments)
      if (is_xmp_app1(segment)) return segment.payload.substr(xmp_app1_signature().size());
    return std::nullopt;
  }
  if (bytes.starts_with("\x89PNG\r\n\x1A\n")) return png_xmp(bytes);
  return webp_chunk(bytes, "XMP ");
}

std::string xmp_with_upright_orientation(std::string packet) {
  if (packet.find("Orientation") == std::string::npos) return packet;
  // Every prefix the packet binds to the TIFF namespace; "tiff" nearly always.
  static const std::regex binding(R"re(xmlns:([A-Za-z_][A-Za-z0-9_.-]*)\s*=\s*["']http://ns\.adobe\.com/tiff/1\.0/["'])re");
  std::vector<std::string> prefixes;
  for (auto it = std::sregex_iterator(packet.begin(), packet.end(), binding); it != std::sregex_iterator(); ++it)
    prefixes.push_back((*it)[1].str());
  for (const std::string& prefix : prefixes) {
    std::string quoted;
    for (const char c : prefix) {
      if (c == '.') quoted += '\\';
      quoted += c;
    }
    const std::regex attribute("(\\b" + quoted + ":Orientation\\s*=\\s*)([\"'])\\s*[0-9]+\\s*\\2");
    packet = std::regex_replace(packet, attribute, "$1$021$2");
    const std::regex element("(<" + quoted + ":Orientation(\\s[^>]*)?>)\\s*[0-9]+\\s*(</" + quoted + ":Orientation>)");
    packet = std::regex_replace(packet, element, "$011$3");
  }
  return packet;
}

std::string png_xmp_chunk_data(std::string_view packet) {
  std::string data(png_xmp_keyword);
  data.append(std::string_view("\0\0\0\0\0", 5));  // keyword end, not compressed, method, no language, no translation
  data.append(packet);
  return data;
}

}  // namespace lumora
