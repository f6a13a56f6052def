// The XMP packet an overwrite carries from the old file to the new one: found in the old file's
// JPEG segment, PNG iTXt chunk or WebP chunk, its TIFF orientation set upright (the page drew the
// new pixels upright), and stored in the new PNG or WebP.
#include <zlib.h>

#include <cctype>
#include <map>
#include <regex>

#include <fmt/format.h>

#include "metadata/metadata_internal.hpp"
#include "metadata/save_internal.hpp"

namespace lumora {

namespace {

constexpr std::string_view png_xmp_keyword{"XML:com.adobe.xmp"};

std::uint32_t le32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
}

}  // namespace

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
  if (rc != Z_STREAM_END) return std::unexpected(std::string("the compressed text is damaged"));
  return out;
}

namespace {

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
  if (!text) return std::unexpected("the XMP chunk: " + text.error());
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

namespace {


std::uint32_t be32(std::string_view s, std::size_t at) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data() + at);
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

/// The whole extended packet of that GUID among a JPEG's segments (its parts by offset); an
/// error when a part is missing.
std::expected<std::string, std::string> extended_packet(const std::vector<JpegSegments::Segment>& segments,
                                                        std::string_view guid) {
  std::map<std::uint32_t, std::string_view> parts;
  std::uint32_t length = 0;
  for (const auto& segment : segments) {
    const std::string& payload = segment.payload;
    if (segment.marker != 0xE1 || !payload.starts_with(xmp_extension_signature) || payload.size() < xmp_extension_signature.size() + 40 ||
        !std::equal(guid.begin(), guid.end(), payload.begin() + static_cast<std::ptrdiff_t>(xmp_extension_signature.size()),
                    [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b)); }))
      continue;
    length = be32(payload, xmp_extension_signature.size() + 32);
    parts[be32(payload, xmp_extension_signature.size() + 36)] = std::string_view(payload).substr(xmp_extension_signature.size() + 40);
  }
  std::string whole;
  for (const auto& [offset, part] : parts) {
    if (offset != whole.size()) break;
    whole.append(part);
  }
  if (whole.empty() || whole.size() != length) return std::unexpected(fmt::format("the extended XMP {} is incomplete", guid));
  return whole;
}

/// The start tag of the packet's rdf:RDF and where its content ends.
struct RdfBody {
  std::size_t start = 0, open_end = 0, close = 0;
};
std::optional<RdfBody> rdf_body(std::string_view packet) {
  RdfBody b;
  b.start = packet.find("<rdf:RDF");
  if (b.start == std::string_view::npos) return std::nullopt;
  b.open_end = packet.find('>', b.start);
  b.close = packet.rfind("</rdf:RDF>");
  if (b.open_end == std::string_view::npos || b.close == std::string_view::npos || b.close < b.open_end) return std::nullopt;
  return b;
}

}  // namespace

std::expected<std::string, std::string> xmp_with_extension(std::string packet, std::string_view jpeg_bytes) {
  static const std::regex names(
      R"re(xmpNote:HasExtendedXMP\s*=\s*["']([0-9A-Fa-f]{32})["']|<xmpNote:HasExtendedXMP>\s*([0-9A-Fa-f]{32})\s*</xmpNote:HasExtendedXMP>)re");
  std::smatch m;
  if (!std::regex_search(packet, m, names)) return packet;
  const std::string guid = m[1].matched ? m[1].str() : m[2].str();
  auto head = parse_jpeg_head(jpeg_bytes);
  if (!head) return std::unexpected(head.error());
  auto extended = extended_packet(head->segments, guid);
  if (!extended) return std::unexpected(extended.error());
  const auto main_body = rdf_body(packet), extended_body = rdf_body(*extended);
  if (!main_body || !extended_body) return std::unexpected(std::string("the extended XMP has no RDF body to join"));
  // The extension's descriptions join the main ones; the namespaces its outer elements declare
  // go on the main rdf:RDF where it and its x:xmpmeta do not bind the prefix already.
  std::string declarations;
  const std::string_view ext(*extended);
  const std::string_view outer = ext.substr(0, extended_body->open_end + 1);
  // What the main packet binds around its descriptions: its x:xmpmeta and rdf:RDF start tags.
  const std::string main_open = packet.substr(0, main_body->open_end);
  // Read by hand: a pattern over a long value recurses once per character.
  for (std::size_t at = outer.find("xmlns:"); at != std::string_view::npos; at = outer.find("xmlns:", at + 1)) {
    if (at == 0 || !std::isspace(static_cast<unsigned char>(outer[at - 1]))) continue;
    std::size_t end = at + 6;
    while (end < outer.size() && (std::isalnum(static_cast<unsigned char>(outer[end])) || std::string_view("_.-").find(outer[end]) != std::string_view::npos)) ++end;
    const std::string name(outer.substr(at, end - at));
    std::size_t v = end;
    while (v < outer.size() && std::isspace(static_cast<unsigned char>(outer[v]))) ++v;
    if (name.size() == 6 || v >= outer.size() || outer[v] != '=') continue;
    ++v;
    while (v < outer.size() && std::isspace(static_cast<unsigned char>(outer[v]))) ++v;
    if (v >= outer.size() || (outer[v] != '"' && outer[v] != '\'')) continue;
    const std::size_t close = outer.find(outer[v], v + 1);
    if (close == std::string_view::npos) break;
    if (main_open.find(name + "=") == std::string::npos && main_open.find(name + " ") == std::string::npos)
      declarations.append(" ").append(outer.substr(at, close + 1 - at));
    at = close;
  }
  const std::string body(ext.substr(extended_body->open_end + 1, extended_body->close - extended_body->open_end - 1));
  packet.insert(main_body->close, body);
  if (packet[main_body->open_end - 1] != '/') packet.insert(main_body->open_end, declarations);
  // The main packet names no extension any more: it holds it. Found again, the offsets moved.
  if (std::regex_search(packet, m, names)) {
    // The blanks before an attribute go with it (a leading \s* in the pattern recurses once per
    // blank of the packet's padding and overflows the stack).
    std::size_t from = static_cast<std::size_t>(m.position(0));
    const std::size_t to = from + static_cast<std::size_t>(m.length(0));
    if (packet[from] != '<')
      while (from > 0 && std::isspace(static_cast<unsigned char>(packet[from - 1]))) --from;
    packet.erase(from, to - from);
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
