// The image library: the list of scanned media files shared by every subsystem, the scan roots,
// the folder walker, and the commands that read and rebuild the list.
//
// The library subsystem is split over several files; the ones that other code may call are
// declared here. Two groups of commands live in files of their own and are declared at the end:
// the favorites (favorites.cpp) and the file watcher (watcher.cpp). They code against the
// functions of this header; please keep the signatures below stable.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumora {

namespace shell {
class App;
}
class CommandTable;

// ---------------------------------------------------------------------------------------------
// Entries and the shared list

/// One media file known to the library. JSON: exactly these five keys, in this order.
struct ImageEntry {
  std::string path;                    ///< slash form of the file's path (`path_to_slash_string`)
  std::string name;                    ///< file name, lossy text
  std::uint64_t modified = 0;          ///< last-write time, whole seconds since 1970 (0 before 1970)
  std::uint64_t size = 0;              ///< bytes
  /// Timeline sort time: `modified` until hydration re-dates it by the capture date; the watcher
  /// dates a file it lists or sees replaced the same way.
  std::uint64_t timeline_sort_ts = 0;
  /// Not part of the JSON form: the scan found a regular file here (no link), and `size` and
  /// `modified` are its metadata, kept current by the watcher. The day groups then read no
  /// metadata of their own for it.
  bool scanned_plain_file = false;
};
/// The JSON form, keys in field order (only ordered JSON keeps them).
void to_json(nlohmann::ordered_json& out, const ImageEntry& entry);

/// Managed state: the one ordered list of entries behind one mutex.
/// Writers and readers lock `mutex` around every access. Never hold it across a walk
/// of the file system: walk first, then swap or merge under the lock.
struct ImageList {
  std::mutex mutex;
  std::vector<ImageEntry> entries;
  /// How many scans replaced `entries`, and when the walk of the last one began: the file
  /// watcher walks its roots again after a swap that may have missed or undone its changes.
  std::uint64_t scans_swapped = 0;
  std::chrono::steady_clock::time_point last_scan_began{};
};

/// The payload of "images_updated": {"removed_paths":[...]}; an empty list asks the page to reload.
struct ImagesUpdatedPayload {
  std::vector<std::string> removed_paths;
};
void to_json(nlohmann::json& out, const ImagesUpdatedPayload& payload);

/// Sends "images_updated" with the payload to every page. The emit's outcome is ignored.
void emit_images_updated(shell::App& app, const ImagesUpdatedPayload& payload);

/// The media extensions, lower case: jpg jpeg png webp bmp gif svg tif tiff heic heif avif,
/// mp4 mov m4v webm, pdf. The one table of what the library lists and of the files a start-up,
/// a second start or the desktop's "Open with" opens (the page reads it with get_media_extensions).
std::span<const std::string_view> media_extensions();

/// True when the extension of the path's last component is a media extension (any letter case).
/// Names only: a folder called "x.jpg" passes too, so callers that want files test the type first.
bool is_media_path(const std::filesystem::path& path);

/// The entry for one file path, from its metadata with links followed: path in slash form, name,
/// modified (0 before 1970), size, and timeline_sort_ts = modified.
/// Nothing when the metadata cannot be read or the path is not a regular file (a folder, a FIFO,
/// a socket or a device is never an entry, whatever its name).
std::optional<ImageEntry> make_image_entry(const std::filesystem::path& path);

/// Removes every entry at or under `path` (equal slash form, equal `path_compare_key`, or a key
/// below it) and keeps the rest in order. The caller holds the list's lock and compares the
/// length before and after to learn whether anything went.
void remove_entries_for_path(std::vector<ImageEntry>& entries, const std::filesystem::path& path);

/// Files renamed on disk, (old path text, new path): each entry whose `path_compare_key` is an old
/// path's takes the new path in slash form and its name, in place; when the list already holds
/// the new path (the watcher saw it first) the old entry goes instead. The caller holds the lock.
void rename_entries(std::vector<ImageEntry>& entries,
                    const std::vector<std::pair<std::string, std::filesystem::path>>& moves);

// ---------------------------------------------------------------------------------------------
// The thumbnail cache folder, which is never part of the library

