// Taking the GPS position out of an XMP packet without parsing it into a data model: the packet
// is walked as XML text with its namespace declarations in scope, and only the properties of a
// position (exif:GPS…, exifEX:GPS…, Nikon's ast:GPS…, a drone's drone-dji:Gps…, Latitude and
// Longitude; attributes and elements alike) are cut out; every other byte stays as it was. A packet
// that repeats a property, or uses a form an XMP toolkit refuses, is still XML, and the position
// goes just the same. A packet in UTF-16 or UTF-32 is walked as UTF-8 and written back in its own
// encoding.
#include <glib.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "metadata/metadata_internal.hpp"

namespace lumora {

namespace {

/// The namespaces of a position's properties, without their final '/': a packet that leaves it out
/// is read as if it were there (exiftool mends such a URI, with a minor warning).
constexpr std::string_view exif_namespace = "http://ns.adobe.com/exif/1.0";
constexpr std::string_view exif_ex_namespace = "http://cipa.jp/exif/1.0";
constexpr std::string_view nikon_namespace = "http://ns.nikon.com/asteroid/1.0";
constexpr std::string_view drone_namespace = "http://www.dji.com/drone-dji/1.0";
/// An extended packet's part: its signature, the packet's GUID (32 hexadecimal digits, its MD5), its
/// full length and the part's offset (big-endian), then the part.
constexpr std::size_t extension_head = xmp_extension_signature.size() + 32 + 8;
/// The most of an extended packet one segment holds (a payload is at most 65,533 bytes).
constexpr std::size_t max_extension_part = 65533 - extension_head;

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' ||
         c == ':' || static_cast<unsigned char>(c) >= 0x80;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

enum class PositionNamespace { none, exif, drone };

/// Which of the namespaces of a position's properties `uri` is: EXIF's two and Nikon's name them
/// as EXIF does, a drone's in its own way.
PositionNamespace position_namespace(std::string_view uri) {
  if (uri.ends_with('/')) uri.remove_suffix(1);
  if (uri == exif_namespace || uri == exif_ex_namespace || uri == nikon_namespace) return PositionNamespace::exif;
  if (uri == drone_namespace) return PositionNamespace::drone;
  return PositionNamespace::none;
}

/// True for the local name of a position's property in the namespace `uri`: GPS… in EXIF's two and
/// Nikon's; Gps…, Latitude and Longitude (any case, as exiftool reads them) in a drone's. A drone's
/// altitudes stay: alone they are no place.
bool is_position(std::string_view uri, std::string_view local) {
  switch (position_namespace(uri)) {
    case PositionNamespace::exif:
      return local.starts_with("GPS");
    case PositionNamespace::drone:
      return (local.size() >= 3 && equals_ignoring_case(local.substr(0, 3), "gps")) || equals_ignoring_case(local, "latitude") ||
             equals_ignoring_case(local, "longitude");
    case PositionNamespace::none:
      break;
  }
  return false;
}

/// A cut: bytes [begin, end) of the packet go.
struct Cut {
  std::size_t begin, end;
};

/// One attribute of a start tag: its name, its value and where a cut of it starts (the blanks
/// before it go too) and ends.
struct Attribute {
  std::string_view name, value;
  std::size_t cut_from, end;
};

class GpsScanner {
 public:
  explicit GpsScanner(std::string_view packet) : p_(packet) {}

  /// Walks the packet up to its trailer (what follows "<?xpacket end" is not XML of the packet);
  /// false when the text is no XML this walk can follow.
  bool scan() {
    std::size_t at = 0;
    while (true) {
      const std::size_t lt = p_.find('<', at);
      if (lt == std::string_view::npos) return open_.empty();
      if (p_.compare(lt, 4, "<!--") == 0) {
        if (!skip_past(lt, "-->", at)) return false;
      } else if (p_.compare(lt, 9, "<![CDATA[") == 0) {
        if (!skip_past(lt, "]]>", at)) return false;
      } else if (p_.compare(lt, 2, "<?") == 0) {
        if (!skip_past(lt, "?>", at)) return false;
        if (p_.compare(lt, 13, "<?xpacket end") == 0) return open_.empty();
      } else if (p_.compare(lt, 2, "<!") == 0) {
        if (!skip_past(lt, ">", at)) return false;
      } else if (p_.compare(lt, 2, "</") == 0) {
        if (!end_tag(lt, at)) return false;
      } else if (!start_tag(lt, at)) {
        return false;
      }
    }
  }

