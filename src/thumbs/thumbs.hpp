// The thumbnail pipeline: its managed state, the urgent runtime and the entry points that the
// start-up and the commands use.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vips {
class VImage;
}

namespace lumora {

namespace shell {
class App;
}

/// Deletes the generic file, its marker, the video file and the current imgff file of the path
/// for the sizes {clamped size, 200, 1920, 4096}, and the video memory entries for the clamped
/// size and 200. Any thread.
void clear_thumb_cache_for(shell::App& app, std::string_view path, std::uint32_t size);

/// Decodes the whole image by content (the extension plays no part). Any thread.
std::expected<vips::VImage, std::string> open_and_decode_image(std::string_view path);
/// Applies an EXIF orientation value (1..8; 0 and 9+ change nothing). Any thread.
vips::VImage apply_exif_orientation(const vips::VImage& image, std::uint8_t orientation);
/// The EXIF orientation that `image`, decoded from the file at `path`, still needs so that it
/// stands upright: 1 when the HEIF loader decoded it (libheif has already applied the container's
/// rotation and mirror, which an iPhone's EXIF orientation repeats), else the file's EXIF value.
/// Any thread.
std::uint8_t orientation_still_due(const vips::VImage& image, std::string_view path);

/// A JPEG's picture for showing at most `side` pixels wide and high (fitted, never enlarged),
/// upright by its EXIF orientation, as packed 8-bit RGB rows: decoded by libjpeg-turbo at the
/// smallest DCT scale that still covers that size, in sRGB (a photo's embedded RGB profile is
/// applied, as the web view applies it). Nothing for a file that is no JPEG by content,
/// or one the fast JPEG route leaves to libvips (CMYK, damaged data). It starts no libvips, so it
/// may run while the process is still loading its libraries. Any thread.
struct ShownPicture {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
};
std::optional<ShownPicture> decode_jpeg_for_showing(const std::string& path, std::uint32_t side);

/// Managed state: the generation controls shared by the thumbnail work and the commands that
/// steer it. A copy shares the four cells.
struct ThumbnailGenCtl {
  std::shared_ptr<std::atomic<std::uint8_t>> mode = std::make_shared<std::atomic<std::uint8_t>>(0);  ///< 0 idle, 1 interactive, 2 paused
  /// Only ever raised; a backfill run stops once it differs from the run's own value.
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> backfill_paused = std::make_shared<std::atomic<bool>>(false);
  /// The generation of the backfill run in progress; 0 when none.
  std::shared_ptr<std::atomic<std::uint64_t>> backfill_live = std::make_shared<std::atomic<std::uint64_t>>(0);
};

/// A generation control with every cell zero.
ThumbnailGenCtl new_thumbnail_gen_ctl();

/// The answer of one urgent job: a "data:image/jpeg;base64," text, or an error text.
using UrgentThumbResult = std::expected<std::string, std::string>;

/// The shared state of one reply channel.
struct UrgentReplyState {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<UrgentThumbResult> value;
  bool closed = false;  ///< the sending end is gone (with or without a value)
};

/// The sending end of a one-shot reply channel. Move-only; the first `send` counts; dropping it
/// without a value closes the channel, which the receiver sees as no value.
class UrgentReplySender {
 public:
  explicit UrgentReplySender(std::shared_ptr<UrgentReplyState> state) : state_(std::move(state)) {}
  UrgentReplySender(UrgentReplySender&&) noexcept = default;
  UrgentReplySender& operator=(UrgentReplySender&& other) noexcept;
  UrgentReplySender(const UrgentReplySender&) = delete;
  UrgentReplySender& operator=(const UrgentReplySender&) = delete;
  ~UrgentReplySender();
  void send(UrgentThumbResult result);

 private:
  void close();
  std::shared_ptr<UrgentReplyState> state_;
};

/// The receiving end: waits for the one value. Nothing when the channel closed without one.
class UrgentReplyReceiver {
 public:
  explicit UrgentReplyReceiver(std::shared_ptr<UrgentReplyState> state) : state_(std::move(state)) {}
  std::optional<UrgentThumbResult> wait();
  /// The value if it has arrived by now (for tests and polling callers).
  std::optional<UrgentThumbResult> try_get();

