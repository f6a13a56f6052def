// The library scan, which rebuilds the shared list from every scan root.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <iterator>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "library/library_internal.hpp"
#include "library/walk.hpp"
#include "core/diagnostics.hpp"
#include "core/path_keys.hpp"
#include "shell/shell.hpp"

namespace lumora {

namespace fs = std::filesystem;

namespace {

/// The text of "scan_progress" for a root: its folder name (empty for "/") and the suffix.
std::string progress_text(const fs::path& root) {
  const auto name = last_component(root.native());
  return (name ? lossy_utf8(*name) : std::string()) + "をスキャン中...";
}

}  // namespace

std::uint64_t run_library_scan(shell::App& app) {
  const bool debug = debug_enabled();
  const auto roots = get_scan_dirs(app);
  if (debug) {
    write_diag_line(fmt::format("[scan_all_images] {} scan root(s):", roots.size()));
    for (const auto& root : roots) write_diag_line(fmt::format("  {}", path_lossy_text(root)));
  }
  const ThumbCacheFilter cache(app);

  const auto began = std::chrono::steady_clock::now();
  // The walks hold the names their files point to until the entries are made.
  std::vector<FolderWalk> walks;
  walks.reserve(roots.size());
  std::vector<WalkedFile> files;
  for (const auto& root : roots) {
    app.emit("scan_progress", progress_text(root));
    std::vector<std::string> errors;  // the scan does not report walk errors
    FolderWalk& walk = walks.emplace_back(root, kUnlimitedDepth, errors);
    const auto& walked = walk.files();
    const std::size_t found_here = walked.size();
    const std::size_t first = files.size();
    if (cache.may_contain_under(root)) {
      std::copy_if(walked.begin(), walked.end(), std::back_inserter(files),
                   [&](const WalkedFile& file) { return !cache.contains(walked_path_text(file)); });
    } else if (files.empty()) {
      files = walk.take_files();
    } else {
      files.insert(files.end(), walked.begin(), walked.end());
    }
    const std::size_t kept = files.size() - first;
    if (debug && kept != found_here) {
      write_diag_line(fmt::format("[scan] removed {} path(s) as under thumb cache (folder={})",
                                  found_here - kept, path_to_slash_string(root)));
    }
    if (debug) {
      for (std::size_t i = first; i < files.size(); ++i) {
        app.emit("scan_trace", "[scan] found file=" + walked_path_text(files[i]));
      }
    }
  }

  // Newest first, equal times in walk order; each entry is made once, in its place.
  std::vector<ImageEntry> found;
  {
    const auto order = newest_first_order(files);
    found = make_walked_entries(files, &order);
  }
  std::vector<WalkedFile>().swap(files);
  walks.clear();
  const std::uint64_t count = found.size();

  auto list = app.state_of<ImageList>();
  {
    std::lock_guard lock(list->mutex);
    found.swap(list->entries);
    ++list->scans_swapped;
    list->last_scan_began = began;
  }
  // The old list is freed outside the lock and after the answer, on another pool thread; then
  // the walk's memory goes back to the system, not kept by the pool's threads.
  auto old = std::make_shared<std::vector<ImageEntry>>(std::move(found));
  app.spawn_blocking([old] {
    std::vector<ImageEntry>().swap(*old);
    ::malloc_trim(0);
  });

  app.emit("scan_complete", count);
  return count;
}

std::uint64_t scan_all_images(shell::App& app) {
  auto done = std::make_shared<std::promise<std::uint64_t>>();
  auto answer = done->get_future();
  shell::App handle = app;
  app.spawn_blocking([handle, done]() mutable {
    try {
      done->set_value(run_library_scan(handle));
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  try {
    return answer.get();
  } catch (...) {
    return 0;  // the list keeps its old content and no "scan_complete" was sent
  }
}

}  // namespace lumora
