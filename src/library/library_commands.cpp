// The library's commands as the page calls them: names, argument keys and kinds.
#include <fmt/format.h>

#include "library/library_internal.hpp"
#include "main/command_table.hpp"
#include "main/path_keys.hpp"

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

/// A JSON string literal of `text`; invalid UTF-8 is replaced rather than refused.
void append_json_string(std::string& out, const std::string& text) {
  out += Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

/// The JSON answer of a big list of entries, written straight to text: a JSON tree of a whole
/// library would take several times the memory of the list itself.
Result<RawJson> entries_answer(std::vector<ImageEntry> entries) {
  RawJson out;
  out.text.reserve(entries.size() * 160 + 2);
  out.text += '[';
  bool first = true;
  for (auto& entry : entries) {
    if (!first) out.text += ',';
    first = false;
    out.text += "{\"path\":";
    append_json_string(out.text, entry.path);
    out.text += ",\"name\":";
    append_json_string(out.text, entry.name);
    out.text += fmt::format(",\"modified\":{},\"size\":{},\"timeline_sort_ts\":{}}}", entry.modified, entry.size,
                            entry.timeline_sort_ts);
    std::string().swap(entry.path);
    std::string().swap(entry.name);
  }
  out.text += ']';
  return out;
}

Result<OrderedJson> date_groups_answer(std::vector<DateGroup> groups) {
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
  return out;
}

}  // namespace

void register_library_commands(CommandTable& t) {
  t.sync("get_effective_scan_roots", [](shell::App& app) { return ok(get_effective_scan_roots(app)); }, AppParam{});

  t.async("scan_all_images", [](shell::App& app) { return ok(scan_all_images(app)); }, AppParam{});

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
        auto list = app.state_of<ImageList>();
        std::vector<ImageEntry> copy;
        {
          std::lock_guard lock(list->mutex);
          copy = list->entries;
        }
        return entries_answer(std::move(copy));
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
        const std::string trimmed(trim_unicode_whitespace(folder));
        return ok(scan_folder_media_for_viewer(app, trimmed, recurse.value_or(false)));
      },
      AppParam{}, Arg<std::string>{"folder"}, Opt<bool>{"recurse"});

  t.sync(
      "get_viewer_folder_nav_modal",
      [](shell::App& app, std::string folder) { return ok(get_viewer_folder_nav_modal(app, folder)); }, AppParam{},
      Arg<std::string>{"folder"});
}

}  // namespace lumora
