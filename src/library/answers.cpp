// The large answers of the library written straight to JSON text: the entry lists and the day
// groups, each in the plain form and in the packed form for a caller that takes it (the form is
// described at `RawJson` in core/command_table.hpp).
#include <string.h>

#include <charconv>
#include <string_view>
#include <unordered_map>

#include "library/answers.hpp"

namespace lumora {

namespace {

/// The length of the valid UTF-8 sequence at `p` (lead byte at least 0x80), or 0 when the bytes
/// there are no valid UTF-8: overlong forms, surrogates and code points above U+10FFFF are not.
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

/// Appends the JSON string literal of valid UTF-8 `text` as nlohmann's dump writes it: UTF-8 kept,
/// the seven short escapes, other control characters as a "u00" escape with two lower-case hex
/// digits. False, with `out` as it was, when the text is no valid UTF-8.
bool append_json_string_fast(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  const std::size_t start = out.size();
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  const auto* run = p;
  while (p < end) {
    const unsigned char c = *p;
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++p;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t length = utf8_sequence_length(p, end);
      if (length == 0) {
        out.resize(start);
        return false;
      }
      p += length;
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
  return true;
}

void append_number(std::string& out, std::uint64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

/// Appends the JSON text of the entries, in order.
void append_entries(std::string& out, const std::vector<ImageEntry>& entries) {
  // Room for every entry as it is written unless a name needs escapes: the keys, four
  // quotes and three numbers of up to 20 digits take at most 122 bytes beside the two texts.
  std::size_t bytes = out.size() + 2;
  for (const auto& entry : entries) bytes += entry.path.size() + entry.name.size() + 123;
  out.reserve(bytes);
  out += '[';
  bool first = true;
  for (const auto& entry : entries) {
    if (!first) out += ',';
    first = false;
    out += "{\"path\":";
    append_json_string(out, entry.path);
    out += ",\"name\":";
    append_json_string(out, entry.name);
    out += ",\"modified\":";
    append_number(out, entry.modified);
    out += ",\"size\":";
    append_number(out, entry.size);
    out += ",\"timeline_sort_ts\":";
    append_number(out, entry.timeline_sort_ts);
    out += '}';
  }
  out += ']';
}

/// The JSON answer of a big list of entries, written straight to text: a JSON tree of a whole
/// library would take several times the memory of the list itself.
Result<RawJson> plain_entries_answer(const std::vector<ImageEntry>& entries) {
  RawJson out;
  append_entries(out.text, entries);
  return out;
}

/// The day groups as a JSON tree, dumped as the answer of a tree would be: the refusal of
/// invalid UTF-8 included.
Result<RawJson> date_groups_tree_answer(std::vector<DateGroup> groups) {
  OrderedJson out = OrderedJson::array();
  for (auto& group : groups) {
    OrderedJson item = OrderedJson::object();
    item["date"] = std::move(group.date);
    OrderedJson paths = OrderedJson::array();
    paths.get_ref<OrderedJson::array_t&>().reserve(group.paths.size());
    for (auto& path : group.paths) paths.push_back(std::move(path));
    item["paths"] = std::move(paths);
    item["total"] = group.total;
    out.push_back(std::move(item));
  }
  try {
    return RawJson{out.dump()};
  } catch (const OrderedJson::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

/// The day groups written straight to text; a text that is no valid UTF-8 takes the tree.
Result<RawJson> plain_date_groups_answer(std::vector<DateGroup> groups) {
  std::size_t bytes = 2;
  for (const auto& group : groups) {
    bytes += group.date.size() + 40;
    for (const auto& path : group.paths) bytes += path.size() + 3;
  }
  RawJson out;
  out.text.reserve(bytes + bytes / 16);
  out.text += '[';
  bool first = true;
  for (const auto& group : groups) {
    if (!first) out.text += ',';
    first = false;
    out.text += "{\"date\":";
    if (!append_json_string_fast(out.text, group.date)) return date_groups_tree_answer(std::move(groups));
    out.text += ",\"paths\":[";
    bool first_path = true;
    for (const auto& path : group.paths) {
      if (!first_path) out.text += ',';
      first_path = false;
      if (!append_json_string_fast(out.text, path)) return date_groups_tree_answer(std::move(groups));
    }
    out.text += "],\"total\":";
    append_number(out.text, group.total);
    out.text += '}';
  }
  out.text += ']';
  return out;
}


/// The prefixes of a packed answer: each distinct text once, in the order first met. The views
/// point into the records being written, which outlive the table.
class PrefixTable {
 public:
  /// The index of `prefix`, taken into the table when new.
  std::uint32_t index_of(std::string_view prefix) {
    if (has_last_ && prefix == last_) return last_index_;
    auto [it, added] = index_.try_emplace(prefix, static_cast<std::uint32_t>(list_.size()));
    if (added) list_.push_back(prefix);
    has_last_ = true;
    last_ = prefix;
    last_index_ = it->second;
    return it->second;
  }
  /// Appends the prefixes as a JSON list of strings; false when one is no valid UTF-8.
  bool append_to(std::string& out) const {
    out += '[';
    for (std::size_t i = 0; i < list_.size(); ++i) {
      if (i) out += ',';
      if (!append_json_string_fast(out, list_[i])) return false;
    }
    out += ']';
    return true;
  }
  std::size_t text_size() const {
    std::size_t bytes = 2;
    for (auto prefix : list_) bytes += prefix.size() + 3;
    return bytes;
  }

 private:
  std::unordered_map<std::string_view, std::uint32_t> index_;
  std::vector<std::string_view> list_;
  std::string_view last_;
  std::uint32_t last_index_ = 0;
  bool has_last_ = false;
};

/// A path as its prefix (up to and with the last "/", empty without one) and its rest.
std::pair<std::string_view, std::string_view> split_path(std::string_view path) {
  const void* slash = path.empty() ? nullptr : ::memrchr(path.data(), '/', path.size());
  if (slash == nullptr) return {{}, path};
  const auto at = static_cast<std::size_t>(static_cast<const char*>(slash) - path.data());
  return {path.substr(0, at + 1), path.substr(at + 1)};
}

/// Appends a text in the 'p' way: its prefix's index and its rest. False when the rest is no
/// valid UTF-8 (a prefix is checked when the table is written).
bool append_prefixed(std::string& out, PrefixTable& prefixes, std::string_view text, std::string_view& rest) {
  const auto [prefix, tail] = split_path(text);
  append_number(out, prefixes.index_of(prefix));
  out += ',';
  rest = tail;
  return append_json_string_fast(out, tail);
}

/// The whole packed text from its head, its prefixes and its values.
RawJson packed_answer(std::string_view head, std::size_t count, const PrefixTable& prefixes, const std::string& values,
                      bool& valid) {
  RawJson out;
  out.packed = true;
  out.text.reserve(head.size() + 48 + prefixes.text_size() + values.size());
  out.text += head;
  out.text += ",\"count\":";
  append_number(out.text, count);
  out.text += ",\"prefixes\":";
  valid = prefixes.append_to(out.text);
  out.text += ",\"values\":";
  out.text += values;
  out.text += '}';
  return out;
}

/// The entries packed; nothing when a text is no valid UTF-8 (the plain form then replaces it
/// as it always has).
std::optional<RawJson> packed_entries_answer(const std::vector<ImageEntry>& entries) {
  PrefixTable prefixes;
  std::string values;
  std::size_t bytes = 2;
  // A guess of the room: the rest of a path is mostly the shorter part.
  for (const auto& entry : entries) bytes += entry.path.size() / 2 + 80;
  values.reserve(bytes);
  values += '[';
  bool first = true;
  for (const auto& entry : entries) {
    if (!first) values += ',';
    first = false;
    std::string_view rest;
    if (!append_prefixed(values, prefixes, entry.path, rest)) return std::nullopt;
    values += ',';
    if (entry.name == rest) values += '0';
    else if (!append_json_string_fast(values, entry.name)) return std::nullopt;
    values += ',';
    append_number(values, entry.modified);
    values += ',';
    append_number(values, entry.size);
    values += ',';
    append_number(values, entry.timeline_sort_ts);
  }
  values += ']';
  bool valid = true;
  auto out = packed_answer(R"({"keys":["path","name","modified","size","timeline_sort_ts"],"codes":"pnvvv")",
                           entries.size(), prefixes, values, valid);
  if (!valid) return std::nullopt;
  return out;
}

/// The day groups packed; nothing when a text is no valid UTF-8.
std::optional<RawJson> packed_date_groups_answer(const std::vector<DateGroup>& groups) {
  PrefixTable prefixes;
  std::string values;
  std::size_t bytes = 2;
  for (const auto& group : groups) {
    bytes += group.date.size() + 40;
    for (const auto& path : group.paths) bytes += path.size() / 2 + 12;
  }
  values.reserve(bytes);
  values += '[';
  bool first = true;
  for (const auto& group : groups) {
    if (!first) values += ',';
    first = false;
    if (!append_json_string_fast(values, group.date)) return std::nullopt;
    values += ',';
    append_number(values, group.paths.size());
    for (const auto& path : group.paths) {
      values += ',';
      std::string_view rest;
      if (!append_prefixed(values, prefixes, path, rest)) return std::nullopt;
    }
    values += ',';
    append_number(values, group.total);
  }
  values += ']';
  bool valid = true;
  auto out = packed_answer(R"({"keys":["date","paths","total"],"codes":"vlv")", groups.size(), prefixes, values, valid);
  if (!valid) return std::nullopt;
  return out;
}

}  // namespace

void append_json_string(std::string& out, const std::string& text) {
  if (append_json_string_fast(out, text)) return;
  out += Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<RawJson> entries_answer(const std::vector<ImageEntry>& entries, bool packed) {
  if (packed) {
    if (auto out = packed_entries_answer(entries)) return std::move(*out);
  }
  return plain_entries_answer(entries);
}

Result<RawJson> date_groups_answer(std::vector<DateGroup> groups, bool packed) {
  if (packed) {
    if (auto out = packed_date_groups_answer(groups)) return std::move(*out);
  }
  return plain_date_groups_answer(std::move(groups));
}

}  // namespace lumora
