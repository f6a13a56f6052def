// The folder walker and the library scan that rebuilds the shared list from every scan root.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "library/library_internal.hpp"
#include "main/diagnostics.hpp"
#include "main/path_keys.hpp"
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

  /// A regular file with metadata `st`: an entry when its name is a media name.
  void file(const std::string& path, const struct stat& st) {
    if (!media_name(path)) return;
    add(path, st);
  }

  void add(const std::string& path, const struct stat& st) {
    const auto name = last_component(path);
    ImageEntry entry;
    entry.path = text_of(path);
    entry.name = name ? text_of(*name) : std::string();
    entry.modified = seconds_since_epoch(st.st_mtim);
    entry.size = static_cast<std::uint64_t>(st.st_size);
    entry.timeline_sort_ts = entry.modified;
    if (debug_) write_diag_line(fmt::format("[scan] found file={}", entry.path));
    out_.push_back(std::move(entry));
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
  std::vector<FolderId> ancestors_;
  std::vector<ImageEntry> out_;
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
  }
  std::vector<ImageEntry>().swap(found);  // the old list is freed outside the lock
  ::malloc_trim(0);  // and the walk's memory goes back to the system, not kept by this pool thread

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
