// The rows of the viewer's folder-navigation dialog: the folder itself, its parent, and each child
// folder that holds listed media, with the number of listed images at or below each.
#include <sys/stat.h>

#include <map>

#include "library/library_internal.hpp"
#include "core/path_keys.hpp"
#include "shell/shell.hpp"

namespace lumora {

// Turns the in-memory image list into the rows of one folder's dialog and into their JSON form.
// The entry point copies the list under its mutex, and the builder then works on that copy alone.
// Rows come out in a fixed order: the folder, its parent if there is one, then the children sorted
// by key. Counts come from the listed entries, not from reading folders, and paths are matched by
// comparison key rather than by raw text.
void to_json(nlohmann::ordered_json& out, const ViewerFolderNavRow& row) {
  out = nlohmann::ordered_json::object();
  out["rowKind"] = row.row_kind;
  out["label"] = row.label;
  out["path"] = row.path;
  out["imageCount"] = row.image_count;
}

void to_json(nlohmann::ordered_json& out, const ViewerFolderNav& nav) {
  out = nlohmann::ordered_json::object();
  out["currentFolder"] = nav.current_folder;
  out["rows"] = nlohmann::ordered_json::array();
  for (const auto& row : nav.rows) out["rows"].push_back(row);
}

// The prefix test takes in images at any depth, and an entry whose key equals `key` itself counts
// too.
std::uint64_t count_images_under(const std::vector<ImageEntry>& entries, std::string_view key) {
  const std::string prefix = key_prefix(key);
  std::uint64_t count = 0;
  for (const auto& entry : entries) {
    const std::string entry_key = path_compare_key(entry.path);
    if (entry_key == key || entry_key.starts_with(prefix)) ++count;
  }
  return count;
}

ViewerFolderNav build_viewer_folder_nav(const std::vector<ImageEntry>& entries, const std::string& folder) {
  const std::string trimmed(existing_or_trimmed(folder));
  const std::string key = path_compare_key(trimmed);
  ViewerFolderNav nav;
  nav.current_folder = path_to_slash_string(trimmed);
  nav.rows.push_back({"current", ".", nav.current_folder, count_images_under(entries, key)});

  // The parent row is left out when there is no parent text or when it does not resolve to an
  // existing directory.
  if (const auto parent = parent_text(trimmed); parent && !parent->empty()) {
    const ResolvedFolder resolved = resolve_folder_path(path_to_slash_string(std::string(*parent)));
    struct stat st {};
    if (::stat(resolved.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      nav.rows.push_back({"parent", "..", path_to_slash_string(resolved.path),
                          count_images_under(entries, path_compare_key(resolved.path))});
    }
  }

  // Trailing slashes go first so that the prefix ends in exactly one: "/a" gives "/a/", and the
  // root "/" gives "/" rather than "//".
  std::string base = key;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string prefix = base + "/";
  std::map<std::string, std::uint64_t> children;
  for (const auto& entry : entries) {
    const std::string entry_key = path_compare_key(entry.path);
    if (entry_key == key || !entry_key.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(entry_key).substr(prefix.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) continue;  // a file directly in the folder
    const std::string_view first = rest.substr(0, slash);
    if (first.empty()) continue;
    // With prefix "/a/", the entry "/a/b/c/x.jpg" leaves "b/c/x.jpg", so "b" is counted once for
    // this image, however deep it lies.
    ++children[path_compare_key(join_text(prefix, first))];
  }
  for (const auto& [child, count] : children) {
    const auto name = last_component(child);
    const std::string label = name ? std::string(*name) : child;
    nav.rows.push_back({"subfolder", label, path_to_slash_string(child), count});
  }
  return nav;
}

ViewerFolderNav get_viewer_folder_nav_modal(shell::App& app, const std::string& folder) {
  std::vector<ImageEntry> copy;
  {
    auto list = app.state_of<ImageList>();
    // The lock covers only the copy, so key building and disk checks do not hold up other users of
    // the list.
    std::lock_guard lock(list->mutex);
    copy = list->entries;
  }
  return build_viewer_folder_nav(copy, folder);
}

}  // namespace lumora
