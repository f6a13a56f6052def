// The request side of the thumbnail pipeline, as the files of src/thumbs/ share it: the thumbnail
// reply, the disk-cache fast path, the per-key generation locks, the request body, the
// single-thumbnail step, generation control and statistics, the backfill and the warm-up requests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "shell/shell.hpp"
#include "thumbs/thumbs.hpp"

namespace lumora {

namespace shell {
class App;
}
struct ImageEntry;
class MediaProcessLimiter;

// ---------------------------------------------------------------------------------------------
// The urgent runtime, as the commands use it

/// min(max(cpus, 4), 8).
unsigned urgent_worker_count_for(unsigned cpus);
/// The logical processors online, at least 1.
unsigned logical_processor_count();
/// Empties both queues answering every job "abandoned" and marks every running job abandoned.
void abandon_all_urgent_jobs(UrgentThumbRuntime& urgent);
struct UrgentQueueLengths {
  std::size_t core = 0, buffer = 0;
};
/// Both lengths read together under the queue lock.
UrgentQueueLengths urgent_queue_lengths(UrgentThumbRuntime& urgent);

// ---------------------------------------------------------------------------------------------
// Text helpers

/// "data:image/jpeg;base64," followed by the base64 of the bytes.
std::string jpeg_data_url(std::span<const std::uint8_t> bytes);

/// (media type, payload) of a "data:..." text: the header before the first "," must be at least
/// 5 bytes and begin "data:"; the media type runs up to the header's first ";".
struct DataUrlParts {
  std::string media_type;
  std::string payload;
};
std::optional<DataUrlParts> split_data_url(std::string_view text);

// ---------------------------------------------------------------------------------------------
// The thumbnail reply and the disk-cache fast path

/// One thumbnail answer; its JSON keys come in this order.
struct ThumbnailReply {
  std::string mime;
  std::string base64;
  std::string path_hash;
  std::string content_hash;
  std::string request_key;
};
void to_json(nlohmann::ordered_json& out, const ThumbnailReply& reply);

/// BLAKE3 hex of (0x04, size little-endian, key).
std::string thumb_request_hash(std::string_view request_key, std::uint32_t size);
/// mime "image/jpeg", base64 and contentHash of the bytes, the two texts copied.
ThumbnailReply build_thumbnail_reply(std::span<const std::uint8_t> bytes, std::string path_hash,
                                     std::string request_key);

/// The cache family of the path's kind, without generating: video (unless `bypass`), imgff,
/// PDF, SVG, else the generic look-up over the candidate sizes. Cache files older than their
/// source are treated as missing.
std::optional<ThumbnailReply> read_thumb_disk_cache(shell::App& app, std::string_view path, std::uint32_t size,
                                                    const std::string& request_key, bool bypass);

/// The data URL of a cached generic thumbnail, or nothing.
std::optional<std::string> peek_thumbnail_cache(shell::App& app, std::string_view path, std::uint32_t size);

// ---------------------------------------------------------------------------------------------
// Per-key generation locks

/// A map of mutexes by lock key. A key's entry exists only while a request holds or waits for
/// its lock; the last one to leave removes it, so the map never grows with the library.
class ThumbKeyLocks {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();
    void release();

   private:
    friend class ThumbKeyLocks;
    Guard(ThumbKeyLocks* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    ThumbKeyLocks* owner_ = nullptr;
    std::string key_;
  };

  /// Waits until the key's lock is granted.
  Guard lock(const std::string& key);
  /// Keys currently held or waited for.
  std::size_t size() const;

