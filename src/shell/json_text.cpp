// JSON text for values whose strings hold bytes (the form is described in json_text.hpp).
#include "shell/json_text.hpp"

#include <charconv>
#include <cstring>

namespace lumora::shell {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

/// While a text with byte escapes is read, each of them stands in the library's text as this
/// noncharacter (U+10FFFF) followed by U+0080 to U+00FF, and a U+10FFFF of the text itself as two
/// of them; the strings of the parsed value are then turned back.
constexpr std::string_view kStandIn = "\xF4\x8F\xBF\xBF";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// The code unit of the "\uXXXX" escape at `at` (its backslash), or -1.
int escape_unit(std::string_view text, std::size_t at) {
  // The length test lets callers ask at a position past the end, as the search for a second
  // surrogate half does at `at + 6`.
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = hex_digit(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool is_byte_escape(int unit) { return unit >= 0xDC80 && unit <= 0xDCFF; }

/// Walks the escapes of a JSON text: `on_escape(at, length, unit)` for each "\u" escape or
/// surrogate pair (unit -1 for a pair), returning false to stop.
template <class F>
void each_unicode_escape(std::string_view text, F on_escape) {
  for (std::size_t at = text.find('\\'); at != std::string_view::npos && at + 1 < text.size();
       at = text.find('\\', at)) {
    if (text[at + 1] != 'u') {
      at += 2;
      continue;
    }
    const int unit = escape_unit(text, at);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const int low = escape_unit(text, at + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        if (!on_escape(at, std::size_t{12}, -1)) return;
        at += 12;
        continue;
      }
    }
    if (!on_escape(at, std::size_t{6}, unit)) return;
    at += 6;
  }
}

bool has_byte_escape(std::string_view text) {
  bool found = false;
  // The walk stops at the first byte escape found.
  each_unicode_escape(text, [&](std::size_t, std::size_t, int unit) { return !(found = is_byte_escape(unit)); });
  return found;
}

/// The text with each byte escape as the stand-in and its byte as U+00XX, and each U+10FFFF
/// (raw or escaped) doubled.
std::string with_stand_ins(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 64);
  // Input before `copied` is already in `out`. Text that needs no change just waits in the run
  // between `copied` and the next copy_to.
  std::size_t copied = 0;
  const auto copy_to = [&](std::size_t end) {
    // Raw U+10FFFF in the copied run doubled.
    while (copied < end) {
      // The search is bounded by `end`, so a match never reaches into text that has not been
      // examined yet.
      const std::size_t raw = text.substr(0, end).find(kStandIn, copied);
      if (raw == std::string_view::npos) break;
      out.append(text.substr(copied, raw + kStandIn.size() - copied));
      out.append(kStandIn);
      copied = raw + kStandIn.size();
    }
    out.append(text.substr(copied, end - copied));
    copied = end;
  };
  each_unicode_escape(text, [&](std::size_t at, std::size_t length, int unit) {
    if (length == 12) {
      // The escaped form of U+10FFFF is copied as it stands and a raw one added after it, so the
      // parsed string holds two, just as for a raw one doubled.
      if (escape_unit(text, at) == 0xDBFF && escape_unit(text, at + 6) == 0xDFFF) {
        copy_to(at + 12);
        out.append(kStandIn);
      }
      return true;
    }
    if (!is_byte_escape(unit)) return true;
    copy_to(at);
    static constexpr char hex[] = "0123456789abcdef";
    out.append(kStandIn);
    const char latin[] = {'\\', 'u', '0', '0', hex[(unit >> 4) & 0xF], hex[unit & 0xF]};
    out.append(latin, sizeof latin);
    // Steps over the original escape, which has just been replaced.
    copied = at + 6;
    return true;
  });
  copy_to(text.size());
  return out;
}

}  // namespace

// Undoes with_stand_ins on a string the parser has decoded. It must run once, and only on strings
// from marked text: a second pass would take a restored U+10FFFF for a mark.
void restore_json_bytes(std::string& text) {
  std::size_t at = text.find(kStandIn);
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  while (at != std::string::npos) {
    out.append(text, from, at - from);
    const std::size_t next = at + kStandIn.size();
    const auto lead = next < text.size() ? static_cast<unsigned char>(text[next]) : 0;
    if (text.compare(next, kStandIn.size(), kStandIn) == 0) {
      out.append(kStandIn);
      from = next + kStandIn.size();
    } else if ((lead == 0xC2 || lead == 0xC3) && next + 1 < text.size()) {
      // U+0080 to U+00FF take two bytes in UTF-8, led by C2 or C3. For C3 A9 the lead gives 0xC0
      // and the second byte 0x29, together the byte 0xE9.
      out.push_back(static_cast<char>(((lead & 0x03) << 6) | (static_cast<unsigned char>(text[next + 1]) & 0x3F)));
      from = next + 2;
    } else {
      out.append(kStandIn);
      from = next;
    }
    at = text.find(kStandIn, from);
  }
  out.append(text, from);
  text = std::move(out);
}

