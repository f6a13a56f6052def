// The image library's own pieces: records of its answers, text helpers of paths, and the command
// bodies, shared by the files of src/library and by its tests. Other subsystems use library.hpp.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/atomic_file.hpp"
#include "library/library.hpp"

namespace lumora {

// ---------------------------------------------------------------------------------------------
// Path texts, by path syntax only (no file-system access)

/// The last component of a path text, trailing "/" ignored; nothing for "/", "" and "..".
std::optional<std::string_view> last_component(std::string_view text);

/// The parent of a path text, trailing "/" ignored: "/a" for "/a/b", "/" for "/a", "" for "a";
/// nothing for "/" and "".
std::optional<std::string_view> parent_text(std::string_view text);

/// `base` joined with `name`: one "/" between them unless `base` is empty or already ends with "/".
std::string join_text(std::string_view base, std::string_view name);

/// `is_media_path` of a last path component.
bool is_media_name(std::string_view name);

/// The key with its trailing "/" removed, followed by "/": what every key below it begins with.
std::string key_prefix(std::string_view key);

/// Seconds since 1970 of a file time, 0 before 1970.
std::uint64_t seconds_since_epoch(const struct timespec& time);

/// The last component of the path, lower-cased, is "onedrive" or begins with "onedrive-" or
/// "onedrive - ". OneDrive, OneDrive - Personal, OneDrive-Team yes; OneDriveTemp no.
bool is_onedrive_folder_name(std::string_view path_text);

/// Sorts by the given time, newest first, keeping the order of equal times. The order is found
/// on indexes and applied in place, so a big list needs no second buffer of entries.
void sort_newest_first(std::vector<ImageEntry>& entries, std::uint64_t ImageEntry::*time);

// ---------------------------------------------------------------------------------------------
// Canonical forms of many listed paths, at one metadata query per file

/// Memoises the canonical form of folders, so that the canonical form of a listed file that is
/// not a link is its folder's canonical form joined with its name. One `lstat` per file; links,
/// odd names and anything in doubt take the full canonicalisation. Single-threaded.
class CanonicalCache {
 public:
  struct FileFacts {
    std::optional<std::string> canonical;  ///< nothing when the path cannot be canonicalised
    bool has_metadata = false;             ///< metadata with links followed could be read
    std::uint64_t size = 0;
    std::uint64_t modified = 0;            ///< seconds since 1970, 0 before 1970
  };
  /// The canonical form of a folder text (links followed), memoised.
  const std::optional<std::string>& folder(const std::string& text);
  /// The canonical form and metadata (links followed) of a file path text.
  FileFacts file(const std::string& text);
  /// The same for a regular file, no link itself, whose size and time are on record: only its
  /// folder is canonicalised. Falls back to `file` where the path has no plain folder and name.
  FileFacts recorded_file(const std::string& text, std::uint64_t size, std::uint64_t modified);

  CanonicalCache() = default;
  CanonicalCache(const CanonicalCache&) = delete;
  CanonicalCache& operator=(const CanonicalCache&) = delete;
  ~CanonicalCache();

 private:
  /// A few open folders, so that a file's metadata is read relative to its folder (one name
  /// to look up instead of the whole path). Slots are picked by the folder text's hash.
  struct OpenFolder {
    std::string text;
    int fd = -1;
  };
  int open_folder(const std::string& text);
  /// Sets `facts.canonical` to the canonical folder of `text` joined with its name; false when
  /// the path has no plain folder and name or the folder cannot be canonicalised.
  bool canonical_in_folder(const std::string& text, FileFacts& facts);