  const std::vector<Cut>& cuts() const { return cuts_; }

 private:
  struct Open {
    std::string_view name;
    std::size_t begin;         ///< where its start tag stands
    std::size_t decls_before;  ///< the declarations in scope before its start tag
  };

  /// The namespace a prefix stands for where the walk is ("" the default namespace of elements).
  std::string_view resolve(std::string_view prefix) const {
    for (auto it = decls_.rbegin(); it != decls_.rend(); ++it) {
      if (it->first == prefix) return it->second;
    }
    return {};
  }

  /// True for the qualified name of a position's property; an attribute without a prefix is in no
  /// namespace.
  bool is_gps(std::string_view qualified, bool attribute) const {
    const auto colon = qualified.find(':');
    if (colon == std::string_view::npos) return !attribute && is_position(resolve(""), qualified);
    return is_position(resolve(qualified.substr(0, colon)), qualified.substr(colon + 1));
  }

  bool skip_past(std::size_t from, std::string_view close, std::size_t& at) const {
    const std::size_t found = p_.find(close, from);
    if (found == std::string_view::npos) return false;
    at = found + close.size();
    return true;
  }

  /// The blanks before `at` go with what is cut there, so no empty line is left.
  std::size_t with_leading_blanks(std::size_t at) const {
    while (at > 0 && is_blank(p_[at - 1])) --at;
    return at;
  }

  bool end_tag(std::size_t lt, std::size_t& at) {
    const std::size_t gt = p_.find('>', lt);
    if (gt == std::string_view::npos) return false;
    std::string_view name = p_.substr(lt + 2, gt - lt - 2);
    while (!name.empty() && is_blank(name.back())) name.remove_suffix(1);
    // Every end tag closes the element last opened, or this is no XML.
    if (open_.empty() || open_.back().name != name) return false;
    at = gt + 1;
    decls_.resize(open_.back().decls_before);
    if (cut_level_ == open_.size()) {
      cuts_.push_back({with_leading_blanks(open_.back().begin), at});
      cut_level_ = 0;
    }
    open_.pop_back();
    return true;
  }

  bool start_tag(std::size_t lt, std::size_t& at) {
    std::size_t name_end = lt + 1;
    while (name_end < p_.size() && is_name_char(p_[name_end])) ++name_end;
    if (name_end == lt + 1) return false;
    const std::string_view name = p_.substr(lt + 1, name_end - lt - 1);
    std::vector<Attribute> attributes;
    bool empty = false;
    if (!read_attributes(name_end, attributes, at, empty)) return false;
    const std::size_t decls_before = decls_.size();
    for (const auto& a : attributes) {
      if (a.name == "xmlns") decls_.emplace_back("", a.value);
      if (a.name.starts_with("xmlns:")) decls_.emplace_back(a.name.substr(6), a.value);
    }
    if (cut_level_ == 0) {
      if (is_gps(name, false)) {
        // The element goes whole, its own attributes with it.
        if (empty) cuts_.push_back({with_leading_blanks(lt), at});
        else cut_level_ = open_.size() + 1;
      } else {
        for (const auto& a : attributes) {
          if (!a.name.starts_with("xmlns") && is_gps(a.name, true)) cuts_.push_back({a.cut_from, a.end});
        }
      }
    }
    if (empty) {
      decls_.resize(decls_before);
    } else {
      open_.push_back({name, lt, decls_before});
    }
    return true;
  }

