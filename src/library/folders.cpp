// Folder listings and the album tree, answered from the shared list, never by walking the disk.
//
// The list's lock is held only to copy the list; the file-system queries of the listings (the
// canonical forms) run on the copy, one metadata query per entry and one canonicalisation per
// folder. The tree is built from indexes by folder key, in time linear in entries plus folders.
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "library/library_internal.hpp"
#include "core/diagnostics.hpp"
#include "core/path_keys.hpp"
#include "shell/shell.hpp"

namespace lumora {

namespace {

// The returned copy is complete before `lock` is destroyed, so no writer that takes the mutex can
// change the entries halfway. Callers then work on their own vector, without the lock.
std::vector<ImageEntry> copy_list(shell::App& app) {
  auto list = app.state_of<ImageList>();
  std::lock_guard lock(list->mutex);
  return list->entries;
}

/// `path` equals `folder` or lies below it, component by component (both canonical texts).
bool canonical_at_or_under(std::string_view path, std::string_view folder) {
  if (path == folder) return true;
  // The root needs its own case: the general test below would look for a slash at index 1, where
  // "/a" has "a".
  if (folder == "/") return path.starts_with("/");
  // The size test guards the index, and the slash test keeps "/a/bc" from counting as below
  // "/a/b".
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// `stat` follows links, so a link to a folder counts as a folder; any failure, such as a missing
// path or no permission, answers false.
bool exists_as_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/// The working indexes of one tree build.
class TreeBuilder {
 public:
  // Builds every index once, so that `build` only looks things up. The builder keeps a reference
  // to `entries` and views into their paths, so the vector must outlive it and stay unchanged.
  TreeBuilder(const std::vector<ImageEntry>& entries, const std::vector<std::string>& folder_set)
      : entries_(entries) {
    // Folder map: entries by the text of their parent folder, groups in order of first appearance.
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto parent = parent_text(entries[i].path);
      if (!parent) continue;
      // `groups_.size()` is the index the new group gets from the push below; for a parent already
      // known, the stored index stays and nothing is pushed.
      auto [it, inserted] = group_index_.try_emplace(std::string(*parent), groups_.size());
      if (inserted) groups_.push_back(Group{it->first, path_compare_key(it->first), {}});
      groups_[it->second].members.push_back(i);
    }
    for (std::size_t g = 0; g < groups_.size(); ++g) {
      const Group& group = groups_[g];
      // Parent texts that differ may share one key, hence a list of groups for each key.
      groups_by_key_[group.key].push_back(g);
      for (const std::size_t i : group.members) {
        path_modified_.try_emplace(entries[i].path, entries[i].modified);  // the first one found
        // The subscript creates an empty optional and `offer` fills it at once, so no stored
        // optional stays empty. `build` relies on this when it dereferences them unchecked.
        offer(best_at_[group.key], i);
        // Every key below which this group lies: its key cut after each "/".
        for (std::size_t pos = group.key.find('/'); pos != std::string::npos; pos = group.key.find('/', pos + 1)) {
          // A group with key "/a/b" is offered to "/" and "/a/", not to "/a/b/": its own images
          // are in `best_at_`. The trailing slash stays so that the text matches the prefix
          // `build` looks up.
          offer(best_below_[group.key.substr(0, pos + 1)], i);
        }
      }
    }
    // Children: folder-set texts by the prefix of their parent (key up to its last "/").
    for (const auto& text : folder_set) {
      // A folder with key "/a/b" is filed under "/a/". A key without any slash has no parent to be
      // filed under and is left out.
      const std::string key = path_compare_key(text);
      const auto slash = key.rfind('/');
      if (slash == std::string::npos) continue;
      children_by_prefix_[key.substr(0, slash + 1)].push_back(text);
    }
  }

  // Builds the node of one folder and, by recursion, those of all folders below it. Children are
  // finished first, because the count and the cover of a node are derived from theirs.
  FolderTreeNode build(const std::string& text) const {
    FolderTreeNode node;
    const auto name = last_component(text);
    // A text without a last component is shown whole as the name.
    node.name = name ? std::string(*name) : text;
    node.path = text;
    const std::string key = path_compare_key(text);
    const std::string prefix = key_prefix(key);

    std::optional<std::size_t> direct_latest;
    if (auto it = groups_by_key_.find(key); it != groups_by_key_.end()) {
      for (const std::size_t g : it->second) {
        for (const std::size_t i : groups_[g].members) {
          ++node.direct_image_count;
          offer(direct_latest, i);
        }
      }
    }
    if (direct_latest) node.direct_latest_image = entries_[*direct_latest].path;

    std::optional<std::size_t> subtree_latest;
    // The folder's own best is offered first and the best from below second, so on equal times the
    // one from below wins.
    if (auto it = best_at_.find(key); it != best_at_.end()) offer(subtree_latest, *it->second);
    if (auto it = best_below_.find(prefix); it != best_below_.end()) offer(subtree_latest, *it->second);
    // The folder's own newest image goes before a newer one deeper down; the subtree's best serves
    // only a folder without direct images.
    std::optional<std::string> provisional = node.direct_latest_image;
    if (!provisional && subtree_latest) provisional = entries_[*subtree_latest].path;

    // Starts from the direct images and grows by each child's finished total: 2 direct images and
    // children with 3 and 4 give 9.
    node.image_count = node.direct_image_count;
    if (auto it = children_by_prefix_.find(prefix); it != children_by_prefix_.end()) {
      std::vector<std::string> children;
      for (const auto& child : it->second) {
        // A key that is itself just "/" is filed under "/", so the folder can turn up among its
        // own children; without this test the recursion would never end.
        if (path_compare_key(child) != key) children.push_back(child);
      }
      // Byte order of the full texts. It also settles the cover, since a later child wins a tie.
      std::stable_sort(children.begin(), children.end());
      for (const auto& child : children) {
        node.children.push_back(build(child));
        node.image_count += node.children.back().image_count;
      }
    }

    // The cover: the newest cover among the children (a later child wins a tie), else the
    // folder's own newest image, else the newest image below it.
    const FolderTreeNode* picked = nullptr;
    // Zero is also a real time (files dated before 1970), so the loop tests `picked` for null
    // rather than the time to recognise the first candidate.
    std::uint64_t picked_time = 0;
    for (const auto& child : node.children) {
      // A child without a cover has no image to offer and must not displace one that has.
      if (!child.latest_image) continue;
      const auto found = path_modified_.find(*child.latest_image);
      const std::uint64_t time = found == path_modified_.end() ? 0 : found->second;
      // Covers dated 100, 200 and 200 leave the third child picked.
      if (picked == nullptr || time >= picked_time) {
        picked = &child;
        picked_time = time;
      }
    }
    // A child's cover wins even over a newer image of the folder itself: with an own image at 900
    // and a child's cover at 200, the child's is taken.
    node.latest_image = picked != nullptr ? picked->latest_image : provisional;
    return node;
  }

 private:
  // One distinct parent text with the indexes of its entries, in list order. Keeping the key here
  // means it is computed once for each folder text, not once for each entry.
  struct Group {
    std::string text;
    std::string key;
    std::vector<std::size_t> members;
  };

  /// Keeps the entry with the greatest `modified`; an equal one met later wins.
  void offer(std::optional<std::size_t>& best, std::size_t candidate) const {
    // Compares `modified`, not `timeline_sort_ts`, so a cover can differ from the first image of
    // the folder's listing, which is sorted by the latter.
    if (!best || entries_[candidate].modified >= entries_[*best].modified) best = candidate;
  }

  // Not owned; the indexes in the members below refer to positions in this vector.
  const std::vector<ImageEntry>& entries_;
  std::vector<Group> groups_;
  std::unordered_map<std::string, std::size_t> group_index_;
  std::unordered_map<std::string, std::vector<std::size_t>> groups_by_key_;
  // Newest entry directly in a folder, by the folder's exact key.
  std::unordered_map<std::string, std::optional<std::size_t>> best_at_;
  // Newest entry anywhere below a folder, by its key with a closing slash.
  std::unordered_map<std::string, std::optional<std::size_t>> best_below_;
  // The keys are views of the path texts inside `entries_`, not copies.
  std::unordered_map<std::string_view, std::uint64_t> path_modified_;
  std::unordered_map<std::string, std::vector<std::string>> children_by_prefix_;
};

// The two English names match in any ASCII letter case, the two Japanese ones only exactly. A
// match makes `build_folder_tree` show the root even without media.
bool is_profile_folder_name(std::string_view text) {
  const auto name = last_component(text);
  if (!name) return false;
  const std::string lower = ascii_lower(*name);
  return lower == "pictures" || lower == "downloads" || *name == "ピクチャ" || *name == "ダウンロード";
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const FolderTreeNode& node) {
  out = nlohmann::ordered_json::object();
  out["name"] = node.name;
  out["path"] = node.path;
  // Set before the loop so that a folder without children gives an empty array rather than null.
  out["children"] = nlohmann::ordered_json::array();
  // The conversion of `child` calls this function again, so the whole subtree is written.
  for (const auto& child : node.children) out["children"].push_back(child);
  out["image_count"] = node.image_count;
  out["direct_image_count"] = node.direct_image_count;
  // Without an image the key stays in the object with the value null.
  out["direct_latest_image"] = node.direct_latest_image ? nlohmann::ordered_json(*node.direct_latest_image) : nullptr;
  out["latest_image"] = node.latest_image ? nlohmann::ordered_json(*node.latest_image) : nullptr;
}

// Collects the folders to show, chooses the roots, then builds one tree for each root. The folder
// test is passed in and is asked only about the three picture folder names inside OneDrive roots.
std::vector<FolderTreeNode> build_folder_tree(const std::vector<ImageEntry>& entries,
                                              const std::vector<std::string>& scan_roots,
                                              const std::function<bool(const std::string&)>& is_folder) {
  const bool debug = debug_enabled();

  std::unordered_set<std::string> root_keys;
  for (const auto& root : scan_roots) root_keys.insert(path_compare_key(root));

  // Folder set: every folder holding media and its ancestors up to, not including, a scan root.
  std::unordered_set<std::string> media_folders;
  std::unordered_set<std::string> folder_set;
  for (const auto& entry : entries) {
    const auto parent = parent_text(entry.path);
    if (!parent) continue;
    std::string folder(*parent);
    // The ancestors of a folder seen before are already in the set, so many images in one folder
    // cost a single climb.
    if (!media_folders.insert(folder).second) continue;
    folder_set.insert(folder);
    std::string_view current = folder;
    for (auto slash = current.rfind('/'); slash != std::string_view::npos; slash = current.rfind('/')) {
      current = current.substr(0, slash);
      std::string ancestor(current);
      // With scan root "/p", the folder "/p/a/b" adds itself and "/p/a", then stops at "/p". Keys
      // are compared, so a root spelled differently but with the same key stops the climb too.
      if (root_keys.contains(path_compare_key(ancestor))) break;
      // An ancestor already present was followed upwards when it was inserted, so the rest of the
      // way is known.
      if (!folder_set.insert(std::move(ancestor)).second) break;
    }
  }
  // Hash order is arbitrary; sorting makes the result the same for the same input.
  std::vector<std::string> sorted_set(folder_set.begin(), folder_set.end());
  std::sort(sorted_set.begin(), sorted_set.end());

  if (debug) {
    write_diag_line(fmt::format("[build_tree] images={} distinct_folders_with_media={} scan_dir_roots={}",
                                entries.size(), media_folders.size(), scan_roots.size()));
  }

  // Display roots: the scan roots, plus the picture folder inside each OneDrive root.
  std::vector<std::string> display_roots = scan_roots;
  // Starting from the scan roots' keys keeps a picture folder that is itself a scan root from
  // being listed twice.
  std::unordered_set<std::string> display_keys = root_keys;
  for (const auto& root : scan_roots) {
    if (!is_onedrive_folder_name(root)) continue;
    for (const char* child : {"Pictures", "画像", "ピクチャ"}) {
      const std::string text = join_text(root, child);
      if (!is_folder(text)) continue;
      if (!display_keys.insert(path_compare_key(text)).second) continue;
      display_roots.push_back(text);
      if (debug) write_diag_line(fmt::format("[build_tree] add display_root (onedrive child): {}", text));
    }
  }

  std::vector<std::string> album_roots;
  for (const auto& root : display_roots) {
    const bool onedrive_force = is_onedrive_folder_name(root);
    const bool profile_force = is_profile_folder_name(root);
    const std::string key = path_compare_key(root);
    const std::string prefix = key_prefix(key);
    const bool has_media = std::any_of(sorted_set.begin(), sorted_set.end(), [&](const std::string& folder) {
      const std::string folder_key = path_compare_key(folder);
      // The prefix comes from `key_prefix`, as in the tree's lookups, so root and descendants are
      // matched by the same rule there and here.
      return folder_key == key || folder_key.starts_with(prefix);
    });
    const bool show = onedrive_force || profile_force || has_media;
    if (debug) {
      write_diag_line(fmt::format(
          "[build_tree] album root {} -> {} (onedrive_force={} profile_force={} has_media_under_root={})", root,
          show ? "SHOW" : "skip", onedrive_force, profile_force, has_media));
    }
    if (show) album_roots.push_back(root);
  }
  std::sort(album_roots.begin(), album_roots.end());

  const TreeBuilder builder(entries, sorted_set);
  std::vector<FolderTreeNode> trees;
  trees.reserve(album_roots.size());
  for (const auto& root : album_roots) trees.push_back(builder.build(root));
  return trees;
}

// The list's lock is already released when the scan roots are computed and the tree is built.
std::vector<FolderTreeNode> get_folder_tree(shell::App& app) {
  const std::vector<ImageEntry> entries = copy_list(app);
  std::vector<std::string> roots;
  for (const auto& root : get_scan_dirs(app)) roots.push_back(path_to_slash_string(root));
  return build_folder_tree(entries, roots, exists_as_folder);
}

// Compares canonical forms where both can be had, so a folder reached through a link still
// matches. Otherwise it falls back to the compare keys, for all entries if the folder has no
// canonical form, or just for the entry that lacks one.
std::vector<ImageEntry> filter_at_or_under(const std::vector<ImageEntry>& entries, const std::string& folder) {
  const auto canonical_folder = canonical_text(folder);
  const std::string folder_key = path_compare_key(folder);
  CanonicalCache canonical;
  std::vector<ImageEntry> out;
  for (const auto& entry : entries) {
    bool match = false;
    std::optional<std::string> entry_canonical;
    if (canonical_folder) entry_canonical = canonical.file(entry.path).canonical;
    if (canonical_folder && entry_canonical) {
      match = canonical_at_or_under(*entry_canonical, *canonical_folder);
    } else {
      match = key_is_same_or_under(path_compare_key(entry.path), folder_key);
    }
    if (match) out.push_back(entry);
  }
  return out;
}

// Only the parent folder is made canonical here, not the entry, so a linked file belongs to the
// folder that holds the link.
std::vector<ImageEntry> filter_directly_in(const std::vector<ImageEntry>& entries, const std::string& folder) {
  const auto canonical_folder = canonical_text(folder);
  const std::string folder_key = path_compare_key(folder);
  CanonicalCache canonical;
  std::vector<ImageEntry> out;
  for (const auto& entry : entries) {
    const auto parent = parent_text(entry.path);
    if (!parent) continue;
    const std::string parent_string(*parent);
    bool match = false;
    const std::optional<std::string>* parent_canonical = nullptr;
    if (canonical_folder) parent_canonical = &canonical.folder(parent_string);
    // The pointer is null when the folder has no canonical form; the order of the two tests keeps
    // it from being dereferenced then.
    if (canonical_folder && *parent_canonical) {
      match = **parent_canonical == *canonical_folder;
    } else {
      match = path_compare_key(parent_string) == folder_key;
    }
    if (match) out.push_back(entry);
  }
  return out;
}

std::vector<ImageEntry> get_images_in_folder(shell::App& app, const std::string& folder) {
  const std::string trimmed(existing_or_trimmed(folder));
  auto out = filter_at_or_under(copy_list(app), trimmed);
  sort_newest_first(out, &ImageEntry::timeline_sort_ts);
  return out;
}

std::vector<ImageEntry> get_images_directly_in_folder(shell::App& app, const std::string& folder) {
  const std::string trimmed(existing_or_trimmed(folder));
  auto out = filter_directly_in(copy_list(app), trimmed);
  sort_newest_first(out, &ImageEntry::timeline_sort_ts);
  return out;
}

// Links are followed, so a broken one is "missing". So is anything that exists but is neither
// folder nor regular file, such as a socket or a device.
std::string path_entry_kind(const std::string& path) {
  const std::string trimmed(existing_or_trimmed(path));
  struct stat st {};
  if (trimmed.empty() || ::stat(trimmed.c_str(), &st) != 0) return "missing";
  if (S_ISDIR(st.st_mode)) return "directory";
  if (S_ISREG(st.st_mode)) return "file";
  return "missing";
}

}  // namespace lumora