namespace {

void restore_value(Json& value) {
  if (value.is_string()) {
    restore_json_bytes(value.get_ref<std::string&>());
  } else if (value.is_array()) {
    for (auto& item : value) restore_value(item);
  } else if (value.is_object()) {
    bool keys_changed = false;
    for (auto it = value.begin(); it != value.end() && !keys_changed; ++it)
      keys_changed = it.key().find(kStandIn) != std::string::npos;
    if (!keys_changed) {
      for (auto& item : value) restore_value(item);
      return;
    }
    Json out = Json::object();
    for (auto& [key, item] : value.items()) {
      std::string name = key;
      restore_json_bytes(name);
      restore_value(item);
      // Two keys can become equal once restored, for instance "é" and the same two bytes written
      // as escapes. The later one in iteration order then wins.
      out[std::move(name)] = std::move(item);
    }
    value = std::move(out);
  }
}

// The fallback for values with strings outside UTF-8. A negative indent gives compact text, while
// 0 still breaks lines but adds no spaces. It recurses once per nesting level.
template <class J>
void write_value(std::string& out, const J& value, int indent, int level) {
  const auto new_line = [&](int depth) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(depth * indent), ' ');
  };
  switch (value.type()) {
    case nlohmann::detail::value_t::string:
      append_json_string(out, value.template get_ref<const std::string&>());
      return;
    case nlohmann::detail::value_t::number_unsigned:
    case nlohmann::detail::value_t::number_integer: {
      // The longest integers, 18446744073709551615 and -9223372036854775808, take 20 characters,
      // so to_chars cannot run out of room.
      char digits[24];
      const auto end = value.is_number_unsigned()
                           ? std::to_chars(digits, digits + sizeof digits, value.template get<std::uint64_t>()).ptr
                           : std::to_chars(digits, digits + sizeof digits, value.template get<std::int64_t>()).ptr;
      out.append(digits, end);
      return;
    }
    case nlohmann::detail::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(',');
        first = false;
        if (indent >= 0) new_line(level + 1);
        write_value(out, item, indent, level + 1);
      }
      if (indent >= 0) new_line(level);
      out.push_back(']');
      return;
    }
    case nlohmann::detail::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (indent >= 0) new_line(level + 1);
        append_json_string(out, it.key());
        out += indent >= 0 ? ": " : ":";
        write_value(out, it.value(), indent, level + 1);
      }
      if (indent >= 0) new_line(level);
      out.push_back('}');
      return;
    }
    default:
      // null, booleans, floating point numbers: the library's own text.
      out += value.dump();
  }
}

}  // namespace

// Needs p < end, since the first byte is read unchecked. Returns 0 for a malformed or cut-off
// sequence and also for ASCII, so callers deal with bytes below 0x80 first. The narrower
// second-byte ranges keep out overlong forms (after E0 and F0), surrogates (after ED) and values
// above U+10FFFF (after F4).
std::size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  const auto rest = static_cast<std::size_t>(end - p);
  const auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < rest && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const std::size_t length = utf8_sequence_length(p, end);
    if (length == 0) return false;
    p += length;
  }
  return true;
}

void append_json_string(std::string& out, std::string_view bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  // `run` marks the first byte not yet written, so stretches that need no escaping are appended in
  // one piece.
  const auto* run = p;
  while (p < end) {
    const unsigned char c = *p;
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++p;
      continue;
    }
    if (c >= 0x80) {
      if (const std::size_t length = utf8_sequence_length(p, end); length != 0) {
        p += length;
        continue;
      }
      out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
      const char escape[] = {'\\', 'u', 'd', 'c', hex[c >> 4], hex[c & 0xF]};
      out.append(escape, sizeof escape);
      run = ++p;
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
    run = ++p;
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(end - run));
  out.push_back('"');
}

namespace {

template <class J>
std::string text_of_value(const J& value, int indent) {
  // The library's own writer is the faster; it refuses only strings outside UTF-8, which are rare.
  try {
    // Strict mode throws on a string that is not UTF-8. The empty catch lets control fall through
    // to write_value, which keeps such bytes as escapes.
    return value.dump(indent, ' ', false, J::error_handler_t::strict);
  } catch (const typename J::type_error&) {
  }
  std::string out;
  write_value(out, value, indent, 0);
  return out;
}

}  // namespace

std::string json_text(const Json& value, int indent) { return text_of_value(value, indent); }

std::string json_text(const OrderedJson& value, int indent) { return text_of_value(value, indent); }

// Nothing means the text can be read as it is. Otherwise each string and key read from the
// returned text must go through restore_json_bytes.
std::optional<std::string> sax_readable_json_text(std::string_view text) {
  if (!has_byte_escape(text)) return std::nullopt;
  return with_stand_ins(text);
}

Json parse_json_text(std::string_view text, const Json::parser_callback_t& callback) {
  // Without byte escapes nothing was doubled, so nothing may be restored either. Malformed text
  // gives a discarded value instead of an exception.
  if (!has_byte_escape(text)) return Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
  const std::string marked = with_stand_ins(text);
  Json value = Json::parse(marked.begin(), marked.end(), callback, /*allow_exceptions=*/false);
  restore_value(value);
  return value;
}

}  // namespace lumora::shell
