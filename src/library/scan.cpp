// The folder walker and the library scan that rebuilds the shared list from every scan root.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "library/library_internal.hpp"
#include "core/diagnostics.hpp"
#include "core/path_keys.hpp"
#include "shell/shell.hpp"

namespace lumora {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t yield_every = 768;

/// Links are followed under a OneDrive folder only: a component of the root's key named
/// "onedrive", "onedrive - …" or "onedrive-…" (ASCII letters in any case).
bool follows_links(const fs::path& root) {
  const std::string key = path_compare_key(root);
  std::string_view rest = key;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string lower = ascii_lower(rest.substr(0, slash));
    if (lower == "onedrive" || lower.starts_with("onedrive - ") || lower.starts_with("onedrive-")) return true;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return false;
}

/// Asks for huge pages under a big buffer about to be filled: one page fault per 2 MiB instead
/// of one per 4 KiB. Only whole huge pages inside the buffer are advised; a refusal is harmless.
void advise_huge_pages(void* data, std::size_t bytes) {
  constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + huge - 1) & ~(huge - 1);
  const std::uintptr_t last = (begin + bytes) & ~(huge - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

/// The entries of the regular files of a walk, made on a few threads while the walk itself goes
/// on: the walker hands over the names it found in a folder (with a duplicate of the folder's
/// descriptor), a worker reads their metadata and makes their entries, and at the end the walker
/// puts them among its own in walk order.
class StatPool {
 public:
  /// The files of one folder listing: names relative to `fd`, read into entries of their own.
  struct Batch {
    int fd = -1;
    std::string folder;  ///< the folder's path text, ending in "/"
    std::string names;   ///< the names, each followed by a NUL
    std::vector<std::uint32_t> name_at;
    std::size_t position = 0;  ///< the walker's own entries that come before these
    std::vector<ImageEntry> entries;  ///< the regular files among the names, in listing order
  };

  StatPool() = default;
  StatPool(const StatPool&) = delete;
  StatPool& operator=(const StatPool&) = delete;
  ~StatPool() { finish(); }

  /// Hands the batch over; its descriptor is closed once its files are read.
  void submit(Batch batch) {
    std::size_t waiting = 0;
    {
      std::lock_guard lock(mutex_);
      pending_files_ += batch.name_at.size();
      batches_.push_back(std::move(batch));
      waiting = batches_.size() - next_;
    }
    wake_.notify_one();
    if (workers_.empty() && pending_files_ >= start_workers_at) start();
    // Every waiting batch holds an open descriptor: past a few, the walker lends a hand.
    if (waiting > max_waiting || (workers_.empty() && waiting > 1)) work_one();
  }

  /// Reads whatever is left, on this thread too, and stops the workers.
  void finish() {
    while (work_one()) {
    }
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    wake_.notify_all();
    workers_.clear();  // joins
  }

  /// The batches in the order they were handed over; call after `finish`.
  std::deque<Batch>& batches() { return batches_; }

  /// Makes the entries of the batch's regular files (links not followed) and closes its folder
  /// unless told not to. A name that is gone or no regular file any more gives no entry.
  static void read(Batch& batch, bool close_folder = true) {
    batch.entries.reserve(batch.name_at.size());
    std::string path = batch.folder;
    for (const std::uint32_t at : batch.name_at) {
      const char* name = batch.names.c_str() + at;
      struct stat st {};
      if (::fstatat(batch.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      path.resize(batch.folder.size());
      path.append(name);
      ImageEntry& entry = batch.entries.emplace_back();
      entry.path = text_of(path);
      entry.name = text_of(name);
      entry.modified = seconds_since_epoch(st.st_mtim);
      entry.size = static_cast<std::uint64_t>(st.st_size);
      entry.timeline_sort_ts = entry.modified;
      entry.scanned_plain_file = true;
    }
    if (close_folder && batch.fd >= 0) ::close(batch.fd);
    batch.fd = -1;
    std::string().swap(batch.names);
  }

 private:
  static constexpr std::size_t start_workers_at = 256;
  static constexpr std::size_t max_waiting = 64;
  static constexpr unsigned max_workers = 4;

  void start() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const unsigned count = std::clamp(cores - 1, 1u, max_workers);
    for (unsigned i = 0; i < count; ++i) {
      workers_.emplace_back([this] {
        for (;;) {
          Batch* batch = nullptr;
          {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return closing_ || next_ < batches_.size(); });
            if (next_ >= batches_.size()) return;  // closing, nothing left
            batch = &batches_[next_++];
          }
          read(*batch);
        }
      });
    }
  }

  /// Takes the next waiting batch and reads it on this thread; false when none waits.
  bool work_one() {
    Batch* batch = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (next_ >= batches_.size()) return false;
      batch = &batches_[next_++];
    }
    read(*batch);
    return true;
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Batch> batches_;  // guarded by mutex_; elements stay where they are
  std::size_t next_ = 0;       // guarded by mutex_: the first batch nobody has taken
  bool closing_ = false;       // guarded by mutex_
  std::size_t pending_files_ = 0;
  std::vector<std::jthread> workers_;  // last member: joined first
};

/// One walk: depth first, each folder in the order the file system lists it.
class Walker {
 public:
  Walker(bool follow, std::size_t max_depth, std::vector<std::string>& errors)
      : follow_(follow), max_depth_(max_depth), errors_(errors), debug_(debug_enabled()) {}

