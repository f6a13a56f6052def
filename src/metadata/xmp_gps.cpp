// Taking the GPS position out of an XMP packet without parsing it into a data model: the packet
// is walked as XML text, and only the exif:GPS… properties (attributes and elements) are cut
// out; every other byte stays as it was. A packet that repeats a property, or uses a form an XMP
// toolkit refuses, is still well-formed XML, and the position goes just the same.
#include <cstring>

#include "metadata/metadata_internal.hpp"

namespace lumora {

namespace {

constexpr std::string_view exif_namespace = "http://ns.adobe.com/exif/1.0/";

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' ||
         c == ':' || static_cast<unsigned char>(c) >= 0x80;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

/// The prefixes the packet binds to the EXIF namespace anywhere ("exif" nearly always).
std::vector<std::string> exif_prefixes(std::string_view packet) {
  std::vector<std::string> out;
  for (std::size_t at = packet.find("xmlns:"); at != std::string_view::npos; at = packet.find("xmlns:", at + 1)) {
    std::size_t end = at + 6;
    while (end < packet.size() && is_name_char(packet[end]) && packet[end] != ':') ++end;
    const std::string_view prefix = packet.substr(at + 6, end - at - 6);
    std::size_t v = end;
    while (v < packet.size() && is_blank(packet[v])) ++v;
    if (v >= packet.size() || packet[v] != '=') continue;
    ++v;
    while (v < packet.size() && is_blank(packet[v])) ++v;
    if (v >= packet.size() || (packet[v] != '"' && packet[v] != '\'')) continue;
    const char quote = packet[v];
    const std::size_t close = packet.find(quote, v + 1);
    if (close == std::string_view::npos) continue;
    if (packet.substr(v + 1, close - v - 1) == exif_namespace && !prefix.empty()) out.emplace_back(prefix);
  }
  return out;
}

/// A cut: bytes [begin, end) of the packet go.
struct Cut {
  std::size_t begin, end;
};

class GpsScanner {
 public:
  GpsScanner(std::string_view packet, std::vector<std::string> prefixes) : p_(packet), prefixes_(std::move(prefixes)) {}

  /// The cuts in ascending order, or false when the text is no XML this walk can follow.
  bool scan() {
    std::size_t at = 0;
    // The start of the GPS element being cut and the depth of elements inside it.
    constexpr std::size_t none = std::string_view::npos;
    std::size_t cutting = none;
    int depth = 0;
    while (true) {
      const std::size_t lt = p_.find('<', at);
      if (lt == std::string_view::npos) return open_.empty();
      if (p_.compare(lt, 4, "<!--") == 0) {
        if (!skip_past(lt, "-->", at)) return false;
      } else if (p_.compare(lt, 9, "<![CDATA[") == 0) {
        if (!skip_past(lt, "]]>", at)) return false;
      } else if (p_.compare(lt, 2, "<?") == 0) {
        if (!skip_past(lt, "?>", at)) return false;
      } else if (p_.compare(lt, 2, "<!") == 0) {
        if (!skip_past(lt, ">", at)) return false;
      } else if (p_.compare(lt, 2, "</") == 0) {
        const std::size_t gt = p_.find('>', lt);
        if (gt == std::string_view::npos) return false;
        std::string_view name = p_.substr(lt + 2, gt - lt - 2);
        while (!name.empty() && is_blank(name.back())) name.remove_suffix(1);
        // Every end tag closes the element last opened, or this is no XML.
        if (open_.empty() || open_.back() != name) return false;
        open_.pop_back();
        at = gt + 1;
        if (cutting != none && --depth == 0) {
          cuts_.push_back({with_leading_blanks(cutting), at});
          cutting = none;
        }
      } else {
        std::size_t name_end = lt + 1;
        while (name_end < p_.size() && is_name_char(p_[name_end])) ++name_end;
        if (name_end == lt + 1) return false;
        const std::string_view name = p_.substr(lt + 1, name_end - lt - 1);
        bool empty = false;
        std::size_t end = 0;
        // The attributes of an element that goes whole are not cut one by one.
        if (!tag_end(name_end, cutting == none && !is_gps(name), end, empty)) return false;
        at = end;
        if (!empty) open_.push_back(name);
        if (cutting != none) {
          if (!empty) ++depth;
        } else if (is_gps(name)) {
          if (empty) {
            cuts_.push_back({with_leading_blanks(lt), end});
          } else {
            cutting = lt;
            depth = 1;
          }
        }
      }
    }
  }

  const std::vector<Cut>& cuts() const { return cuts_; }

 private:
  bool is_gps(std::string_view qualified) const {
    const auto colon = qualified.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view prefix = qualified.substr(0, colon), local = qualified.substr(colon + 1);
    if (!local.starts_with("GPS")) return false;
    for (const auto& p : prefixes_) {
      if (p == prefix) return true;
    }
    return false;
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

  /// Walks a start tag's attributes from `at` to past its '>'; records cuts of GPS attributes
  /// when `record`.
  bool tag_end(std::size_t at, bool record, std::size_t& end, bool& empty) {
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
      at = close + 1;
      if (record && is_gps(name)) cuts_.push_back({blank, at});
    }
  }

  std::string_view p_;
  std::vector<std::string> prefixes_;
  std::vector<Cut> cuts_;
  std::vector<std::string_view> open_;  ///< the names of the elements open at this point
};

}  // namespace

std::expected<std::optional<std::string>, std::string> xmp_without_gps(std::string_view packet) {
  if (packet.find("GPS") == std::string_view::npos) return std::nullopt;
  auto prefixes = exif_prefixes(packet);
  if (prefixes.empty()) return std::nullopt;
  GpsScanner scanner(packet, std::move(prefixes));
  if (!scanner.scan()) return std::unexpected(std::string("the XMP packet is no well-formed XML"));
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

}  // namespace lumora
