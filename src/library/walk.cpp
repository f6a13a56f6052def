// The folder walker: lists every folder of a tree relative to its parent's descriptor, reads each
// media file's metadata relative to its folder's, and gives the files back in walk order. The
// subfolders of a folder are walked as tasks of the library's own oneTBB arena while the folder's
// files are read; every folder keeps what it found in listing order, so the walk order comes out
// the same as that of one thread going depth first.
#include "library/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "library/library_internal.hpp"
#include "core/diagnostics.hpp"
#include "core/path_keys.hpp"

namespace lumora {

namespace fs = std::filesystem;

struct WalkedFolder {
  enum class Kind : std::uint8_t {
    file,         // a regular file with a media name, metadata read
    linked_file,  // a link (followed) to a regular file with a media name, metadata read
    pending,      // a regular file by the listing, metadata still to read
    gone,         // a pending file that is gone or no regular file any more
    folder,       // `at`: the index in `subfolders`
    error,        // `at`: the index in `errors`
  };
  struct Item {
    std::uint64_t modified = 0;
    std::uint64_t size = 0;
    std::uint32_t at = 0;  // the name's place in `names`, or an index (see Kind)
    Kind kind = Kind::file;
  };

  WalkedFolder* parent = nullptr;
  std::string text;              // path text, ending in "/" (empty for the root file's holder)
  std::size_t path_length = 0;   // the folder's own path in `text`, without the "/" the walk added
  std::string names;             // the names of the items, each followed by a NUL
  std::vector<Item> items;       // in listing order
  std::vector<std::unique_ptr<WalkedFolder>> subfolders;
  std::vector<std::string> errors;
  std::optional<std::string> open_error;  // the folder could not be opened: its walk error
  bool through_link = false;
  std::string own_name;              // the folder's name in its parent, until it is opened
  std::size_t depth = 0;             // the depth of the folder's items
  dev_t dev = 0;
  ino_t ino = 0;
  int fd = -1;
  std::atomic<int> users{0};  // holders of `fd`: the folder's own listing and subfolders yet to open it

  const char* name(std::uint32_t at) const { return names.c_str() + at; }
  std::string path_of(const char* name) const { return text + name; }
  void release() {
    if (users.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      ::close(fd);
      fd = -1;
    }
  }
};

namespace {

constexpr std::size_t yield_every = 768;
/// A folder's files are read in pieces on several threads past this many.
constexpr std::size_t stat_piece = 512;
constexpr std::size_t listing_buffer_bytes = 32 * 1024;
/// Fewer files than this are sorted on one thread.
constexpr std::size_t sort_alone_below = 4096;

/// Entries are made on several threads in pieces of this many.
constexpr std::size_t entries_piece = 4096;

/// Reserves room for `count` elements and has the system map its whole pages in one call before
/// anything is written there, instead of a page fault every 4 KiB (each costly in a virtual
/// machine). A refusal (a system older than Linux 5.14) is harmless.
template <typename T>
void reserve_mapped(std::vector<T>& items, std::size_t count) {
  items.reserve(count);
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(items.data());
  const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
  const std::uintptr_t last = (begin + count * sizeof(T)) & ~(page - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
}

/// The library's own threads: its walks and sorts do not wait behind other subsystems' work.
tbb::task_arena& library_arena() {
  static tbb::task_arena arena;
  return arena;
}

bool many_threads() {
  static const bool many = tbb::info::default_concurrency() > 1;
  return many;
}

/// Runs `work(begin, end)` over [0, count) in pieces on the library's threads (the calling
/// thread among them), or all of it here when the count is small.
template <typename Work>
void for_each_piece(std::size_t count, std::size_t piece, const Work& work) {
  if (count <= piece || !many_threads()) return work(0, count);
  library_arena().execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, piece),
                      [&](const tbb::blocked_range<std::size_t>& range) { work(range.begin(), range.end()); });
  });
}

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

/// One walk of one root. With debug lines, or on one processor, everything runs on the calling
/// thread in walk order; else each subfolder is a task of the library's arena.
class Walk {
 public:
  Walk(bool follow, std::size_t max_depth)
      : follow_(follow), max_depth_(max_depth), debug_(debug_enabled()), parallel_(!debug_ && many_threads()) {}