  /// A start tag's attributes from `at` to past its '>' (or "/>", then `empty`).
  bool read_attributes(std::size_t at, std::vector<Attribute>& out, std::size_t& end, bool& empty) const {
    while (true) {
      const std::size_t blank = at;
      while (at < p_.size() && is_blank(p_[at])) ++at;
      if (at >= p_.size()) return false;
      if (p_[at] == '>') {
        end = at + 1;
        return true;
      }
      if (p_.compare(at, 2, "/>") == 0) {
        end = at + 2;
        empty = true;
        return true;
      }
      if (at == blank) return false;  // attributes are set apart by blanks
      const std::size_t name_at = at;
      while (at < p_.size() && is_name_char(p_[at])) ++at;
      if (at == name_at) return false;
      const std::string_view name = p_.substr(name_at, at - name_at);
      while (at < p_.size() && is_blank(p_[at])) ++at;
      if (at >= p_.size() || p_[at] != '=') return false;
      ++at;
      while (at < p_.size() && is_blank(p_[at])) ++at;
      if (at >= p_.size() || (p_[at] != '"' && p_[at] != '\'')) return false;
      const std::size_t close = p_.find(p_[at], at + 1);
      if (close == std::string_view::npos) return false;
      out.push_back({name, p_.substr(at + 1, close - at - 1), blank, close + 1});
      at = close + 1;
    }
  }