  std::vector<ImageEntry> run(const fs::path& root) {
    const std::string root_text = root.native();
    item();
    struct stat st {};
    // The root is entered whatever it is, a link included.
    if (::stat(root_text.c_str(), &st) != 0) {
      walk_error(fmt::format("{}: {}", path_lossy_text(root), os_error_text(errno)));
      return std::move(out_);
    }
    if (S_ISDIR(st.st_mode)) {
      skipped(root_text, "non_file_directory_entry");
      if (max_depth_ > 0) {
        const int fd = ::open(root_text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
          walk_error(fmt::format("{}: {}", path_lossy_text(root), os_error_text(errno)));
        } else {
          ancestors_.push_back({st.st_dev, st.st_ino});
          std::string path = root_text;
          walk_folder(fd, path, 1);
          fill_in_metadata();
        }
      }
    } else if (S_ISREG(st.st_mode)) {
      file(root_text, st);
    } else {
      skipped(root_text, "non_file_other_entry");
    }
    return std::move(out_);
  }

 private:
  struct FolderId {
    dev_t dev;
    ino_t ino;
  };

  void item() {
    if (++items_ % yield_every == 0) std::this_thread::yield();
  }

  void walk_error(std::string description) {
    if (debug_) write_diag_line(fmt::format("[scan] skipped path=? reason=walk_error err={}", description));
    if (errors_.size() < kMaxWalkErrors) errors_.push_back(std::move(description));
  }

  void skipped(const std::string& path, std::string_view reason) {
    if (debug_) write_diag_line(fmt::format("[scan] skipped file={} reason={}", lossy_utf8(path), reason));
  }

  /// False, with the debug line, when a file's name is no media name.
  bool media_name(const std::string& path) {
    const auto name = last_component(path);
    if (name && is_media_name(*name)) return true;
    if (debug_) write_diag_line(fmt::format("[scan] skipped file={} reason=not_media_extension", lossy_utf8(path)));
    return false;
  }

  /// A regular file behind a link, with the target's metadata `st`: an entry when its name is
  /// a media name.
  void file(const std::string& path, const struct stat& st) {
    if (!media_name(path)) return;
    add(path, st, false);
  }

  /// `plain`: the name is a regular file itself, not a link to one.
  void add(const std::string& path, const struct stat& st, bool plain = true) {
    if (!batch_.name_at.empty()) hand_over(listing_fd_);  // the files listed before this one come first
    const auto name = last_component(path);
    ImageEntry entry;
    entry.path = text_of(path);
    entry.name = name ? text_of(*name) : std::string();
    entry.modified = seconds_since_epoch(st.st_mtim);
    entry.size = static_cast<std::uint64_t>(st.st_size);
    entry.timeline_sort_ts = entry.modified;
    entry.scanned_plain_file = plain;
    if (debug_) write_diag_line(fmt::format("[scan] found file={}", entry.path));
    out_.push_back(std::move(entry));
  }