  std::unordered_map<std::string, std::optional<std::string>> folders_;
  std::vector<OpenFolder> open_;
};

/// The canonical form of a path text as text, or nothing.
std::optional<std::string> canonical_text(const std::filesystem::path& path);

// ---------------------------------------------------------------------------------------------
// Scan roots

/// `get_scan_dirs` with the settings' scan folders given: the body behind it.
std::vector<std::filesystem::path> compute_scan_dirs(const std::vector<std::string>& scan_folders);

/// Command get_effective_scan_roots: the roots of `get_scan_dirs` in slash form.
std::vector<std::string> get_effective_scan_roots(shell::App& app);

// ---------------------------------------------------------------------------------------------
// Library scan

/// The blocking part of scan_all_images: walks every root, replaces the list, emits the events;
/// answers the number of entries.
std::uint64_t run_library_scan(shell::App& app);

/// Command scan_all_images: runs the scan on the blocking pool and waits for it (its command task
/// runs on the wait pool); 0 when it failed.
std::uint64_t scan_all_images(shell::App& app);

// ---------------------------------------------------------------------------------------------
// Timeline

/// The argument of get_date_groups; thumbSize is read and checked, and has no effect.
struct DateGroupsQuery {
  std::optional<std::uint32_t> thumb_size;
};

/// One day of the timeline. JSON keys: date, paths, total.
struct DateGroup {
  std::string date;
  std::vector<std::string> paths;
  std::uint64_t total = 0;
};
void to_json(nlohmann::ordered_json& out, const DateGroup& group);

/// The capture date that dates `path` on the timeline: the capture-time reader's answer, nothing
/// without a reader, for a PDF (never opened here) or a file without a date that parses. An
/// entry with none sorts by its modification time. Reads the file; call it without the list's lock.
std::optional<std::uint64_t> timeline_capture_time(std::string_view path);

/// Re-dates the list from EXIF capture dates: works on a copy without the lock, then merges the
/// new sort times into the list as it is by then (by path) and sorts it newest first.
void hydrate_timeline_task(ImageList& list);

/// Command hydrate_timeline_sort_timestamps: starts the hydration on the blocking pool and answers
/// at once; that task emits "timeline_hydrated" when it is done, also after a failure.
void hydrate_timeline_sort_timestamps(shell::App& app);

/// The day groups of a list of entries (the list is copied by the caller).
std::vector<DateGroup> build_date_groups(std::vector<ImageEntry> entries);

// ---------------------------------------------------------------------------------------------
// Folder listings and the tree

/// One folder of the album tree. JSON keys in field order; absent images are null.
struct FolderTreeNode {
  std::string name;
  std::string path;
  std::vector<FolderTreeNode> children;
  std::uint64_t image_count = 0;
  std::uint64_t direct_image_count = 0;
  std::optional<std::string> direct_latest_image;
  std::optional<std::string> latest_image;
};
void to_json(nlohmann::ordered_json& out, const FolderTreeNode& node);

/// The album trees of `entries` under the scan roots (slash texts, in root order).
/// `is_folder` tells whether a OneDrive root's Pictures child exists (links followed).
std::vector<FolderTreeNode> build_folder_tree(const std::vector<ImageEntry>& entries,
                                              const std::vector<std::string>& scan_roots,
                                              const std::function<bool(const std::string&)>& is_folder);

std::vector<ImageEntry> get_images_in_folder(shell::App& app, const std::string& folder);
std::vector<ImageEntry> get_images_directly_in_folder(shell::App& app, const std::string& folder);
std::vector<FolderTreeNode> get_folder_tree(shell::App& app);
/// "directory", "file" or "missing".
std::string path_entry_kind(const std::string& path);

/// The entries at or under `folder` (canonical forms where both exist, else by key), in list order.
std::vector<ImageEntry> filter_at_or_under(const std::vector<ImageEntry>& entries, const std::string& folder);
/// The entries whose parent folder is `folder`, in list order.
std::vector<ImageEntry> filter_directly_in(const std::vector<ImageEntry>& entries, const std::string& folder);

// ---------------------------------------------------------------------------------------------
// Viewer folders

/// What the viewer's folder scan found. JSON keys in field order; shallowPathViolations only
/// when not empty.
struct ScanFolderResult {
  std::vector<ImageEntry> entries;
  std::string normalized_folder;
  std::string resolved_folder;
  bool used_canonicalize_fallback = false;
  bool root_exists = false;
  bool root_is_dir_before_resolve = false;
  bool root_is_dir_after_resolve = false;
  std::vector<std::string> walk_errors;
  std::vector<std::string> shallow_path_violations;
};
void to_json(nlohmann::ordered_json& out, const ScanFolderResult& result);

struct ViewerFolderNavRow {
  std::string row_kind;  ///< "current", "parent" or "subfolder"
  std::string label;
  std::string path;
  std::uint64_t image_count = 0;
};
struct ViewerFolderNav {
  std::string current_folder;
  std::vector<ViewerFolderNavRow> rows;
};
void to_json(nlohmann::ordered_json& out, const ViewerFolderNavRow& row);
void to_json(nlohmann::ordered_json& out, const ViewerFolderNav& nav);

/// Trimmed, trailing "/" removed while longer than one character, "X:" given a "/".
std::string normalize_folder_path(std::string_view raw);

struct ResolvedFolder {
  std::filesystem::path path;
  bool used_canonicalize_fallback = false;
};
/// The folder to list: the normalised text when it is a folder, else a canonical form that is.
ResolvedFolder resolve_folder_path(std::string_view raw);

/// The number of entries whose key equals `key` or lies below it.
std::uint64_t count_images_under(const std::vector<ImageEntry>& entries, std::string_view key);

ScanFolderResult scan_folder_media_for_viewer(shell::App& app, const std::string& folder, bool recurse);
/// The scan without the list's sort times: what scan_folder_media_for_viewer finds on disk.
ScanFolderResult scan_folder_on_disk(const std::string& folder, bool recurse, const ThumbCacheFilter* cache);
ScanFolderResult probe_directory_scan_path(const std::string& folder);
std::vector<std::string> get_subfolders(const std::string& folder);

/// The navigation rows of `folder` over a copy of the list.
ViewerFolderNav build_viewer_folder_nav(const std::vector<ImageEntry>& entries, const std::string& folder);
ViewerFolderNav get_viewer_folder_nav_modal(shell::App& app, const std::string& folder);

}  // namespace lumora