 private:
  std::shared_ptr<UrgentReplyState> state_;
};

/// One waiting urgent job.
struct UrgentThumbJob {
  std::optional<UrgentReplySender> reply;  ///< absent for warm-up jobs
  std::string path;                        ///< exactly as the caller passed it
  std::uint32_t size = 0;
};

/// What one urgent worker is doing. Each worker has its own slot, so a cancel, a supersede or a
/// pause reaches exactly the job it names, and no other worker's job is answered "abandoned".
struct UrgentWorkerSlot {
  bool busy = false;
  std::string path;
  std::uint32_t size = 0;
  bool abandoned = false;  ///< answer "abandoned" instead of the thumbnail
};

/// The work of an urgent worker besides its queue handling. The program builds it from the
/// application handle (`urgent_worker_ops_for`); tests inject their own.
struct UrgentWorkerOps {
  /// A usable cached thumbnail of the path (any candidate size), or nothing.
  std::function<std::optional<std::vector<std::uint8_t>>(const std::string& path, std::uint32_t size)> lookup;
  /// The generic cache file of the path and size (its failure marker sits beside it).
  std::function<std::filesystem::path(const std::string& path, std::uint32_t size)> cache_path;
  /// Makes the thumbnail into the cache file: the JPEG bytes or the generator's error text.
  std::function<std::expected<std::vector<std::uint8_t>, std::string>(
      const std::string& path, std::uint32_t size, const std::filesystem::path& cache_file)>
      generate;
};

/// Managed state: the urgent thumbnail queues, the workers' slots and the flags they watch.
/// The queue mutex guards the two queues and the worker slots together.
struct UrgentThumbRuntime {
  struct IdleNotify {
    std::mutex mutex;  ///< guards nothing
    std::condition_variable cv;
  };
  std::shared_ptr<IdleNotify> idle_notify = std::make_shared<IdleNotify>();
  std::shared_ptr<std::atomic<std::size_t>> active_jobs = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<std::atomic<bool>> ui_suppress = std::make_shared<std::atomic<bool>>(false);

  std::mutex queue_mutex;
  std::deque<UrgentThumbJob> core;    ///< served first
  std::deque<UrgentThumbJob> buffer;  ///< served while the core queue is empty
  std::condition_variable queue_cv;   ///< idle workers wait here
  std::deque<UrgentWorkerSlot> workers;  ///< one per started worker (a deque: slots never move)

  /// Wakes every waiter of the queue condition variable, then of `idle_notify`.
  void wake_all();
};

/// A new urgent runtime: empty queues, counters and flags zero, no worker.
std::shared_ptr<UrgentThumbRuntime> new_urgent_thumb_runtime();

/// min(max(logical processors, 4), 8).
unsigned urgent_worker_count();

/// Starts the urgent workers "lumora-urgent-0" ... (detached, never joined). Called once by the
/// setup hook, after the cache purge. A thread that cannot be started ends the process with
/// "lumora: spawn urgent thumb thread".
void spawn_urgent_thumb_workers(shell::App& app, std::shared_ptr<UrgentThumbRuntime> urgent);

/// The workers with other operations: `count` detached threads named as above.
void spawn_urgent_thumb_workers_with(std::shared_ptr<UrgentThumbRuntime> urgent, unsigned count,
                                     UrgentWorkerOps ops);

/// The worker operations of the program: the disk cache and the raster generator.
UrgentWorkerOps urgent_worker_ops_for(shell::App& app);

/// Queues a job at the front of the core (`buffer` false) or the buffer queue; its answer comes on
/// the returned receiver. While urgent work is suppressed it answers "thumbnail paused for ui".
UrgentReplyReceiver enqueue_urgent_thumb(UrgentThumbRuntime& urgent, std::string path, std::uint32_t size,
                                         bool buffer);
/// The same without a reply (warm-up jobs); dropped while urgent work is suppressed.
void enqueue_urgent_thumb_no_reply(UrgentThumbRuntime& urgent, std::string path, std::uint32_t size,
                                   bool buffer);
/// Removes the waiting jobs of (path, size) answering them "abandoned", and marks the worker
/// that makes that job abandoned.
void cancel_pending_thumbnail(UrgentThumbRuntime& urgent, const std::string& path, std::uint32_t size);
/// Waits until both queues are empty and no job is taken: true; false as soon as the generation
/// counter differs from `generation` (checked at least every 24 ms).
bool wait_urgent_idle(UrgentThumbRuntime& urgent, const ThumbnailGenCtl& ctl, std::uint64_t generation);

}  // namespace lumora

namespace lumora {
class CommandTable;
/// Every command of the thumbnail pipeline.
void register_thumbs_commands(CommandTable& table);
}  // namespace lumora

// ---- cache store: what the rest of the program calls (kept by the cache-store files) ----
#include <filesystem>
#include <string_view>

