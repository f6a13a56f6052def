// The library's commands as the page calls them: names, argument keys and kinds.
#include <charconv>

#include <fmt/format.h>

#include "library/answers.hpp"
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

}  // namespace

void register_library_commands(CommandTable& t) {
  // The page accepts the files handed to it ("open-files") by the same table the library lists.
  t.sync("get_media_extensions",
         [] { return ok(std::vector<std::string>(media_extensions().begin(), media_extensions().end())); });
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
      [](shell::App& app, bool packed) {
        // Written under the lock: no slower than copying the list first, and no second list.
        auto list = app.state_of<ImageList>();
        std::lock_guard lock(list->mutex);
        return entries_answer(list->entries, packed);
      },
      AppParam{}, PackedAnswers{});

  // On the blocking pool: two files of one size and modification second are told apart by their
  // bytes, which may take long to read (a backup copy of the library, a slow disk); every other
  // command is answered meanwhile. The list is copied under its lock and read without it.
  t.blocking(
      "get_date_groups",
      [](shell::App& app, DateGroupsQuery, bool packed) {
        std::vector<ImageEntry> copy;
        {
          auto list = app.state_of<ImageList>();
          std::lock_guard lock(list->mutex);
          copy = list->entries;
        }
        return date_groups_answer(build_date_groups(std::move(copy)), packed);
      },
      AppParam{}, Arg<DateGroupsQuery>{"query"}, PackedAnswers{});

  t.sync("get_folder_tree", [](shell::App& app) { return ok(get_folder_tree(app)); }, AppParam{});

  t.sync(
      "get_images_in_folder",
      [](shell::App& app, std::string folder, bool packed) {
        return entries_answer(get_images_in_folder(app, folder), packed);
      },
      AppParam{}, Arg<std::string>{"folder"}, PackedAnswers{});

  t.sync(
      "get_images_directly_in_folder",
      [](shell::App& app, std::string folder, bool packed) {
        return entries_answer(get_images_directly_in_folder(app, folder), packed);
      },
      AppParam{}, Arg<std::string>{"folder"}, PackedAnswers{});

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
