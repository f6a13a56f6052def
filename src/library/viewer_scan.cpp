// The viewer's folder scan: the media files of one folder (directly or at any depth), the probe of
// a folder path, the child folders on disk, and the plain image files of a folder.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include "library/library_internal.hpp"
#include "core/path_keys.hpp"
#include "shell/shell.hpp"

namespace lumora {

namespace fs = std::filesystem;

namespace {

// Reads folders from disk and returns what they hold, with path facts and errors carried in the
// result rather than thrown away. A full scan normalizes the path, resolves it to a real
// directory, collects entries, drops those in the thumbnail cache and checks the shallow ones. The
// app-level scan then lays the shared list's sort times over the entries and sorts them newest
// first. The probe goes through the same resolving but lists nothing, while the subfolder and
// image listings work from the folder text without that resolving step.
constexpr std::size_t sort_time_map_cap = 65536;

// Symbolic links are followed, so a link counts as what it points to. An empty path fails without
// a system call, and `st` may be read only after a true result.
bool stat_follow(const std::string& path, struct stat& st) { return !path.empty() && ::stat(path.c_str(), &st) == 0; }

bool is_directory(const std::string& path) {
  struct stat st {};
  return stat_follow(path, st) && S_ISDIR(st.st_mode);
}

/// The names in a folder, in the order the file system lists them; the open error when it
/// cannot be listed. Read errors in the middle of the listing are appended to `item_errors`.
std::expected<std::vector<std::string>, int> list_names(const std::string& folder, std::vector<std::string>* item_errors) {
  DIR* dir = ::opendir(folder.empty() ? "" : folder.c_str());
  if (dir == nullptr) return std::unexpected(errno);
  std::vector<std::string> names;
  for (;;) {
    // `readdir` returns null both at the end and on an error. Only errno tells them apart, so it
    // has to be cleared before each call.
    errno = 0;
    const dirent* item = ::readdir(dir);
    if (item == nullptr) {
      // A read error ends the listing but keeps the names read so far. The size check stops this
      // function from adding to a list that already holds `kMaxWalkErrors` texts.
      if (errno != 0 && item_errors != nullptr && item_errors->size() < kMaxWalkErrors) {
        item_errors->push_back(os_error_text(errno));
      }
      break;
    }
    const std::string_view name = item->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

void to_json_strings(nlohmann::ordered_json& out, const char* key, const std::vector<std::string>& texts) {
  out[key] = nlohmann::ordered_json::array();
  for (const auto& text : texts) out[key].push_back(text);
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const ScanFolderResult& result) {
  out = nlohmann::ordered_json::object();
  out["entries"] = nlohmann::ordered_json::array();
  for (const auto& entry : result.entries) out["entries"].push_back(entry);
  out["normalizedFolder"] = result.normalized_folder;
  out["resolvedFolder"] = result.resolved_folder;
  out["usedCanonicalizeFallback"] = result.used_canonicalize_fallback;
  out["rootExists"] = result.root_exists;
  out["rootIsDirBeforeResolve"] = result.root_is_dir_before_resolve;
  out["rootIsDirAfterResolve"] = result.root_is_dir_after_resolve;
  to_json_strings(out, "walkErrors", result.walk_errors);
  if (!result.shallow_path_violations.empty()) to_json_strings(out, "shallowPathViolations", result.shallow_path_violations);
}

// Trailing slashes are dropped, but the last character stays, so "/" remains "/" and "/photos//"
// becomes "/photos".
std::string normalize_folder_path(std::string_view raw) {
  // A backslash is a file-name character here, so it is kept as it is.
  std::string text(existing_or_trimmed(raw));
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const auto is_ascii_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  // The loop above turns "C:/" into "C:", and the slash is put back here, so both spellings end up
  // as "C:/".
  if (text.size() == 2 && is_ascii_letter(text[0]) && text[1] == ':') text.push_back('/');
  return text;
}

// The normalized text wins if it is already a directory. Otherwise the canonical forms of the
// trimmed and then the normalized text are tried, and the flag is true only when one of these is
// used.
ResolvedFolder resolve_folder_path(std::string_view raw) {
  const std::string normalized = normalize_folder_path(raw);
  if (!normalized.empty() && is_directory(normalized)) return {normalized, false};
  const std::string trimmed(existing_or_trimmed(raw));
  if (!trimmed.empty()) {
    for (const std::string* candidate : {&trimmed, &normalized}) {
      if (auto canonical = canonical_text(*candidate); canonical && is_directory(*canonical)) return {*canonical, true};
    }
  }
  // Nothing resolved to a directory, yet the flag is false here as well. Callers must therefore
  // test the returned path themselves instead of reading success from the flag.
  return {normalized, false};
}

// `cache` may be null, in which case no entry is filtered out. If the resolved path is no
// directory, the result returns early with its path facts filled in and no entries.
ScanFolderResult scan_folder_on_disk(const std::string& folder, bool recurse, const ThumbCacheFilter* cache) {
  ScanFolderResult result;
  const std::string normalized = normalize_folder_path(folder);
  result.normalized_folder = path_to_slash_string(normalized);
  struct stat st {};
  result.root_exists = stat_follow(normalized, st);
  // `root_exists` is tested first because `st` holds nothing useful after a failed stat.
  result.root_is_dir_before_resolve = result.root_exists && S_ISDIR(st.st_mode);

  const ResolvedFolder resolved = resolve_folder_path(folder);
  const std::string resolved_text = resolved.path.native();
  result.used_canonicalize_fallback = resolved.used_canonicalize_fallback;
  result.resolved_folder = path_to_slash_string(resolved.path);
  result.root_is_dir_after_resolve = is_directory(resolved_text);
  if (!result.root_is_dir_after_resolve) return result;

  if (recurse) {
    result.entries = collect_scan_entries(resolved.path, kUnlimitedDepth, result.walk_errors);
  } else {
    auto names = list_names(resolved_text, &result.walk_errors);
    if (!names) {
      // A folder that cannot be opened gives a result with this one error and no entries, not a
      // failed call.
      result.walk_errors = {os_error_text(names.error())};
    } else {
      for (const auto& name : *names) {
        // The name is checked first so that no entry is built for files that are not media.
        if (!is_media_name(name)) continue;
        const std::string path = join_text(resolved_text, name);
        if (auto entry = make_image_entry(path)) result.entries.push_back(std::move(*entry));
      }
    }
  }

  if (cache != nullptr) {
    std::erase_if(result.entries, [&](const ImageEntry& entry) { return cache->contains(entry.path); });
  }

  // A shallow scan should yield only direct children of the resolved folder. Parents are compared
  // by key, and an entry that fails is reported by path but stays in `entries`.
  if (!recurse) {
    const std::string resolved_key = path_compare_key(resolved.path);
    for (const auto& entry : result.entries) {
      const auto parent = parent_text(entry.path);
      if (!parent || path_compare_key(std::string(*parent)) != resolved_key) {
        result.shallow_path_violations.push_back(entry.path);
      }
    }
  }
  return result;
}

ScanFolderResult scan_folder_media_for_viewer(shell::App& app, const std::string& folder, bool recurse) {
  const ThumbCacheFilter cache(app);
  ScanFolderResult result = scan_folder_on_disk(folder, recurse, &cache);
  if (!result.root_is_dir_after_resolve) return result;

  // Borrow the list's sort times (photo dates) by key; the lock is held only to build the map.
  std::unordered_map<std::string, std::uint64_t> sort_times;
  {
    auto list = app.state_of<ImageList>();
    std::lock_guard lock(list->mutex);
    // The cap bounds only the space reserved up front; a longer list still goes into the map in
    // full.
    sort_times.reserve(std::min(list->entries.size(), sort_time_map_cap));
    for (const auto& entry : list->entries) sort_times[path_compare_key(entry.path)] = entry.timeline_sort_ts;
  }
  // Entries the list does not know keep the sort time they were created with. Sorting has to wait
  // until this loop is done, since it orders by the very field changed here.
  for (auto& entry : result.entries) {
    if (auto it = sort_times.find(path_compare_key(entry.path)); it != sort_times.end()) {
      entry.timeline_sort_ts = it->second;
    }
  }
  sort_newest_first(result.entries, &ImageEntry::timeline_sort_ts);
  return result;
}

// Here `normalized_folder` and the before-resolve facts come from the trimmed text, without the
// slash stripping that a scan applies first.
ScanFolderResult probe_directory_scan_path(const std::string& folder) {
  ScanFolderResult result;
  const std::string trimmed(existing_or_trimmed(folder));
  result.normalized_folder = path_to_slash_string(trimmed);
  const ResolvedFolder resolved = resolve_folder_path(trimmed);
  result.used_canonicalize_fallback = resolved.used_canonicalize_fallback;
  result.resolved_folder = path_to_slash_string(resolved.path);
  struct stat st {};
  result.root_exists = stat_follow(trimmed, st);
  result.root_is_dir_before_resolve = result.root_exists && S_ISDIR(st.st_mode);
  result.root_is_dir_after_resolve = is_directory(resolved.path.native());
  return result;
}

// An empty path, an unreadable folder and a folder without children all give an empty list, so
// callers cannot tell them apart. Links to directories are included.
std::vector<std::string> get_subfolders(const std::string& folder) {
  const std::string trimmed(existing_or_trimmed(folder));
  if (trimmed.empty()) return {};
  auto names = list_names(trimmed, nullptr);
  if (!names) return {};
  std::vector<std::string> out;
  for (const auto& name : *names) {
    const std::string path = join_text(trimmed, name);
    if (is_directory(path)) out.push_back(path_to_slash_string(path));
  }
  // Folders whose keys compare equal keep the order in which the file system listed them.
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& a, const std::string& b) { return path_compare_key(a) < path_compare_key(b); });
  return out;
}

// The folder text is used exactly as given, with no trimming. A folder that cannot be opened is
// returned as an error text, unlike an empty folder, which gives an empty list.
std::expected<std::vector<std::string>, std::string> get_image_paths_in_folder(const std::string& folder) {
  static constexpr std::string_view extensions[] = {"jpg", "jpeg", "png", "tif", "tiff", "webp", "heic", "heif", "avif"};
  auto names = list_names(folder, nullptr);
  if (!names) return std::unexpected(os_error_text(names.error()));
  std::vector<std::string> out;
  for (const auto& name : *names) {
    const auto dot = name.rfind('.');
    // A leading dot does not start an extension: ".jpg" is skipped, while "a.b.JPG" is read as
    // "jpg" and kept.
    if (dot == std::string::npos || dot == 0) continue;
    const std::string extension = ascii_lower(std::string_view(name).substr(dot + 1));
    if (std::find(std::begin(extensions), std::end(extensions), extension) == std::end(extensions)) continue;
    const std::string path = join_text(folder, name);
    struct stat st {};
    // A directory named "x.jpg" or a dangling link is dropped here, since the name alone does not
    // prove a regular file.
    if (!stat_follow(path, st) || !S_ISREG(st.st_mode)) continue;
    out.push_back(path);
  }
  // The file system's listing order is unspecified, so sorting by plain string comparison makes
  // the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace lumora