  std::string_view p_;
  std::vector<Cut> cuts_;
  std::vector<Open> open_;                                             ///< the elements open here
  std::vector<std::pair<std::string_view, std::string_view>> decls_;  ///< prefix to namespace, in scope
  std::size_t cut_level_ = 0;  ///< the depth of the GPS element being cut, 0 for none
};

/// Whether the qualified name at [at, end) is used as an element's name or an attribute's, not
/// merely written in a value, a text or a comment: "<" or "</" before it, or a blank before it and
/// "=" after it (blanks between).
bool used_as_name(std::string_view packet, std::size_t at, std::size_t end) {
  if (at >= 1 && packet[at - 1] == '<') return true;
  if (at >= 2 && packet.compare(at - 2, 2, "</") == 0) return true;
  if (at == 0 || !is_blank(packet[at - 1])) return false;
  while (end < packet.size() && is_blank(packet[end])) ++end;
  return end < packet.size() && packet[end] == '=';
}

/// Whether a packet the walk cannot follow names a position's property anyway: a prefix bound
/// to one of the position's namespaces anywhere, and a position's property under that prefix used
/// as an element's or attribute's name somewhere (under the default namespace, an element's).
bool names_gps(std::string_view packet) {
  for (std::size_t at = packet.find("xmlns"); at != std::string_view::npos; at = packet.find("xmlns", at + 1)) {
    std::size_t end = at + 5;
    std::string_view prefix;
    if (end < packet.size() && packet[end] == ':') {
      const std::size_t from = ++end;
      while (end < packet.size() && is_name_char(packet[end]) && packet[end] != ':') ++end;
      prefix = packet.substr(from, end - from);
    }
    std::size_t v = end;
    while (v < packet.size() && (is_blank(packet[v]) || packet[v] == '=')) ++v;
    if (v >= packet.size() || (packet[v] != '"' && packet[v] != '\'')) continue;
    const std::size_t close = packet.find(packet[v], v + 1);
    if (close == std::string_view::npos) continue;
    const std::string_view uri = packet.substr(v + 1, close - v - 1);
    if (position_namespace(uri) == PositionNamespace::none) continue;
    const std::string head = prefix.empty() ? "<" : std::string(prefix) + ":";
    for (std::size_t n = packet.find(head); n != std::string_view::npos; n = packet.find(head, n + 1)) {
      std::size_t local = n + head.size();
      if (prefix.empty() && local < packet.size() && packet[local] == '/') ++local;  // an end tag
      std::size_t local_end = local;
      while (local_end < packet.size() && is_name_char(packet[local_end]) && packet[local_end] != ':') ++local_end;
      if (!is_position(uri, packet.substr(local, local_end - local))) continue;
      // Without a prefix, only an element's name is in the default namespace ("<GPS…:" has one).
      if (prefix.empty() ? local_end >= packet.size() || packet[local_end] != ':' : used_as_name(packet, n, local_end))
        return true;
    }
  }
  return false;
}

/// The packet's text without its position's properties, for a packet in UTF-8 (or any encoding
/// whose markup is ASCII).
std::expected<std::optional<std::string>, std::string> text_without_gps(std::string_view packet) {
  GpsScanner scanner(packet);
  if (!scanner.scan()) {
    if (names_gps(packet)) return std::unexpected(std::string("the XMP packet is no well-formed XML and names GPS properties"));
    return std::nullopt;
  }
  if (scanner.cuts().empty()) return std::nullopt;
  std::string out;
  out.reserve(packet.size());
  std::size_t at = 0;
  for (const Cut& cut : scanner.cuts()) {
    if (cut.begin < at) return std::unexpected(std::string("the XMP packet's GPS properties overlap"));
    out.append(packet.substr(at, cut.begin - at));
    at = cut.end;
  }
  out.append(packet.substr(at));
  return out;
}

/// The encoding of a packet whose markup is no ASCII, by its first four bytes as XML tells them
/// apart (a byte-order mark, or the NULs around its first characters); nothing for the others.
const char* wide_encoding(std::string_view packet) {
  if (packet.size() < 4) return nullptr;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(packet[i]); };
  const bool z0 = b(0) == 0, z1 = b(1) == 0, z2 = b(2) == 0, z3 = b(3) == 0;
  if (z0 && z1 && b(2) == 0xFE && b(3) == 0xFF) return "UTF-32BE";
  if (b(0) == 0xFF && b(1) == 0xFE && z2 && z3) return "UTF-32LE";
  if (b(0) == 0xFE && b(1) == 0xFF) return "UTF-16BE";
  if (b(0) == 0xFF && b(1) == 0xFE) return "UTF-16LE";
  if (z0 && z1 && z2 && !z3) return "UTF-32BE";
  if (!z0 && z1 && z2 && z3) return "UTF-32LE";
  if (z0 && !z1 && z2 && !z3) return "UTF-16BE";
  if (!z0 && z1 && !z2 && z3) return "UTF-16LE";
  return nullptr;
}

/// `text` from one encoding to another, whole; nothing when a character of it has no place in
/// either (a lone surrogate, a byte left over).
std::optional<std::string> converted(std::string_view text, const char* to, const char* from) {
  gsize written = 0;
  gchar* out = g_convert(text.data(), static_cast<gssize>(text.size()), to, from, nullptr, &written, nullptr);
  if (out == nullptr) return std::nullopt;
  std::string result(out, written);
  g_free(out);
  return result;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> xmp_without_gps(std::string_view packet) {
  const char* encoding = wide_encoding(packet);
  if (encoding == nullptr) return text_without_gps(packet);
  // Its byte-order mark, if any, is a character of the text and comes back with it.
  const auto text = converted(packet, "UTF-8", encoding);
  if (!text) return std::unexpected(std::string("the XMP packet is no UTF-16 or UTF-32 text that can be read for GPS properties"));
  auto cut = text_without_gps(*text);
  if (!cut || !*cut) return cut;
  auto back = converted(**cut, encoding, "UTF-8");
  if (!back) return std::unexpected(std::string("the XMP packet cannot be written back in its UTF-16 or UTF-32"));
  return std::optional<std::string>(std::move(*back));
}

namespace {

std::uint32_t be32_at(std::string_view bytes, std::size_t at) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

std::string be32_bytes(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

/// The GUID of an extended packet: its MD5 in upper-case hexadecimal digits.
std::string extension_guid(std::string_view packet) {
  gchar* hex = g_compute_checksum_for_data(G_CHECKSUM_MD5, reinterpret_cast<const guchar*>(packet.data()), packet.size());
  std::string out(hex);
  g_free(hex);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

/// The position leaves the extended packets (the parts of a packet too large for one segment):
/// each whole packet is cut, split again under its new GUID, and the main packets that name the
/// old one name the new one. A packet that cannot be read and names GPS goes whole.
void drop_extended_xmp_gps(std::vector<JpegSegments::Segment>& segments) {
  struct Extended {
    std::uint32_t length = 0;
    std::map<std::uint32_t, std::string_view> parts;  ///< by offset
    std::size_t first = 0;                             ///< the index of its first segment
  };
  std::map<std::string, Extended> packets;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string& payload = segments[i].payload;
    if (segments[i].marker != 0xE1 || !payload.starts_with(xmp_extension_signature) || payload.size() < extension_head) continue;
    const std::string guid = payload.substr(xmp_extension_signature.size(), 32);
    auto [it, fresh] = packets.try_emplace(guid);
    if (fresh) it->second.first = i;
    it->second.length = be32_at(payload, xmp_extension_signature.size() + 32);
    it->second.parts[be32_at(payload, xmp_extension_signature.size() + 36)] = std::string_view(payload).substr(extension_head);
  }
  std::map<std::string, std::optional<std::vector<JpegSegments::Segment>>> replaced;  ///< none: dropped
  for (const auto& [guid, packet] : packets) {
    std::string whole;
    for (const auto& [offset, part] : packet.parts) {
      if (offset != whole.size()) break;  // a part missing: no reader can read it either
      whole.append(part);
    }
    auto cut = xmp_without_gps(whole);
    if (cut && !*cut) continue;
    if (!cut) {
      replaced[guid] = std::nullopt;
      continue;
    }
    const std::string& now = **cut;
    const std::string new_guid = extension_guid(now);
    std::vector<JpegSegments::Segment> parts;
    for (std::size_t at = 0; at < now.size() || at == 0; at += max_extension_part) {
      parts.push_back({0xE1, std::string(xmp_extension_signature) + new_guid + be32_bytes(static_cast<std::uint32_t>(now.size())) +
                                 be32_bytes(static_cast<std::uint32_t>(at)) + now.substr(at, max_extension_part)});
      if (now.empty()) break;
    }
    replaced[guid] = std::move(parts);
    for (auto& segment : segments) {
      if (!is_xmp_app1(segment)) continue;
      for (std::size_t n = segment.payload.find(guid); n != std::string::npos; n = segment.payload.find(guid, n + 32))
        segment.payload.replace(n, 32, new_guid);
    }
  }
  if (replaced.empty()) return;
  std::vector<JpegSegments::Segment> out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string& payload = segments[i].payload;
    const bool extension =
        segments[i].marker == 0xE1 && payload.starts_with(xmp_extension_signature) && payload.size() >= extension_head;
    const auto it = extension ? replaced.find(payload.substr(xmp_extension_signature.size(), 32)) : replaced.end();
    if (it == replaced.end()) {
      out.push_back(std::move(segments[i]));
      continue;
    }
    // The new parts stand where the packet's first part stood.
    if (it->second && packets.at(it->first).first == i) {
      for (auto& part : *it->second) out.push_back(std::move(part));
    }
  }
  segments = std::move(out);
}

}  // namespace

void drop_xmp_gps(std::vector<JpegSegments::Segment>& segments) {
  std::erase_if(segments, [](JpegSegments::Segment& segment) {
    if (!is_xmp_app1(segment)) return false;
    const std::size_t signature = xmp_app1_signature().size();
    auto cut = xmp_without_gps(std::string_view(segment.payload).substr(signature));
    if (!cut) return true;
    if (*cut) segment.payload = std::string(xmp_app1_signature()) + **cut;
    return false;
  });
  drop_extended_xmp_gps(segments);
}

}  // namespace lumora
