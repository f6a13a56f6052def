// The pure parts of the lumvp protocol: the token of a request path, range headers, content types.
#include <charconv>

#include "core/path_keys.hpp"
#include "media/playback_internal.hpp"

namespace lumora {

namespace {

// Accepts both letter cases; the percent decoding and the token check in lumvp_token_from_path
// both rely on it.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Valid only for a character that passed is_hex. Setting bit 0x20 folds upper case to lower, so
// 'B' becomes 'b' and gives 1 + 10 = 11.
int hex_value(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

/// ASCII white space, as a header value is trimmed.
std::string_view trim_ascii_space(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

bool all_digits(std::string_view text) {
  // all_of is true for an empty text, so emptiness has to be refused separately.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

/// Decimal digits that fit 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!all_digits(text)) return std::nullopt;
  std::uint64_t value = 0;
  // A digit string above the 64-bit maximum passes all_digits, but from_chars reports it as out of
  // range, so the caller gets nothing instead of a wrapped number.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

/// One element of a range header: a range, nothing (unsatisfiable), or invalid.
enum class Element { range, unsatisfiable, invalid };

// The bounds in `out` are inclusive, and `out` is written only when the result is Element::range.
// A size of 0 ends as unsatisfiable or invalid before any `size - 1` is computed, so that
// subtraction cannot wrap.
Element parse_element(std::string_view element, std::uint64_t size, LumvpRange& out) {
  const auto dash = element.find('-');
  if (dash == std::string_view::npos) return Element::invalid;
  const std::string_view first_text = trim_blanks(element.substr(0, dash));
  const std::string_view last_text = trim_blanks(element.substr(dash + 1));
  if (first_text.empty()) {
    // "-count": the last bytes of the file.
    if (last_text.empty() || last_text.front() == '-') return Element::invalid;
    auto count = parse_u64(last_text);
    if (!count) return Element::invalid;
    if (*count == 0 || size == 0) return Element::unsatisfiable;
    // For a size of 1000, "-200" gives 800-999, and "-5000" is cut to the size and gives 0-999.
    out = {size - std::min(*count, size), size - 1};
    return Element::range;
  }
  auto first = parse_u64(first_text);
  if (!first) return Element::invalid;
  // A start beyond the file drops the element before its end is looked at.
  if (*first >= size) return Element::unsatisfiable;
  if (last_text.empty()) {
    out = {*first, size - 1};
    return Element::range;
  }
  auto last = parse_u64(last_text);
  // "500-400" is invalid, and that rejects the whole header, while an unsatisfiable element merely
  // drops out of the list.
  if (!last || *last < *first) return Element::invalid;
  // An end beyond the file is cut, not refused: "900-5000" of 1000 bytes gives 900-999.
  out = {*first, std::min(*last, size - 1)};
  return Element::range;
}

}  // namespace

// Splits the list at commas and keeps the satisfiable ranges in header order, without merging
// overlaps. For a size of 1000, "bytes=0-99,5000-" leaves just 0-99, while "bytes=0-99,x" is
// invalid as a whole.
ParsedRanges parse_lumvp_ranges(std::string_view value, std::uint64_t size) {
  using Verdict = ParsedRanges::Verdict;
  if (!value.starts_with("bytes=")) return {Verdict::invalid, {}};
  std::string_view rest = value.substr(6);
  ParsedRanges parsed;
  std::size_t non_empty = 0;
  while (true) {
    const auto comma = rest.find(',');
    // After the last comma `comma` is npos, and substr then takes all that remains.
    const std::string_view element = trim_blanks(rest.substr(0, comma));
    if (!element.empty()) {
      ++non_empty;
      LumvpRange range;
      switch (parse_element(element, size, range)) {
        case Element::range: parsed.ranges.push_back(range); break;
        case Element::unsatisfiable: break;
        case Element::invalid: return {Verdict::invalid, {}};
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Counting the elements separates a header whose ranges all fell beyond the file from one with
  // no element at all, such as "bytes=,", which returns an empty list.
  if (non_empty > 0 && parsed.ranges.empty()) return {Verdict::unsatisfiable, {}};
  return parsed;
}

// Looks at the text of the first element only, without knowing the file size: "bytes=100-" and
// "bytes=100-,0-5" are open-ended, "bytes=-100" and "bytes=100-200" are not.
bool is_open_ended_range(std::string_view value) {
  value = trim_ascii_space(value);
  if (!value.starts_with("bytes=") && !value.starts_with("Bytes=")) return false;
  std::string_view first = trim_ascii_space(value.substr(6, value.substr(6).find(',')));
  // The length check demands at least one digit before the dash, so a lone "-" does not count.
  return first.size() >= 2 && first.back() == '-' && all_digits(first.substr(0, first.size() - 1));
}

// Lets through tab and printable ASCII; an empty value passes too.
bool range_header_usable(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
  });
}

std::optional<std::string> lumvp_token_from_path(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  if (path.size() < 5 || !path.starts_with("play/")) return std::nullopt;
  path.remove_prefix(5);
  // Cut at the next slash before decoding, so an escaped "%2F" cannot end the token early; it
  // decodes to a slash and fails the hex check below.
  path = path.substr(0, path.find('/'));
  // A "%" that starts no escape stays as it is.
  std::string decoded;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() && is_hex(path[i + 1]) && is_hex(path[i + 2])) {
      decoded += static_cast<char>(hex_value(path[i + 1]) * 16 + hex_value(path[i + 2]));
      i += 2;
    } else {
      decoded += path[i];
    }
  }
  // The length is checked after decoding, so an escaped digit counts as one character: "%41" is a
  // single 'A'. Letter case is kept as received.
  std::string token = lossy_utf8(decoded);
  if (token.size() != 64 || !std::all_of(token.begin(), token.end(), is_hex)) return std::nullopt;
  return token;
}

std::string_view lumvp_content_type(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  // A name whose only dot comes first, such as ".mp4", counts as having no extension.
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  const std::string ext = ascii_lower(file_name.substr(dot + 1));
  if (ext == "mp4" || ext == "m4v") return "video/mp4";
  if (ext == "webm") return "video/webm";
  if (ext == "mov") return "video/quicktime";
  if (ext == "mkv") return "video/x-matroska";
  if (ext == "avi") return "video/x-msvideo";
  if (ext == "wmv") return "video/x-ms-wmv";
  return "application/octet-stream";
}

}  // namespace lumora
