// The library's commands as the page calls them: names, argument keys and kinds.
#include <charconv>

#include <fmt/format.h>

#include "library/library_internal.hpp"
#include "core/command_table.hpp"
#include "core/path_keys.hpp"

namespace lumora {

/// `query` of get_date_groups: an object whose thumbSize, when present and not null, is a u32.
template <>
struct ArgCodec<DateGroupsQuery> {
  static Result<DateGroupsQuery> read(const Json& v) {
    if (!v.is_object()) return std::unexpected(json_type_mismatch(v, "struct DateGroupsQuery"));
    DateGroupsQuery query;
    if (auto it = v.find("thumbSize"); it != v.end() && !it->is_null()) {
      auto size = ArgCodec<std::uint32_t>::read(*it);
      if (!size) return std::unexpected(size.error());
      query.thumb_size = *size;
    }
    return query;
  }
};

namespace {

template <class T>
Result<T> ok(T value) {
  return value;
}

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

}  // namespace

void append_json_string(std::string& out, const std::string& text) {
  if (append_json_string_fast(out, text)) return;
  out += Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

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
Result<RawJson> entries_answer(const std::vector<ImageEntry>& entries) {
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
Result<RawJson> date_groups_answer(std::vector<DateGroup> groups) {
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

}  // namespace

void register_library_commands(CommandTable& t) {
  t.sync("get_effective_scan_roots", [](shell::App& app) { return ok(get_effective_scan_roots(app)); }, AppParam{});

  // The scan's task waits on the walk for its whole length: on the wait pool, never holding a
  // thread of the shared task runtime that short commands need.
  t.async_waiting("scan_all_images", [](shell::App& app) { return ok(scan_all_images(app)); }, AppParam{});

  t.sync(
      "hydrate_timeline_sort_timestamps",
      [](shell::App& app) -> Result<void> {
        hydrate_timeline_sort_timestamps(app);
        return {};
      },
      AppParam{});

  t.sync(
      "get_all_images",
      [](shell::App& app) {
        // Written under the lock: no slower than copying the list first, and no second list.
        auto list = app.state_of<ImageList>();
        std::lock_guard lock(list->mutex);
        return entries_answer(list->entries);
      },
      AppParam{});

  t.sync(
      "get_date_groups",
      [](shell::App& app, DateGroupsQuery) {
        std::vector<ImageEntry> copy;
        {
          auto list = app.state_of<ImageList>();
          std::lock_guard lock(list->mutex);
          copy = list->entries;
        }
        return date_groups_answer(build_date_groups(std::move(copy)));
      },
      AppParam{}, Arg<DateGroupsQuery>{"query"});

  t.sync("get_folder_tree", [](shell::App& app) { return ok(get_folder_tree(app)); }, AppParam{});

  t.sync(
      "get_images_in_folder",
      [](shell::App& app, std::string folder) { return entries_answer(get_images_in_folder(app, folder)); }, AppParam{},
      Arg<std::string>{"folder"});

  t.sync(
      "get_images_directly_in_folder",
      [](shell::App& app, std::string folder) { return entries_answer(get_images_directly_in_folder(app, folder)); },
      AppParam{}, Arg<std::string>{"folder"});

  t.sync(
      "get_image_paths_in_folder", [](std::string folder) { return get_image_paths_in_folder(folder); },
      Arg<std::string>{"folder"});

  t.sync("path_entry_kind", [](std::string path) { return ok(path_entry_kind(path)); }, Arg<std::string>{"path"});

  t.sync("get_subfolders", [](std::string folder) { return ok(get_subfolders(folder)); }, Arg<std::string>{"folder"});

  t.sync(
      "probe_directory_scan_path", [](std::string folder) { return ok(probe_directory_scan_path(folder)); },
      Arg<std::string>{"folder"});

  t.sync(
      "scan_folder_media_for_viewer",
      [](shell::App& app, std::string folder, std::optional<bool> recurse) {
        const std::string trimmed(existing_or_trimmed(folder));
        return ok(scan_folder_media_for_viewer(app, trimmed, recurse.value_or(false)));
      },
      AppParam{}, Arg<std::string>{"folder"}, Opt<bool>{"recurse"});

  t.sync(
      "get_viewer_folder_nav_modal",
      [](shell::App& app, std::string folder) { return ok(get_viewer_folder_nav_modal(app, folder)); }, AppParam{},
      Arg<std::string>{"folder"});
}

}  // namespace lumora