/// Tests paths against the thumbnail cache folder (the local data folder joined with "thumbs")
/// as `is_in_thumb_cache_dir` does, with the folder's key computed once per scan or watcher
/// event; when the local data folder cannot be resolved it contains nothing.
class ThumbCacheFilter {
 public:
  explicit ThumbCacheFilter(shell::App& app);
  /// True when the path is the cache folder or lies below it (by `path_compare_key`).
  bool contains(const std::filesystem::path& path) const;
  /// False when no path at or below `root` can lie in the cache folder, so that the entries
  /// walked from that root need no test.
  bool may_contain_under(const std::filesystem::path& root) const;
  /// The cache folder in slash form; empty when it cannot be resolved.
  const std::string& folder() const { return folder_; }

 private:
  std::string folder_, key_;
};

// ---------------------------------------------------------------------------------------------
// Scan roots

/// The `scan_folders` of the current settings (read under the settings cache's lock).
std::vector<std::string> current_scan_folders(shell::App& app);

/// The effective scan roots, computed afresh at every call: built-in roots, then the settings'
/// scan folders, then the LUMORA_EXTRA_SCAN pieces; only existing absolute folders, each once,
/// none inside another, in the order the prune leaves. Prints the "[get_scan_dirs]" debug lines.
/// Any thread.
std::vector<std::filesystem::path> get_scan_dirs(shell::App& app);

// ---------------------------------------------------------------------------------------------
// The folder walker

/// The walker's depth argument that every caller passes: no limit.
inline constexpr std::size_t kUnlimitedDepth = std::numeric_limits<std::size_t>::max();
/// The walk error list never holds more texts than this.
inline constexpr std::size_t kMaxWalkErrors = 24;

/// Walks the folder tree under `root` depth first, in the order the file system lists each
/// folder, and answers an entry for every regular media file (`is_media_path`) in walk order.
/// `path` of each entry is the root as given (slash form) joined with the relative path.
/// Links are skipped unless the root lies in a OneDrive folder (a component named "OneDrive",
/// "OneDrive - …" or "OneDrive-…", any letter case); followed links keep their own path, and a
/// link that cannot be read or that leads back to one of its ancestors is a walk error. The
/// root itself is always entered. Walk errors are appended to `errors` while it holds fewer than
/// `kMaxWalkErrors` texts. Never fails; yields the thread after every 768 items. Prints the
/// "[scan]" debug lines. Touches no shared state: call it without holding any lock.
std::vector<ImageEntry> collect_scan_entries(const std::filesystem::path& root, std::size_t max_depth,
                                             std::vector<std::string>& errors);

// ---------------------------------------------------------------------------------------------
// Timeline dates

/// Reads the capture date of a still image (seconds since 1970) from its EXIF, as the timeline
/// sorts by it; nothing when the file has none that parses. The metadata subsystem offers it.
using CaptureTimeReader = std::optional<std::uint64_t> (*)(const std::filesystem::path& path);

/// Sets the reader the timeline's sort times use; without one every entry sorts by its
/// modification time. Call it at start-up, before the first hydration. Any thread.
void set_capture_time_reader(CaptureTimeReader reader);

/// Told of each file the watcher saw appear, change or go under a path (a new file, one written
/// again or replaced, one deleted or moved away), after the list took the change: what other
/// subsystems keep of a file by its path alone, as the thumbnail cache does, stands for another
/// picture then. Runs on the watcher's thread.
using FileChangeListener = void (*)(shell::App& app, const std::filesystem::path& path);

/// Sets the listener of the watcher's file changes (none by default). Call it at start-up. Any thread.
void set_file_change_listener(FileChangeListener listener);

/// The timeline day of a sort time in the local time zone, as "YYYY/MM/DD".
std::string timeline_day_text(std::uint64_t seconds);

// ---------------------------------------------------------------------------------------------
// Commands

/// Declares the library's commands (scan, hydration, date groups, folder listings and tree,
/// viewer folders, get_effective_scan_roots).
void register_library_commands(CommandTable& table);

/// Declares the favorites commands (favorites.cpp).
void register_favorites_commands(CommandTable& table);

/// Declares start_file_watcher (watcher.cpp).
void register_watcher_commands(CommandTable& table);

/// The folder's direct child files (links followed) with an image extension (jpg, jpeg, png, tif,
/// tiff, webp, heic, heif, avif; any case), as lossy path texts in byte order; entries that cannot
/// be read are skipped. A folder that cannot be listed: the I/O error's text. Any thread.
std::expected<std::vector<std::string>, std::string> get_image_paths_in_folder(const std::string& folder);

}  // namespace lumora
