// The file watcher: keeps the image list in step with the disk between scans (inotify, recursive).
//
// One watcher per process. start_file_watcher starts it on the blocking pool the first time and
// answers null; later calls (a reloaded page) find it running and do nothing else. It watches
// every folder under each scan root, adds entries for media files and folders that appear,
// dates them, and the entries of files replaced or written again, by their capture dates as the
// hydration does, removes the entries of paths that disappear or move away, follows changes of
// the scan roots at every 2 s pause, and sends "images_updated" at most once every 1.5 s. A scan
// whose walk began before the watches were in place, or before a change the watcher made, is
// followed by one more walk of the roots, merged into the list.
#pragma once

#include <chrono>
#include <filesystem>
#include <vector>

namespace lumora {

struct ImageEntry;

/// Removes every entry at or under any of `paths`, exactly as `remove_entries_for_path` does for
/// each of them, in one pass over the list. The caller holds the list's lock.
void remove_entries_for_paths(std::vector<ImageEntry>& entries, const std::vector<std::filesystem::path>& paths);

/// How long the watcher waits before it tries again a root folder that exists but could not be
/// watched, when it waited `previous` before this failure (zero at the first one): 2 s at first,
/// then twice as long each time, up to 5 minutes.
std::chrono::steady_clock::duration next_root_retry_wait(std::chrono::steady_clock::duration previous);

/// What a merge makes of the size and time on record of a listed file that the walk found.
enum class RecordCheck {
  distrust,  ///< notifications were lost: no record stands for its file any more
  compare,   ///< a record stands while the walk found the same size and time
};

/// Brings `entries` in line with a fresh walk of `roots`: entries at or under a root whose path
/// the walk did not find go, walked paths not yet listed are appended in walk order, and every
/// other entry stays as it is, in place, its record judged by `records`. True when an entry
/// went or came. Pure; the caller holds the list's lock.
bool merge_rescan(std::vector<ImageEntry>& entries, const std::vector<ImageEntry>& fresh,
                  const std::vector<std::filesystem::path>& roots, RecordCheck records = RecordCheck::distrust);

}  // namespace lumora