 private:
  struct Entry;
  void unlock(const std::string& key);
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> entries_;
};

/// The process's lock map of get_thumbnail_binary and the warm-up tasks.
ThumbKeyLocks& thumb_key_locks();

/// The identity key, NUL, the size in decimal: the lock key and the urgent key.
std::string thumb_size_key(std::string_view identity_key, std::uint32_t size);

// ---------------------------------------------------------------------------------------------
// Requests

/// The refusal of an urgent job for a fresh failure marker.
inline constexpr std::string_view thumb_cooldown_text = "thumbnail generation previously failed (cooldown)";

/// True when a failed urgent job of a still image may be retried through ffmpeg: only when the
/// image library could not decode the file ("thumb open failed: ..."). Refusals (superseded,
/// abandoned, paused, size cap, skip reasons) and encode errors never are; a cooldown refusal is
/// judged by the failure its marker records (`cooldown_allows_ffmpeg_fallback`).
bool urgent_error_allows_ffmpeg_fallback(std::string_view error);
/// Whether the failure marker of the generic cache file records a failure that ffmpeg may
/// overcome (as `urgent_error_allows_ffmpeg_fallback` judges its text): the marker refuses only
/// the urgent job, so the fallback still runs.
bool cooldown_allows_ffmpeg_fallback(const std::filesystem::path& cache_file);

/// The shared step of the single-thumbnail commands: cache hit, else cooldown refusal, else an
/// urgent job in the chosen queue, awaited. "thumbnail request dropped" when the channel closes.
UrgentThumbResult request_thumbnail_with_cooldown(shell::App& app, const std::string& path, std::uint32_t size,
                                                  bool buffer);
/// get_thumbnail's body (yields, then the step above in the given queue).
UrgentThumbResult single_thumbnail_body(shell::App& app, const std::string& path, std::uint32_t size, bool buffer);

/// The body of get_thumbnail_binary; blocks the calling thread while it generates.
std::expected<ThumbnailReply, std::string> get_thumbnail_binary(shell::App& app, const std::string& path,
                                                                std::uint32_t size, std::optional<bool> bypass);

// ---------------------------------------------------------------------------------------------
// Generation control and statistics

/// "idle", "interactive", "paused" -> 0, 1, 2 (exact texts only).
std::optional<std::uint8_t> thumbnail_mode_from_text(std::string_view text);
std::expected<void, std::string> set_thumbnail_generation_mode(const ThumbnailGenCtl& ctl, const std::string& mode);
void pause_all_thumbnail_work(const ThumbnailGenCtl& ctl, UrgentThumbRuntime& urgent);
void resume_thumbnail_work(UrgentThumbRuntime& urgent);
bool path_needs_urgent_thumbnail(shell::App& app, std::string_view path, std::uint32_t size);
std::vector<std::string> paths_needing_urgent_thumbnail_warm(shell::App& app, const std::vector<std::string>& paths,
                                                             std::optional<std::uint32_t> size);
/// The statistics object, keys in ascending byte order.
nlohmann::json thumbnail_pipeline_stats(const ThumbnailGenCtl& ctl, UrgentThumbRuntime& urgent);

// ---------------------------------------------------------------------------------------------
// Backfill

/// Worker threads of a run for the setting `thumbnail_backfill_threads` and `cpus` processors.
unsigned backfill_thread_count(std::string_view setting, unsigned cpus);
/// clamp(threads x 64, 256, 1024).
std::size_t backfill_chunk_size(unsigned threads);
/// How much higher a run's own threads set their nice value than the one they start with (at most
/// 19): the urgent workers and the rest of the program keep theirs.
inline constexpr int backfill_nice_increment = 10;

/// A run's pool: threads of its own, named "lumora-bf-{index}", each first raising its own nice
/// value by `nice_increment` (a refusal leaves it as it was) and keeping it until the pool ends.
/// They are not the shared oneTBB workers, which also run the conversion, the similar-image
/// search and the GPS work, because a lowered priority cannot be raised again without privileges.
/// For the same reason each has a partner, "lumora-bfn-{index}", that keeps the priority the
/// pool was made with, for work that starts threads of its own: a new thread takes its creator's
/// priority, and libvips keeps the workers it starts for the rest of the process's life. The
/// constructor throws std::system_error when a thread cannot be started; the destructor ends and
/// joins the threads. `for_each_index` from one thread at a time.
class BackfillPool {
 public:
  explicit BackfillPool(unsigned threads, int nice_increment = backfill_nice_increment);
  BackfillPool(const BackfillPool&) = delete;
  BackfillPool& operator=(const BackfillPool&) = delete;
  ~BackfillPool();
  /// The number of threads (at least 1).
  unsigned size() const { return count_; }
  /// Calls body(i) once for every i in [begin, end) on the pool's threads, each taking the next
  /// index as it becomes free, and returns when every call has returned (the caller only waits).
  /// The first exception a call throws ends the handing out of indexes and is rethrown here once
  /// the calls in progress have returned.
  void for_each_index(std::size_t begin, std::size_t end, const std::function<void(std::size_t)>& body);
  /// Called on a pool thread: runs `work` on that thread's partner and waits for it, passing on
  /// what it throws. Called on any other thread: runs it there.
  static void at_start_priority(const std::function<void()>& work);

 private:
  struct Partner;
  void run(unsigned index, int nice_increment);
  void stop_and_join();
  static thread_local Partner* own_partner_;
  const unsigned count_;
  std::vector<std::unique_ptr<Partner>> partners_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable work_cv_, done_cv_;
  std::uint64_t job_ = 0;
  bool stop_ = false;
  const std::function<void(std::size_t)>* body_ = nullptr;
  std::size_t end_ = 0;
  std::atomic<std::size_t> next_{0};
  unsigned finished_ = 0;
  std::exception_ptr error_;
};

/// Starts a run; answers at once.
void generate_all_thumbnails(shell::App& app, std::optional<std::uint32_t> size, std::optional<std::string> caller);
/// Only clears the backfill pause while a run is live; else starts a run.
void resume_timeline_backfill(shell::App& app, std::optional<std::uint32_t> size, std::optional<std::string> caller);

// ---------------------------------------------------------------------------------------------
// Warm-up requests

/// Runs warm-up tasks in arrival order on at most as many runners as the ffmpeg limiter has
/// slots; a task that runs ffmpeg holds a limiter slot while it works, so warm-ups never start
/// more ffmpeg processes at once than there are processor cores, and no runner thread sits
/// waiting for a slot beyond that count.
class WarmupDispatcher {
 public:
  struct Task {
    std::function<void()> work;
    bool uses_ffmpeg = false;
  };
  WarmupDispatcher(MediaProcessLimiter& limiter, std::function<void(std::function<void()>)> spawn);
  void push(Task task);
  std::size_t pending() const;
  /// Runners started and not yet finished.
  std::size_t runners() const;

 private:
  void run();
  MediaProcessLimiter& limiter_;
  std::function<void(std::function<void()>)> spawn_;
  mutable std::mutex mutex_;
  std::deque<Task> pending_;
  std::size_t runners_ = 0;
};

/// A copy of the latest urgent key set.
std::unordered_set<std::string> latest_urgent_keys();
/// Whether the latest urgent key set holds the key.
bool latest_urgent_keys_contain(const std::string& key);
void request_thumbnails_urgent(shell::App& app, const std::vector<std::string>& paths, std::optional<std::uint32_t> size);

}  // namespace lumora