  /// A regular file (by the folder's listing) with a media name, whose entry is made by `pool_`.
  void add_later(const char* name, const std::string& path) {
    if (batch_.name_at.empty()) batch_.folder.assign(path, 0, path.size() - std::strlen(name));
    batch_.name_at.push_back(static_cast<std::uint32_t>(batch_.names.size()));
    batch_.names.append(name);
    batch_.names.push_back('\0');
  }

  /// Hands the waiting files of the folder `fd` to the pool, with a descriptor of their own;
  /// reads them here when the descriptor cannot be had.
  void hand_over(int fd) {
    if (batch_.name_at.empty()) return;
    batch_.position = out_.size();
    batch_.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (batch_.fd < 0) {
      batch_.fd = fd;
      StatPool::read(batch_, false);
      out_.insert(out_.end(), std::make_move_iterator(batch_.entries.begin()),
                  std::make_move_iterator(batch_.entries.end()));
    } else {
      pool_.submit(std::move(batch_));
    }
    batch_ = StatPool::Batch();
  }

  /// Waits for the pool and puts the entries it made among the walker's own, in walk order.
  void fill_in_metadata() {
    pool_.finish();
    auto& batches = pool_.batches();
    if (batches.empty()) return;
    std::size_t total = out_.size();
    for (const auto& batch : batches) total += batch.entries.size();
    std::vector<ImageEntry> all;
    all.reserve(total);
    advise_huge_pages(all.data(), total * sizeof(ImageEntry));
    std::size_t own = 0;
    for (auto& batch : batches) {
      for (; own < batch.position; ++own) all.push_back(std::move(out_[own]));
      all.insert(all.end(), std::make_move_iterator(batch.entries.begin()),
                 std::make_move_iterator(batch.entries.end()));
      std::vector<ImageEntry>().swap(batch.entries);
    }
    for (; own < out_.size(); ++own) all.push_back(std::move(out_[own]));
    out_ = std::move(all);
  }