  /// Lists the open folder `fd`, which becomes the folder's (closed once its walk is done).
  void run(WalkedFolder& root, int fd) {
    if (!parallel_) return list(root, fd);
    list(root, fd);
    if (spawned_.load(std::memory_order_acquire)) library_arena().execute([this] { tasks_.wait(); });
  }

  void walk_error(std::vector<std::string>& errors, std::string description) const {
    note_walk_error(description);
    errors.push_back(std::move(description));
  }

  void note_walk_error(std::string_view description) const {
    if (debug_) write_diag_line(fmt::format("[scan] skipped path=? reason=walk_error err={}", description));
  }

  void skipped(const std::string& path, std::string_view reason) const {
    if (debug_) write_diag_line(fmt::format("[scan] skipped file={} reason={}", lossy_utf8(path), reason));
  }

  bool debug() const { return debug_; }

 private:
  static void item() {
    thread_local std::size_t items = 0;
    if (++items % yield_every == 0) std::this_thread::yield();
  }

  void add_error(WalkedFolder& folder, std::string description) const {
    walk_error(folder.errors, std::move(description));
    folder.items.push_back({.at = static_cast<std::uint32_t>(folder.errors.size() - 1),
                            .kind = WalkedFolder::Kind::error});
  }

  static std::uint32_t keep_name(WalkedFolder& folder, const char* name) {
    const auto at = static_cast<std::uint32_t>(folder.names.size());
    folder.names.append(name);
    folder.names.push_back('\0');
    return at;
  }

  void add_file(WalkedFolder& folder, const char* name, const struct stat& st, bool plain) const {
    folder.items.push_back({.modified = seconds_since_epoch(st.st_mtim),
                            .size = static_cast<std::uint64_t>(st.st_size),
                            .at = keep_name(folder, name),
                            .kind = plain ? WalkedFolder::Kind::file : WalkedFolder::Kind::linked_file});
    if (debug_) write_diag_line(fmt::format("[scan] found file={}", lossy_utf8(folder.path_of(name))));
  }

  /// False, with the debug line, when a file's name is no media name.
  bool media_name(const WalkedFolder& folder, const char* name) const {
    if (is_media_name(name)) return true;
    if (debug_) write_diag_line(fmt::format("[scan] skipped file={} reason=not_media_extension", lossy_utf8(folder.path_of(name))));
    return false;
  }