namespace lumora {
namespace shell {
class App;
}
/// The identity key of a thumbnail: the path trimmed, resolved (`resolve_input_path`), its lossy
/// text put in the form of `path_identity_key`. Names the generic cache files; the requestKey.
std::string thumb_identity_key(std::string_view path);
/// What `clear_thumb_cache_for` deletes for one path and size, named at the moment of the call
/// (the names follow the path's links only while it exists).
struct ThumbCacheNames {
  std::vector<std::filesystem::path> files;
  std::vector<std::string> memory_keys;
};
/// The generic file, the video file and the imgff file of the path, each generic and imgff file
/// with its marker, for the sizes
/// {size clamped to 64..4096, 200, 1920, 4096}, and the video memory keys for the clamped size
/// and 200. Builds names only. Any thread.
ThumbCacheNames thumb_cache_names(shell::App& app, std::string_view path, std::uint32_t size);
/// Deletes the named files and memory entries; missing ones are not an error. Any thread.
void remove_thumb_cache_names(const ThumbCacheNames& names);
/// `remove_thumb_cache_names` of `thumb_cache_names` now. Any thread.
void clear_thumb_cache_for(shell::App& app, std::string_view path, std::uint32_t size);
/// `clear_thumb_cache_for` for the grid sizes and every size a look-up may answer with, for a
/// file that was replaced, written again or removed. Any thread.
void forget_thumbnails_of(shell::App& app, const std::filesystem::path& path);
/// Start-up: deletes every ".fail" marker and every file of 100 bytes or less directly in the
/// cache folder (creating the folder). Call once before the urgent workers start.
void purge_thumb_cache_on_startup(shell::App& app);
}  // namespace lumora
// ---- end of the cache-store block ----

// ---- cache files and the raster generator, as the similar-image search uses them ----
#include <span>
#include <string_view>

namespace lumora {
namespace shell {
class App;
}

/// Bytes of a thumbnail (JPEG) or of a failure marker.
using ThumbBytes = std::vector<std::uint8_t>;

/// 64 lower-case hexadecimal digits of the plain BLAKE3 hash of the bytes. Any thread.
std::string blake3_hex(std::span<const std::uint8_t> bytes);
std::string blake3_hex(std::string_view bytes);

/// BLAKE3 hex of (0x04, size as 4 bytes little-endian, key's UTF-8 bytes): the generic file's
/// stem, and the pathHash of a reply for that key and size.
std::string thumb_key_hash(std::string_view key, std::uint32_t size);

/// The generic file of a path: keyed by `thumb_identity_key` (path). Any thread.
std::filesystem::path thumb_cache_path(shell::App& app, std::string_view path, std::uint32_t size);

/// `read_cache_file`, but a stale file (older than its source) is absent (and left in place;
/// the next generation replaces it). For generic and video files of a known source.
std::optional<ThumbBytes> read_cache_file_for_source(const std::filesystem::path& file,
                                                     const std::filesystem::path& source);

/// Writes the error text as the cache file's failure marker (atomically); failures are ignored.
void write_fail_marker(const std::filesystem::path& cache_file, std::string_view error);
/// True while the marker exists, is not dated in the future and is at most `limit_secs` whole
/// seconds old. Every caller passes `fail_marker_limit_secs`.
bool fail_marker_is_fresh(const std::filesystem::path& cache_file, std::uint64_t limit_secs);
inline constexpr std::uint64_t fail_marker_limit_secs = 86'400;

/// The backfill's abort context: the shared generation counter and the generation under which
/// the run started. Read without locking.
struct ThumbAbortContext {
  std::shared_ptr<std::atomic<std::uint64_t>> generation;
  std::uint64_t started = 0;
  bool outdated() const { return generation && generation->load(std::memory_order_relaxed) != started; }
};

/// The raster generator: reuses a usable, fresh cache file, else checks the source (skip reason,
/// 96-megapixel cap from the header), decodes at reduced size, orients, scales by
/// `thumb_output_dims`, encodes and writes the cache file. Errors: "__lum_backfill_abort",
/// "thumb source rejected: {} ({})", "thumb open failed: {} (resolved: {}) ({})",
/// "jpeg encode failed: {}", "thumb cache: {}". Never writes a failure marker.
std::expected<ThumbBytes, std::string> generate_thumb_into_cache(shell::App& app, std::string_view path,
                                                                 std::uint32_t size,
                                                                 const std::filesystem::path& cache_file,
                                                                 const ThumbAbortContext* abort = nullptr,
                                                                 std::optional<std::string_view> tag = std::nullopt);

}  // namespace lumora
// ---- end of the similar-search block ----