  /// Walks the open folder `fd` (closed here) whose path text is `path`; items are at `depth`.
  void walk_folder(int fd, std::string& path, std::size_t depth) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      walk_error(fmt::format("{}: {}", lossy_utf8(path), os_error_text(errno)));
      ::close(fd);
      return;
    }
    const std::size_t base_length = path.size();
    const bool add_slash = path.empty() || path.back() != '/';
    const int outer_fd = std::exchange(listing_fd_, fd);
    for (;;) {
      errno = 0;
      const dirent* item_entry = ::readdir(dir);
      if (item_entry == nullptr) {
        if (errno != 0) walk_error(fmt::format("{}: {}", lossy_utf8(path), os_error_text(errno)));
        break;
      }
      const std::string_view name = item_entry->d_name;
      if (name == "." || name == "..") continue;
      path.resize(base_length);
      if (add_slash) path.push_back('/');
      path.append(name);
      visit(fd, item_entry->d_name, item_entry->d_type, path, depth);
    }
    path.resize(base_length);
    hand_over(fd);
    listing_fd_ = outer_fd;
    ::closedir(dir);
  }

  void visit(int folder_fd, const char* name, unsigned char type, std::string& path, std::size_t depth) {
    item();
    struct stat st {};
    bool have_stat = false;
    if (type == DT_UNKNOWN) {
      if (::fstatat(folder_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        walk_error(fmt::format("{}: {}", lossy_utf8(path), os_error_text(errno)));
        return;
      }
      have_stat = true;
      type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_FIFO;
    }

    if (type == DT_LNK) {
      if (!follow_) return skipped(path, "non_file_symlink_entry");
      if (::fstatat(folder_fd, name, &st, 0) != 0) {
        walk_error(fmt::format("{}: link target cannot be read: {}", lossy_utf8(path), os_error_text(errno)));
        return;
      }
      if (S_ISDIR(st.st_mode)) {
        const bool loops = std::any_of(ancestors_.begin(), ancestors_.end(), [&](const FolderId& id) {
          return id.dev == st.st_dev && id.ino == st.st_ino;
        });
        if (loops) {
          walk_error(fmt::format("{}: link leads back to one of its ancestor folders", lossy_utf8(path)));
          return;
        }
        return folder(folder_fd, name, path, depth, st, true);
      }
      if (S_ISREG(st.st_mode)) return file(path, st);
      return skipped(path, "non_file_other_entry");
    }

    if (type == DT_DIR) {
      if (!have_stat && follow_ && ::fstatat(folder_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        walk_error(fmt::format("{}: {}", lossy_utf8(path), os_error_text(errno)));
        return;
      }
      return folder(folder_fd, name, path, depth, st, false);
    }

    if (type == DT_REG) {
      if (!media_name(path)) return;
      // Without debug lines, whose order would change, the metadata is read by the pool.
      if (!have_stat && !debug_) return add_later(name, path);
      if (!have_stat && ::fstatat(folder_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (debug_) write_diag_line(fmt::format("[scan] skipped file={} reason=metadata_failed", lossy_utf8(path)));
        return;
      }
      if (!S_ISREG(st.st_mode)) return skipped(path, "non_file_other_entry");
      return add(path, st);
    }

    skipped(path, "non_file_other_entry");
  }

  void folder(int parent_fd, const char* name, std::string& path, std::size_t depth, const struct stat& st,
              bool through_link) {
    skipped(path, "non_file_directory_entry");
    if (depth >= max_depth_) return;
    hand_over(parent_fd);  // the files listed so far are read while the subfolder is walked
    // Without link following a folder that was swapped for a link meanwhile is not entered.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (through_link ? 0 : O_NOFOLLOW);
    const int fd = ::openat(parent_fd, name, flags);
    if (fd < 0) {
      walk_error(fmt::format("{}: {}", lossy_utf8(path), os_error_text(errno)));
      return;
    }
    if (follow_) ancestors_.push_back({st.st_dev, st.st_ino});
    walk_folder(fd, path, depth + 1);
    if (follow_) ancestors_.pop_back();
  }

  bool follow_;
  std::size_t max_depth_;
  std::vector<std::string>& errors_;
  bool debug_;
  std::size_t items_ = 0;
  int listing_fd_ = -1;  // the folder being listed
  std::vector<FolderId> ancestors_;
  std::vector<ImageEntry> out_;
  StatPool pool_;
  StatPool::Batch batch_;  // the files of the folder being listed whose metadata is still to read
};

/// The text of "scan_progress" for a root: its folder name (empty for "/") and the suffix.
std::string progress_text(const fs::path& root) {
  const auto name = last_component(root.native());
  return (name ? lossy_utf8(*name) : std::string()) + "をスキャン中...";
}

}  // namespace

std::vector<ImageEntry> collect_scan_entries(const fs::path& root, std::size_t max_depth,
                                             std::vector<std::string>& errors) {
  Walker walker(follows_links(root), max_depth, errors);
  return walker.run(root);
}

std::uint64_t run_library_scan(shell::App& app) {
  const bool debug = debug_enabled();
  const auto roots = get_scan_dirs(app);
  if (debug) {
    write_diag_line(fmt::format("[scan_all_images] {} scan root(s):", roots.size()));
    for (const auto& root : roots) write_diag_line(fmt::format("  {}", path_lossy_text(root)));
  }
  const ThumbCacheFilter cache(app);

  const auto began = std::chrono::steady_clock::now();
  std::vector<ImageEntry> found;
  for (const auto& root : roots) {
    app.emit("scan_progress", progress_text(root));
    std::vector<std::string> errors;  // the scan does not report walk errors
    auto entries = collect_scan_entries(root, kUnlimitedDepth, errors);
    const std::size_t before = entries.size();
    if (cache.may_contain_under(root)) {
      std::erase_if(entries, [&](const ImageEntry& entry) { return cache.contains(entry.path); });
    }
    if (debug && entries.size() != before) {
      write_diag_line(fmt::format("[scan] removed {} path(s) as under thumb cache (folder={})",
                                  before - entries.size(), path_to_slash_string(root)));
    }
    if (debug) {
      for (const auto& entry : entries) app.emit("scan_trace", "[scan] found file=" + entry.path);
    }
    if (found.empty()) {
      found = std::move(entries);
    } else {
      found.insert(found.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
    }
  }

  sort_newest_first(found, &ImageEntry::modified);
  found.erase(std::unique(found.begin(), found.end(),
                          [](const ImageEntry& a, const ImageEntry& b) { return a.path == b.path; }),
              found.end());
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