  /// Lists the folder, open as `fd`, and walks or hands over its subfolders; then reads its
  /// files' metadata.
  void list(WalkedFolder& folder, int fd) {
    folder.fd = fd;
    folder.users.store(1, std::memory_order_relaxed);
    const auto buffer = std::make_unique_for_overwrite<char[]>(listing_buffer_bytes);
    std::size_t first_new_subfolder = 0;
    bool pending = false;
    for (;;) {
      const long got = ::syscall(SYS_getdents64, fd, buffer.get(), listing_buffer_bytes);
      if (got < 0) {
        add_error(folder, fmt::format("{}: {}", lossy_utf8(std::string_view(folder.text).substr(0, folder.path_length)),
                                      os_error_text(errno)));
        break;
      }
      if (got == 0) break;
      // Room for every name of the batch at once.
      std::size_t records = 0, name_bytes = 0;
      for (long at = 0; at < got; ++records) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(buffer.get() + at);
        at += entry->d_reclen;
        name_bytes += std::strlen(entry->d_name) + 1;
      }
      folder.names.reserve(folder.names.size() + name_bytes);
      folder.items.reserve(folder.items.size() + records);
      for (long at = 0; at < got;) {
        // getdents64 fills records laid out as the C library's dirent64.
        const auto* entry = reinterpret_cast<const struct dirent64*>(buffer.get() + at);
        at += entry->d_reclen;
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        pending |= visit(folder, name, entry->d_type);
      }
      // Each subfolder found is walked by a task of its own while the listing goes on.
      if (parallel_) {
        for (; first_new_subfolder < folder.subfolders.size(); ++first_new_subfolder) {
          hand_over(*folder.subfolders[first_new_subfolder]);
        }
      }
    }
    if (pending) read_pending(folder);
    folder.release();
  }

  /// Walks the subfolder as a task; it holds its parent's descriptor until it has opened itself.
  void hand_over(WalkedFolder& subfolder) {
    subfolder.parent->users.fetch_add(1, std::memory_order_relaxed);
    WalkedFolder* const task_folder = &subfolder;
    library_arena().execute([this, task_folder] {
      tasks_.run([this, task_folder] { enter(*task_folder); });
    });
    spawned_.store(true, std::memory_order_release);
  }

  /// Opens the subfolder relative to its parent (released then) and walks it.
  void enter(WalkedFolder& subfolder) {
    WalkedFolder& parent = *subfolder.parent;
    // Without link following a folder that was swapped for a link meanwhile is not entered.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (subfolder.through_link ? 0 : O_NOFOLLOW);
    const int fd = ::openat(parent.fd, subfolder.own_name.c_str(), flags);
    const int open_errno = errno;
    parent.release();
    std::string().swap(subfolder.own_name);
    if (fd < 0) {
      std::string description = fmt::format(
          "{}: {}", lossy_utf8(std::string_view(subfolder.text).substr(0, subfolder.path_length)), os_error_text(open_errno));
      note_walk_error(description);
      subfolder.open_error = std::move(description);
      return;
    }
    list(subfolder, fd);
  }

  /// One listed name; true when it is a file whose metadata is still to read.
  bool visit(WalkedFolder& folder, const char* name, unsigned char type) {
    item();
    struct stat st {};
    bool have_stat = false;
    if (type == DT_UNKNOWN) {
      if (::fstatat(folder.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        add_error(folder, fmt::format("{}: {}", lossy_utf8(folder.path_of(name)), os_error_text(errno)));
        return false;
      }
      have_stat = true;
      type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_FIFO;
    }

    if (type == DT_LNK) {
      if (!follow_) {
        skipped(folder.path_of(name), "non_file_symlink_entry");
        return false;
      }
      if (::fstatat(folder.fd, name, &st, 0) != 0) {
        add_error(folder, fmt::format("{}: link target cannot be read: {}", lossy_utf8(folder.path_of(name)),
                                      os_error_text(errno)));
        return false;
      }
      if (S_ISDIR(st.st_mode)) {
        for (const WalkedFolder* up = &folder; up != nullptr; up = up->parent) {
          if (up->dev == st.st_dev && up->ino == st.st_ino) {
            add_error(folder, fmt::format("{}: link leads back to one of its ancestor folders", lossy_utf8(folder.path_of(name))));
            return false;
          }
        }
        subfolder(folder, name, st, true);
        return false;
      }
      if (S_ISREG(st.st_mode)) {
        if (media_name(folder, name)) add_file(folder, name, st, false);
        return false;
      }
      skipped(folder.path_of(name), "non_file_other_entry");
      return false;
    }

    if (type == DT_DIR) {
      if (!have_stat && follow_ && ::fstatat(folder.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        add_error(folder, fmt::format("{}: {}", lossy_utf8(folder.path_of(name)), os_error_text(errno)));
        return false;
      }
      subfolder(folder, name, st, false);
      return false;
    }

    if (type == DT_REG) {
      if (!media_name(folder, name)) return false;
      if (!have_stat && !debug_) {
        folder.items.push_back(
            {.at = keep_name(folder, name), .kind = WalkedFolder::Kind::pending});
        return true;
      }
      // With debug lines, which come out in walk order, the metadata is read at once.
      if (!have_stat && ::fstatat(folder.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (debug_) write_diag_line(fmt::format("[scan] skipped file={} reason=metadata_failed", lossy_utf8(folder.path_of(name))));
        return false;
      }
      if (!S_ISREG(st.st_mode)) {
        skipped(folder.path_of(name), "non_file_other_entry");
        return false;
      }
      add_file(folder, name, st, true);
      return false;
    }

    skipped(folder.path_of(name), "non_file_other_entry");
    return false;
  }

  void subfolder(WalkedFolder& folder, const char* name, const struct stat& st, bool through_link) {
    const std::string path = folder.path_of(name);
    skipped(path, "non_file_directory_entry");
    if (folder.depth >= max_depth_) return;
    auto sub = std::make_unique<WalkedFolder>();
    sub->parent = &folder;
    sub->text = path + '/';
    sub->path_length = path.size();
    sub->through_link = through_link;
    sub->own_name = name;
    sub->depth = folder.depth + 1;
    sub->dev = st.st_dev;
    sub->ino = st.st_ino;
    folder.items.push_back({.at = static_cast<std::uint32_t>(folder.subfolders.size()), .kind = WalkedFolder::Kind::folder});
    WalkedFolder& walked = *sub;
    folder.subfolders.push_back(std::move(sub));
    // Walked here and now unless tasks walk the subfolders.
    if (!parallel_) {
      folder.users.fetch_add(1, std::memory_order_relaxed);
      enter(walked);
    }
  }

  /// Reads the metadata of the listed regular files (links not followed); a name that is gone
  /// or no regular file any more gives no entry. Many files are read on several threads.
  void read_pending(WalkedFolder& folder) const {
    const auto read = [&folder](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        auto& entry = folder.items[i];
        if (entry.kind != WalkedFolder::Kind::pending) continue;
        struct stat st {};
        if (::fstatat(folder.fd, folder.name(entry.at), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
          entry.kind = WalkedFolder::Kind::gone;
          continue;
        }
        entry.modified = seconds_since_epoch(st.st_mtim);
        entry.size = static_cast<std::uint64_t>(st.st_size);
        entry.kind = WalkedFolder::Kind::file;
      }
    };
    if (parallel_) {
      for_each_piece(folder.items.size(), stat_piece, read);
    } else {
      read(0, folder.items.size());
    }
  }

  bool follow_;
  std::size_t max_depth_;
  bool debug_;
  bool parallel_;
  std::atomic<bool> spawned_{false};  // set by the tasks that hand folders over
  tbb::task_group tasks_;
};

/// Appends the walk's files and errors in walk order; the folders keep only their texts and names.
void gather(WalkedFolder& folder, std::vector<WalkedFile>& files, std::vector<std::string>& errors) {
  const auto error = [&errors](const std::string& text) {
    if (errors.size() < kMaxWalkErrors) errors.push_back(text);
  };
  for (const auto& entry : folder.items) {
    switch (entry.kind) {
      case WalkedFolder::Kind::file:
      case WalkedFolder::Kind::linked_file:
        files.push_back({.folder = &folder,
                         .name_at = entry.at,
                         .plain = entry.kind == WalkedFolder::Kind::file,
                         .modified = entry.modified,
                         .size = entry.size});
        break;
      case WalkedFolder::Kind::folder: {
        auto& sub = *folder.subfolders[entry.at];
        if (sub.open_error) {
          error(*sub.open_error);
        } else {
          gather(sub, files, errors);
        }
        break;
      }
      case WalkedFolder::Kind::error: error(folder.errors[entry.at]); break;
      case WalkedFolder::Kind::pending:
      case WalkedFolder::Kind::gone: break;
    }
  }
  std::vector<WalkedFolder::Item>().swap(folder.items);
  std::vector<std::string>().swap(folder.errors);
}

std::size_t count_files(const WalkedFolder& folder) {
  std::size_t count = folder.items.size();
  for (const auto& sub : folder.subfolders) count += count_files(*sub);
  return count;
}

}  // namespace

FolderWalk::FolderWalk(const fs::path& root, std::size_t max_depth, std::vector<std::string>& errors) {
  Walk walk(follows_links(root), max_depth);
  const std::string& root_text = root.native();
  top_ = std::make_unique<WalkedFolder>();
  std::vector<std::string> root_errors;
  struct stat st {};
  // The root is entered whatever it is, a link included.
  if (::stat(root_text.c_str(), &st) != 0) {
    walk.walk_error(root_errors, fmt::format("{}: {}", path_lossy_text(root), os_error_text(errno)));
  } else if (S_ISDIR(st.st_mode)) {
    walk.skipped(root_text, "non_file_directory_entry");
    if (max_depth > 0) {
      const int fd = ::open(root_text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) {
        walk.walk_error(root_errors, fmt::format("{}: {}", path_lossy_text(root), os_error_text(errno)));
      } else {
        WalkedFolder& folder = *top_;
        folder.text = root_text;
        folder.path_length = root_text.size();
        if (root_text.empty() || root_text.back() != '/') folder.text.push_back('/');
        folder.depth = 1;
        folder.dev = st.st_dev;
        folder.ino = st.st_ino;
        walk.run(folder, fd);
        files_.reserve(count_files(folder));
        gather(folder, files_, errors);
      }
    }
  } else if (S_ISREG(st.st_mode)) {
    // A root that is a file: its holder has no path of its own, and its one name is the root.
    const auto name = last_component(root_text);
    if (name && is_media_name(*name)) {
      top_->names = root_text;
      files_.push_back({.folder = top_.get(),
                        .name_at = 0,
                        .plain = false,
                        .modified = seconds_since_epoch(st.st_mtim),
                        .size = static_cast<std::uint64_t>(st.st_size)});
      if (walk.debug()) write_diag_line(fmt::format("[scan] found file={}", lossy_utf8(root_text)));
    } else if (walk.debug()) {
      write_diag_line(fmt::format("[scan] skipped file={} reason=not_media_extension", lossy_utf8(root_text)));
    }
  } else {
    walk.skipped(root_text, "non_file_other_entry");
  }
  for (auto& text : root_errors) {
    if (errors.size() < kMaxWalkErrors) errors.push_back(std::move(text));
  }
}

FolderWalk::~FolderWalk() = default;
FolderWalk::FolderWalk(FolderWalk&&) noexcept = default;
FolderWalk& FolderWalk::operator=(FolderWalk&&) noexcept = default;

std::string walked_path_text(const WalkedFile& file) {
  const WalkedFolder& folder = *file.folder;
  const std::string_view name = folder.names.c_str() + file.name_at;
  std::string path;
  path.reserve(folder.text.size() + name.size());
  path.append(folder.text).append(name);
  return path;
}

namespace {

/// The paths of the two files are equal. A path is its folder's text, which ends in "/", and a
/// name without one: equal paths have equal folder texts and equal names (only the root file's
/// holder has no folder text).
bool same_path_text(const WalkedFile& a, const WalkedFile& b) {
  const WalkedFolder& fa = *a.folder;
  const WalkedFolder& fb = *b.folder;
  if (fa.text.empty() || fb.text.empty()) return walked_path_text(a) == walked_path_text(b);
  // The names of one folder's listing are distinct.
  if (&fa == &fb) return a.name_at == b.name_at;
  if (&fa != &fb && fa.text != fb.text) return false;
  const std::string_view name_a = fa.names.c_str() + a.name_at;
  const std::string_view name_b = fb.names.c_str() + b.name_at;
  return name_a == name_b;
}

}  // namespace

std::vector<std::uint32_t> newest_first_order(const std::vector<WalkedFile>& files) {
  struct Key {
    std::uint64_t modified;
    std::uint32_t at;
  };
  std::vector<Key> keys(files.size());
  for (std::uint32_t i = 0; i < keys.size(); ++i) keys[i] = {files[i].modified, i};
  // Each key is distinct, so an unstable sort gives the one order.
  const auto newer = [](const Key& a, const Key& b) { return a.modified != b.modified ? a.modified > b.modified : a.at < b.at; };
  if (keys.size() > sort_alone_below && many_threads()) {
    library_arena().execute([&] { tbb::parallel_sort(keys.begin(), keys.end(), newer); });
  } else {
    std::sort(keys.begin(), keys.end(), newer);
  }
  std::vector<std::uint32_t> order;
  order.reserve(keys.size());
  for (const Key& key : keys) {
    if (!order.empty() && same_path_text(files[order.back()], files[key.at])) continue;
    order.push_back(key.at);
  }
  return order;
}

namespace {

void fill_walked_entry(ImageEntry& entry, const WalkedFile& file) {
  const std::string_view stored = file.folder->names.c_str() + file.name_at;
  entry.path = walked_path_text(file);
  const auto name = last_component(stored);
  entry.name = name ? std::string(*name) : std::string();
  entry.modified = file.modified;
  entry.size = file.size;
  entry.timeline_sort_ts = file.modified;
  entry.scanned_plain_file = file.plain;
}

}  // namespace

std::vector<ImageEntry> make_walked_entries(const std::vector<WalkedFile>& files, const std::vector<std::uint32_t>* order) {
  const std::size_t count = order ? order->size() : files.size();
  std::vector<ImageEntry> entries;
  reserve_mapped(entries, count);
  entries.resize(count);
  for_each_piece(count, entries_piece, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) fill_walked_entry(entries[i], files[order ? (*order)[i] : i]);
  });
  return entries;
}

std::vector<ImageEntry> collect_scan_entries(const fs::path& root, std::size_t max_depth, std::vector<std::string>& errors) {
  const FolderWalk walk(root, max_depth, errors);
  return make_walked_entries(walk.files());
}

}  // namespace lumora
