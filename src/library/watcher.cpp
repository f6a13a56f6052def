// The file watcher: inotify watches over every scan root's folder tree, and their changes applied to the image list.
#include "library/watcher.hpp"

#include <dirent.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "library/library.hpp"
#include "library/library_internal.hpp"
#include "core/command_table.hpp"
#include "core/path_keys.hpp"
#include "shell/shell.hpp"

namespace lumora {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

/// A wait for notifications lasts this long before the idle work runs.
constexpr auto kIdleWait = 2s;
/// At most one "images_updated" per this period; a change inside it is sent later.
constexpr auto kEmitGap = 1500ms;
/// A new file is listed once its writer closes it, or after this long without a write to it,
/// so an entry is not made while the file is still empty or half copied.
constexpr auto kCreateSettle = 1s;
/// A root folder that exists but cannot be watched is tried again after this long, twice as long
/// after each failure up to the cap; a missing root is looked for at every idle pause.
constexpr auto kRetryFirst = 2s;
constexpr auto kRetryCap = 5min;

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_MODIFY |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

std::atomic<FileChangeListener> file_change_listener{nullptr};

/// True while a watcher runs in this process; start_file_watcher starts one only when false.
std::atomic<bool>& watcher_running() {
  static std::atomic<bool> running{false};
  return running;
}

/// The walker's rule for links: followed only in a OneDrive folder, that is when a component of
/// the path's key is "onedrive" or begins with "onedrive - " or "onedrive-" (any ASCII case).
bool links_followed_at(const fs::path& path) {
  const std::string key = ascii_lower(path_compare_key(path));
  std::string_view rest = key;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (part == "onedrive" || part.starts_with("onedrive - ") || part.starts_with("onedrive-")) return true;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return false;
}

/// The key under which a watched folder is filed: its text without trailing "/" (except "/").
std::string folder_key(const fs::path& path) {
  std::string key = path.native();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

bool is_folder(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/// The inotify watches of a set of folder trees and the folder behind each watch.
class WatchTree {
 public:
  explicit WatchTree(int fd) : fd_(fd) {}

  /// Watches `top` and every folder below it, links included only where the walker follows them;
  /// the thumbnail cache folder is left out. True when `top` itself is watched. Folders that cannot
  /// be watched or listed are skipped.
  bool add_tree(const fs::path& top, const ThumbCacheFilter& thumbs, int* top_wd = nullptr) {
    const bool follow = links_followed_at(top);
    std::set<std::pair<dev_t, ino_t>> seen;  // a followed link back to an ancestor is entered once
    std::vector<fs::path> stack{top};
    bool top_watched = false, first = true;
    while (!stack.empty()) {
      fs::path folder = std::move(stack.back());
      stack.pop_back();
      const bool is_top = std::exchange(first, false);
      if (thumbs.contains(folder)) continue;
      struct stat st {};
      if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      if (!seen.emplace(st.st_dev, st.st_ino).second) continue;
      const std::uint32_t mask = kWatchMask | (is_top || follow ? 0 : IN_DONT_FOLLOW);
      int wd = ::inotify_add_watch(fd_, folder.c_str(), mask);
      if (wd < 0) continue;
      file(wd, folder);
      if (is_top) {
        top_watched = true;
        if (top_wd) *top_wd = wd;
      }
      DIR* dir = ::opendir(folder.c_str());
      if (!dir) continue;
      while (const dirent* item = ::readdir(dir)) {
        std::string_view name = item->d_name;
        if (name == "." || name == "..") continue;
        unsigned char type = item->d_type;
        fs::path child = folder / item->d_name;
        if (type == DT_UNKNOWN) {
          struct stat child_st {};
          if (::lstat(child.c_str(), &child_st) != 0) continue;
          type = S_ISDIR(child_st.st_mode) ? DT_DIR : S_ISLNK(child_st.st_mode) ? DT_LNK : DT_REG;
        }
        if (type == DT_DIR || (type == DT_LNK && follow)) stack.push_back(std::move(child));
      }
      ::closedir(dir);
    }
    return top_watched;
  }

  /// Drops the watches of `top` and of every folder filed below it.
  void remove_tree(const fs::path& top) {
    const std::string key = folder_key(top);
    const std::string prefix = key == "/" ? key : key + "/";
    if (auto it = by_key_.find(key); it != by_key_.end()) drop(it);
    for (auto it = by_key_.lower_bound(prefix); it != by_key_.end() && it->first.starts_with(prefix);) drop(it++);
  }

  void remove_all() {
    for (const auto& [wd, folder] : by_wd_) ::inotify_rm_watch(fd_, wd);
    by_wd_.clear();
    by_key_.clear();
  }

  /// The folder of a watch, or null for a watch that is gone.
  const fs::path* folder_of(int wd) const {
    auto it = by_wd_.find(wd);
    return it == by_wd_.end() ? nullptr : &it->second;
  }

  /// The kernel dropped the watch (its folder went, or it was removed).
  void forget(int wd) {
    auto it = by_wd_.find(wd);
    if (it == by_wd_.end()) return;
    by_key_.erase(folder_key(it->second));
    by_wd_.erase(it);
  }

 private:
  void file(int wd, const fs::path& folder) {
    // The same folder reached under a new name (moved while unseen) keeps one watch: the newest name.
    if (auto old = by_wd_.find(wd); old != by_wd_.end()) by_key_.erase(folder_key(old->second));
    by_wd_[wd] = folder;
    by_key_[folder_key(folder)] = wd;
  }

  void drop(std::map<std::string, int>::iterator it) {
    ::inotify_rm_watch(fd_, it->second);
    by_wd_.erase(it->second);
    by_key_.erase(it);
  }

  int fd_;
  std::unordered_map<int, fs::path> by_wd_;
  std::map<std::string, int> by_key_;  // ordered, so a folder's subtree is one range
};

/// One change to apply to the list, in the order the notifications came.
struct Change {
  enum class Kind { remove, add } kind;
  fs::path path;
  std::vector<ImageEntry> entries;  ///< for add: what to list, read before the list is locked
  /// For add, one for each of `entries`: the capture date that dates it on the timeline, if any.
  std::vector<std::optional<std::uint64_t>> captured;
};

/// One raw notification, copied out of the read buffer.
struct Notification {
  int wd;
  std::uint32_t mask;
  std::string name;
};

class Watcher {
 public:
  Watcher(shell::App app, std::shared_ptr<ImageList> list, int fd)
      : app_(std::move(app)), list_(std::move(list)), fd_(fd), tree_(fd) {}

  /// Runs until the notifier fails; the watcher normally lives as long as the process.
  void run() {
    rewatch(roots_to_watch());
    watches_ready_at_ = Clock::now();
    // The first change is sent at once.
    last_emit_ = Clock::now() - std::chrono::hours(1);
    auto idle_at = Clock::now() + kIdleWait;
    for (;;) {
      auto wake = idle_at;
      if (auto due = next_settle(); due && *due < wake) wake = *due;
      auto now = Clock::now();
      int timeout_ms =
          wake <= now ? 0 : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wake - now).count());
      pollfd pfd{fd_, POLLIN, 0};
      int ready = ::poll(&pfd, 1, timeout_ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;
      }
      bool notified = false;
      if (ready > 0) {
        if (pfd.revents & (POLLERR | POLLNVAL | POLLHUP)) return;
        std::vector<Notification> batch;
        if (!drain(batch)) return;
        handle(batch);
        notified = true;
      }
      now = Clock::now();
      if (auto due = next_settle(); due && *due <= now) {
        // A held-back creation is handled as the notification it stands for, also while other
        // notifications keep coming.
        std::vector<Change> changes;
        settle_due(now, changes);
        apply(changes);
        notified = true;
      }
      if (notified) {
        idle_at = Clock::now() + kIdleWait;
      } else if (now >= idle_at) {
        idle();
        idle_at = Clock::now() + kIdleWait;
      }
      catch_up_after_scan();
    }
  }

 private:
  /// The scan roots without those inside the thumbnail cache folder, in scan-root order.
  std::vector<fs::path> roots_to_watch() {
    ThumbCacheFilter thumbs(app_);
    auto roots = get_scan_dirs(app_);
    std::erase_if(roots, [&](const fs::path& root) { return thumbs.contains(root); });
    return roots;
  }

  /// Watches every tree of `roots` afresh.
  void rewatch(const std::vector<fs::path>& roots) {
    tree_.remove_all();
    watched_.clear();
    root_wds_.clear();
    retries_.clear();
    wanted_ = roots;
    ThumbCacheFilter thumbs(app_);
    for (const auto& root : roots) try_root(root, thumbs);
    order_watched();
  }

  /// Watches one root's tree; a root that exists but cannot be watched waits longer each time.
  void try_root(const fs::path& root, const ThumbCacheFilter& thumbs) {
    const std::string key = folder_key(root);
    if (!is_folder(root)) {
      retries_.erase(key);  // looked for again at the next pause, at the cost of one stat
      return;
    }
    tree_.remove_tree(root);  // what is left of an earlier watch of the same tree
    int wd = -1;
    if (tree_.add_tree(root, thumbs, &wd)) {
      watched_.push_back(root);
      root_wds_[wd] = root;
      retries_.erase(key);
      return;
    }
    tree_.remove_tree(root);
    auto& retry = retries_[key];
    retry.wait = next_root_retry_wait(retry.wait);
    retry.at = Clock::now() + retry.wait;
  }

  /// Puts the watched roots back in scan-root order.
  void order_watched() {
    std::vector<fs::path> ordered;
    for (const auto& root : wanted_)
      if (std::find(watched_.begin(), watched_.end(), root) != watched_.end()) ordered.push_back(root);
    watched_ = std::move(ordered);
  }

  /// Reads the notifications queued now, at most a few buffers so that a flood is applied in
  /// parts. False when the notifier is gone.
  bool drain(std::vector<Notification>& batch) {
    alignas(inotify_event) char buffer[64 * 1024];
    for (int reads = 0; reads < 16; ++reads) {
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
      if (n == 0) return false;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        batch.push_back({event->wd, event->mask, event->len ? std::string(event->name) : std::string()});
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return true;
  }

  /// Drops the root watched under `wd`; its folder went or moved away, so a later idle pause
  /// watches it again when it is back.
  void lose_root(int wd) {
    auto it = root_wds_.find(wd);
    if (it == root_wds_.end()) return;
    std::erase(watched_, it->second);
    root_wds_.erase(it);
  }

  void handle(const std::vector<Notification>& batch) {
    ThumbCacheFilter thumbs(app_);
    std::vector<Change> changes;
    bool lost = false;
    const auto now = Clock::now();
    for (const auto& n : batch) {
      if (n.mask & IN_Q_OVERFLOW) {
        lost = true;
        continue;
      }
      if (n.mask & IN_IGNORED) {
        lose_root(n.wd);
        tree_.forget(n.wd);
        continue;
      }
      const fs::path* folder = tree_.folder_of(n.wd);
      if (!folder) continue;
      const fs::path path = n.name.empty() ? *folder : *folder / n.name;
      if (thumbs.contains(path)) continue;

      if (n.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        // Only a root learns of its own end this way; any other folder's parent reports it.
        auto root = root_wds_.find(n.wd);
        if (root == root_wds_.end()) continue;
        fs::path gone = root->second;
        lose_root(n.wd);
        tree_.remove_tree(gone);
        drop_settling_under(gone);
        changes.push_back({Change::Kind::remove, gone, {}});
        continue;
      }
      const bool is_dir = n.mask & IN_ISDIR;
      if (n.mask & (IN_DELETE | IN_MOVED_FROM)) {
        // A name moved away is gone from here as surely as a deleted one.
        if (is_dir) tree_.remove_tree(path);
        drop_settling_under(path);
        changes.push_back({Change::Kind::remove, path, {}});
      } else if (n.mask & (IN_CREATE | IN_MOVED_TO)) {
        if (is_dir) {
          // Watch first, then walk: a file written meanwhile is either walked or notified.
          tree_.add_tree(path, thumbs);
          changes.push_back({Change::Kind::add, path, {}});
        } else if ((n.mask & IN_CREATE) && is_media_path(path) && is_regular_now(path)) {
          settling_[path.native()] = now + kCreateSettle;
        } else {
          settling_.erase(path.native());
          changes.push_back({Change::Kind::add, path, {}});
        }
      } else if (n.mask & IN_CLOSE_WRITE) {
        settling_.erase(path.native());
        if (is_media_path(path)) changes.push_back({Change::Kind::add, path, {}});
      } else if (n.mask & IN_MODIFY) {
        if (auto it = settling_.find(path.native()); it != settling_.end()) it->second = now + kCreateSettle;
      }
    }
    if (lost) {
      resync();
      return;
    }
    apply(changes);
  }

  static bool is_regular_now(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }

  void drop_settling_under(const fs::path& path) {
    const std::string key = folder_key(path);
    const std::string prefix = key == "/" ? key : key + "/";
    std::erase_if(settling_, [&](const auto& item) { return item.first == key || item.first.starts_with(prefix); });
  }

  std::optional<Clock::time_point> next_settle() const {
    std::optional<Clock::time_point> first;
    for (const auto& [path, due] : settling_)
      if (!first || due < *first) first = due;
    return first;
  }

  void settle_due(Clock::time_point now, std::vector<Change>& changes) {
    std::vector<std::pair<Clock::time_point, std::string>> due;
    for (const auto& [path, at] : settling_)
      if (at <= now) due.emplace_back(at, path);
    std::sort(due.begin(), due.end());
    for (auto& [at, path] : due) {
      settling_.erase(path);
      changes.push_back({Change::Kind::add, fs::path(std::move(path)), {}});
    }
  }

  /// Reads what each addition lists (metadata, folder walks, capture dates) with no lock held,
  /// then applies every change in order under one lock of the list.
  void apply(std::vector<Change>& changes) {
    if (changes.empty()) return;
    ThumbCacheFilter thumbs(app_);
    std::size_t additions = 0;
    for (auto& change : changes) {
      if (change.kind != Change::Kind::add) continue;
      struct stat st {};
      if (::stat(change.path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        std::vector<std::string> errors;  // walk errors inside a new folder are not reported
        change.entries = collect_scan_entries(change.path, kUnlimitedDepth, errors);
        std::erase_if(change.entries, [&](const ImageEntry& e) { return thumbs.contains(e.path); });
      } else if (is_media_path(change.path)) {
        if (auto entry = make_image_entry(change.path)) change.entries.push_back(std::move(*entry));
      }
      // Dated as the hydration dates the list, so a file that appears or is replaced (an edited
      // photo saved under a new name or over another) shows under its own day at once.
      change.captured.reserve(change.entries.size());
      for (auto& entry : change.entries) {
        change.captured.push_back(timeline_capture_time(entry.path));
        if (change.captured.back()) entry.timeline_sort_ts = *change.captured.back();
      }
      additions += change.entries.size();
    }

    // The files the listener hears of (not the folders), taken before the entries move into the list.
    const FileChangeListener listener = file_change_listener.load();
    std::vector<fs::path> files;
    if (listener) {
      for (const auto& change : changes) {
        if (change.kind == Change::Kind::add) {
          for (const auto& entry : change.entries) files.emplace_back(entry.path);
        } else if (is_media_path(change.path)) {
          files.push_back(change.path);
        }
      }
    }

    bool changed = false;
    std::vector<std::string> rewritten;  // listed files written anew: their pictures are another's
    {
      std::lock_guard lock(list_->mutex);
      auto& entries = list_->entries;
      // No reallocation while the index below holds views into the listed paths.
      entries.reserve(entries.size() + additions);
      // Few additions test the list directly; many use an index of its paths, rebuilt after removals.
      const bool indexed = additions > 16;
      std::unordered_set<std::string_view> listed;
      // The listed files that changed, with their capture dates read now.
      std::unordered_map<std::string, std::optional<std::uint64_t>> touched;
      bool index_stale = true;
      for (std::size_t at = 0; at < changes.size();) {
        if (changes[at].kind == Change::Kind::remove) {
          // A run of removals (a deleted folder reports every file in it) is one pass over the list.
          std::vector<fs::path> gone;
          for (; at < changes.size() && changes[at].kind == Change::Kind::remove; ++at)
            gone.push_back(std::move(changes[at].path));
          const auto before = entries.size();
          remove_entries_for_paths(entries, gone);
          if (entries.size() != before) {
            changed = true;
            index_stale = true;
          }
          continue;
        }
        auto& added = changes[at].entries;
        const auto& captured = changes[at++].captured;
        if (indexed && index_stale && !added.empty()) {
          listed.clear();
          for (const auto& e : entries) listed.insert(e.path);
          index_stale = false;
        }
        for (std::size_t i = 0; i < added.size(); ++i) {
          auto& entry = added[i];
          bool known = indexed ? listed.contains(entry.path)
                               : std::any_of(entries.begin(), entries.end(),
                                             [&](const ImageEntry& e) { return e.path == entry.path; });
          if (known) {
            // A listed file that changed: its entry keeps the size and time the page was told,
            // which no longer stand for the file, and takes the capture date of its new content.
            touched.insert_or_assign(entry.path, captured[i]);
            continue;
          }
          entries.push_back(std::move(entry));
          if (indexed) listed.insert(entries.back().path);
          changed = true;
        }
      }
      if (!touched.empty()) {
        rewritten.reserve(touched.size());
        for (const auto& [path, captured] : touched) rewritten.push_back(path);
        for (auto& e : entries) {
          auto it = touched.find(e.path);
          if (it == touched.end()) continue;
          e.scanned_plain_file = false;
          // Without a capture date it sorts by the time on record, as the hydration dates it.
          const std::uint64_t sort_ts = it->second.value_or(e.modified);
          if (e.timeline_sort_ts == sort_ts) continue;
          e.timeline_sort_ts = sort_ts;
          changed = true;
        }
      }
    }
    if (changed) {
      last_change_at_ = Clock::now();
      notice_change();
    }
    if (listener)
      for (const auto& file : files) listener(app_, file);
    // The page keeps a cell that ended without a picture, and the list's size and time of a file
    // written anew stay as they were told: each such file is named, once its thumbnails are gone.
    if (!rewritten.empty()) {
      const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
      for (const auto& path : rewritten) app_.emit("thumb_force_refresh", {{"path", path}, {"ts", now}});
    }
  }

  /// Notifications were lost: watch every tree afresh, walk the roots, and bring the list in
  /// line with the walk; the page is then asked to reload the whole list.
  void resync() {
    settling_.clear();
    rewatch(roots_to_watch());
    watches_ready_at_ = Clock::now();
    auto fresh = walk_watched();
    {
      std::lock_guard lock(list_->mutex);
      merge_rescan(list_->entries, fresh, watched_);
    }
    last_change_at_ = Clock::now();
    notice_change();
  }

  /// Every media file under the watched roots, as a scan lists them.
  std::vector<ImageEntry> walk_watched() {
    ThumbCacheFilter thumbs(app_);
    std::vector<ImageEntry> fresh;
    for (const auto& root : watched_) {
      std::vector<std::string> errors;
      auto found = collect_scan_entries(root, kUnlimitedDepth, errors);
      std::erase_if(found, [&](const ImageEntry& e) { return thumbs.contains(e.path); });
      fresh.insert(fresh.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }
    return fresh;
  }

  /// A scan replaced the list: when its walk began before the watches were in place, a file
  /// made in between was neither walked nor notified; when it began before a change the watcher
  /// applied, its swap undid that change. Either way the watched roots are walked once more and
  /// the list brought in line with the walk.
  void catch_up_after_scan() {
    Clock::time_point began;
    {
      std::lock_guard lock(list_->mutex);
      if (list_->scans_swapped == seen_swaps_) return;
      seen_swaps_ = list_->scans_swapped;
      began = list_->last_scan_began;
    }
    if (began >= watches_ready_at_ && began > last_change_at_) return;
    auto fresh = walk_watched();
    bool changed = false;
    std::vector<std::string> rewritten;  // listed files written anew: their pictures are another's
    {
      std::lock_guard lock(list_->mutex);
      changed = merge_rescan(list_->entries, fresh, watched_, RecordCheck::compare);
    }
    if (changed) {
      last_change_at_ = Clock::now();
      notice_change();
    }
  }

  void idle() {
    auto roots = roots_to_watch();
    bool same = roots.size() == wanted_.size();
    for (std::size_t i = 0; same && i < roots.size(); ++i)
      same = path_to_slash_string(roots[i]) == path_to_slash_string(wanted_[i]);
    if (!same) {
      rewatch(roots);
    } else if (watched_.size() < wanted_.size()) {
      // Only the roots not watched (missing, lost or failed) are tried again, each when due.
      ThumbCacheFilter thumbs(app_);
      const auto now = Clock::now();
      for (const auto& root : wanted_) {
        if (std::find(watched_.begin(), watched_.end(), root) != watched_.end()) continue;
        auto retry = retries_.find(folder_key(root));
        if (retry != retries_.end() && now < retry->second.at) continue;
        try_root(root, thumbs);
      }
      order_watched();
    }
    if (pending_ && Clock::now() - last_emit_ >= kEmitGap) emit();
  }

  void notice_change() {
    if (Clock::now() - last_emit_ >= kEmitGap) {
      emit();
    } else {
      pending_ = true;
    }
  }

  void emit() {
    // The watcher does not describe its changes: an empty list asks the page to reload.
    emit_images_updated(app_, ImagesUpdatedPayload{});
    last_emit_ = Clock::now();
    pending_ = false;
  }

  shell::App app_;
  std::shared_ptr<ImageList> list_;
  int fd_;
  WatchTree tree_;
  /// When a root that could not be watched is tried again, and the wait that led there.
  struct Retry {
    Clock::time_point at;
    Clock::duration wait = Clock::duration::zero();
  };
  std::vector<fs::path> wanted_;                                 ///< the roots to watch, in scan-root order
  std::vector<fs::path> watched_;                                ///< roots whose own watch succeeded, in order
  std::unordered_map<std::string, Retry> retries_;               ///< by folder key: roots that failed to be watched
  std::unordered_map<int, fs::path> root_wds_;                   ///< the watch of each watched root
  std::unordered_map<std::string, Clock::time_point> settling_;  ///< new files not listed yet
  Clock::time_point last_emit_;
  bool pending_ = false;
  Clock::time_point watches_ready_at_{};  ///< from then on every change under the roots is notified
  Clock::time_point last_change_at_{};    ///< the last change this watcher made to the list
  std::uint64_t seen_swaps_ = 0;          ///< the scans' swaps already looked at
};

void run_watcher(shell::App app, std::shared_ptr<ImageList> list) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return;  // no notifier: the list is then kept current by scans only
  {
    Watcher watcher(std::move(app), std::move(list), fd);
    watcher.run();
  }
  ::close(fd);
}

Result<void> start_file_watcher(shell::App& app, std::shared_ptr<ImageList> list) {
  bool expected = false;
  if (!watcher_running().compare_exchange_strong(expected, true)) return {};
  app.spawn_blocking([app, list = std::move(list)]() mutable {
    // Only a watcher that could not go on ends (also by an exception); a later start may try again.
    struct Ended {
      ~Ended() { watcher_running().store(false); }
    } ended;
    run_watcher(std::move(app), std::move(list));
  });
  return {};
}

}  // namespace

Clock::duration next_root_retry_wait(Clock::duration previous) {
  return previous == Clock::duration::zero() ? Clock::duration(kRetryFirst)
                                             : std::min<Clock::duration>(previous * 2, kRetryCap);
}

void set_file_change_listener(FileChangeListener listener) { file_change_listener.store(listener); }

void remove_entries_for_paths(std::vector<ImageEntry>& entries, const std::vector<fs::path>& paths) {
  if (paths.empty()) return;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_set<std::string, Hash, std::equal_to<>> exact, keys, folders;
  std::optional<std::string> common;  // the longest start shared by every text that can match
  auto share = [&common](std::string_view text) {
    if (!common) return void(common = std::string(text));
    std::size_t n = 0;
    while (n < common->size() && n < text.size() && (*common)[n] == text[n]) ++n;
    common->resize(n);
  };
  for (const auto& p : paths) {
    share(*exact.insert(path_to_slash_string(p)).first);
    std::string key = path_compare_key(p);
    keys.insert(key);
    while (!key.empty() && key.back() == '/') key.pop_back();
    share(key);
    folders.insert(std::move(key));  // "/" leaves "": every absolute path lies under it
  }
  std::erase_if(entries, [&](const ImageEntry& e) {
    // An entry's path is already lossy text, so its key is the path less trailing slashes: one
    // that does not begin with the shared start can match none of the paths.
    if (!e.path.starts_with(*common)) return false;
    if (exact.contains(e.path)) return true;
    const std::string key = path_compare_key(e.path);
    if (keys.contains(key)) return true;
    // Under a removed folder: some text before a "/" of the key is that folder's key.
    for (auto slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1))
      if (folders.contains(std::string_view(key).substr(0, slash))) return true;
    return false;
  });
}

bool merge_rescan(std::vector<ImageEntry>& entries, const std::vector<ImageEntry>& fresh,
                  const std::vector<fs::path>& roots, RecordCheck records) {
  std::vector<std::string> root_keys;
  for (const auto& root : roots) root_keys.push_back(path_compare_key(root));
  std::unordered_map<std::string_view, const ImageEntry*> found;
  for (const auto& e : fresh) found.emplace(e.path, &e);

  const auto before = entries.size();
  std::erase_if(entries, [&](const ImageEntry& e) {
    if (found.contains(e.path)) return false;
    const std::string key = path_compare_key(e.path);
    return std::any_of(root_keys.begin(), root_keys.end(),
                       [&](const std::string& root_key) { return key_is_same_or_under(key, root_key); });
  });
  bool changed = entries.size() != before;

  // After lost notifications what is on record for a file still listed may be out of date, so
  // its size and time no longer stand for it; else only a record the walk contradicts.
  for (auto& e : entries) {
    auto it = found.find(e.path);
    if (it == found.end()) continue;
    if (records == RecordCheck::distrust || e.size != it->second->size || e.modified != it->second->modified)
      e.scanned_plain_file = false;
  }
  std::unordered_set<std::string> listed;
  for (const auto& e : entries) listed.insert(e.path);
  for (const auto& e : fresh) {
    if (!listed.insert(e.path).second) continue;
    entries.push_back(e);
    changed = true;
  }
  return changed;
}

void register_watcher_commands(CommandTable& table) {
  table.async("start_file_watcher", start_file_watcher, AppParam{}, StateParam<ImageList>{"images"});
}

}  // namespace lumora
