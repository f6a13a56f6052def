// The large answers of the library written straight to JSON text: the entry lists and the day
// groups, each in the plain form and in the packed form for a caller that takes it (the form is
// described at `RawJson` in core/command_table.hpp).
#include <string.h>

#include <charconv>
#include <string_view>
#include <unordered_map>

#include "library/answers.hpp"
#include "shell/json_text.hpp"

namespace lumora {

namespace {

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
    shell::append_json_string(out, entry.path);
    out += ",\"name\":";
    shell::append_json_string(out, entry.name);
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

/// The day groups written straight to text.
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
    shell::append_json_string(out.text, group.date);
    out.text += ",\"paths\":[";
    bool first_path = true;
    for (const auto& path : group.paths) {
      if (!first_path) out.text += ',';
      first_path = false;
      shell::append_json_string(out.text, path);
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
  /// Appends the prefixes as a JSON list of strings.
  void append_to(std::string& out) const {
    out += '[';
    for (std::size_t i = 0; i < list_.size(); ++i) {
      if (i) out += ',';
      shell::append_json_string(out, list_[i]);
    }
    out += ']';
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

/// Appends a text in the 'p' way: its prefix's index and its rest. A prefix ends at a "/", which
/// no byte sequence spans, so the two texts together are the whole text's form.
std::string_view append_prefixed(std::string& out, PrefixTable& prefixes, std::string_view text) {
  const auto [prefix, tail] = split_path(text);
  append_number(out, prefixes.index_of(prefix));
  out += ',';
  shell::append_json_string(out, tail);
  return tail;
}

/// The whole packed text from its head, its prefixes and its values.
RawJson packed_answer(std::string_view head, std::size_t count, const PrefixTable& prefixes, const std::string& values) {
  RawJson out;
  out.packed = true;
  out.text.reserve(head.size() + 48 + prefixes.text_size() + values.size());
  out.text += head;
  out.text += ",\"count\":";
  append_number(out.text, count);
  out.text += ",\"prefixes\":";
  prefixes.append_to(out.text);
  out.text += ",\"values\":";
  out.text += values;
  out.text += '}';
  return out;
}

/// The entries packed.
RawJson packed_entries_answer(const std::vector<ImageEntry>& entries) {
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
    const std::string_view rest = append_prefixed(values, prefixes, entry.path);
    values += ',';
    if (entry.name == rest) values += '0';
    else shell::append_json_string(values, entry.name);
    values += ',';
    append_number(values, entry.modified);
    values += ',';
    append_number(values, entry.size);
    values += ',';
    append_number(values, entry.timeline_sort_ts);
  }
  values += ']';
  return packed_answer(R"({"keys":["path","name","modified","size","timeline_sort_ts"],"codes":"pnvvv")",
                       entries.size(), prefixes, values);
}

/// The day groups packed.
RawJson packed_date_groups_answer(const std::vector<DateGroup>& groups) {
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
    shell::append_json_string(values, group.date);
    values += ',';
    append_number(values, group.paths.size());
    for (const auto& path : group.paths) {
      values += ',';
      append_prefixed(values, prefixes, path);
    }
    values += ',';
    append_number(values, group.total);
  }
  values += ']';
  return packed_answer(R"({"keys":["date","paths","total"],"codes":"vlv")", groups.size(), prefixes, values);
}

}  // namespace

Result<RawJson> entries_answer(const std::vector<ImageEntry>& entries, bool packed) {
  if (packed) return packed_entries_answer(entries);
  return plain_entries_answer(entries);
}

Result<RawJson> date_groups_answer(std::vector<DateGroup> groups, bool packed) {
  if (packed) return packed_date_groups_answer(groups);
  return plain_date_groups_answer(std::move(groups));
}

}  // namespace lumora
