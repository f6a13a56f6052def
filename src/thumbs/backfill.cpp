// The background thumbnail backfill: one "lumora-backfill-thumbs" thread per run, owning a pool
// of threads at a lower priority (backfill_pool.cpp) that classifies the library's entries and
// makes the missing thumbnails newest first, chunk by chunk, giving way to the urgent side
// between chunks and, through that lower priority, while a chunk runs.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "library/library.hpp"
#include "core/diagnostics.hpp"
#include "core/path_keys.hpp"
#include "core/settings.hpp"
#include "thumbs/pipeline.hpp"
#include "thumbs/thumbs_internal.hpp"

namespace lumora {
namespace {

using namespace std::chrono_literals;

struct BackfillRun {
  BackfillRun(shell::App a, ThumbnailGenCtl c, std::shared_ptr<UrgentThumbRuntime> u)
      : app(std::move(a)), ctl(std::move(c)), urgent(std::move(u)) {}
  shell::App app;
  ThumbnailGenCtl ctl;
  std::shared_ptr<UrgentThumbRuntime> urgent;
  std::uint64_t generation = 0;
  unsigned threads = 1;
  std::vector<ImageEntry> entries;
  std::uint32_t size = 180;
  std::string caller;

  std::atomic<std::uint64_t> generated{0};
  std::atomic<std::uint64_t> skipped_at_process{0};
  std::atomic<bool> aborted{false};
  /// Set when a thumbnail made could not be kept: the cache folder refuses writes, so the run
  /// stops instead of decoding every other file for nothing.
  std::atomic<bool> unstorable{false};
  std::uint64_t total_to_generate = 0;

  bool current() const { return ctl.generation->load() == generation; }
};

struct BackfillPlan {
  std::vector<ImageEntry> to_generate;
  std::uint64_t total = 0, skip_video = 0, skip_urgent = 0, skip_format = 0, skip_cache = 0, skip_fail = 0;
  std::optional<std::string> sample_path;
  std::optional<std::string> sample_cache_path;
  bool sample_exists = false;
  std::uint64_t sample_bytes = 0;
  std::string thumbs_dir;
};

enum class Verdict : std::uint8_t { video, urgent, format, cache, fail_marker, generate };

void debug_line(const std::string& line) {
  if (debug_enabled()) write_diag_line(line);
}

std::string file_extension_lower(std::string_view path) {
  // The extension of the file name: the text after the last dot of the last component.
  const auto slash = path.find_last_of('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot + 1));
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

bool format_skipped(std::string_view path) {
  const auto ext = file_extension_lower(path);
  return ext == "pdf" || ext == "gif" || ext == "heic" || ext == "heif" || ext == "avif";
}

BackfillPlan plan_thumb_backfill(BackfillPool& pool, shell::App& app, const std::vector<ImageEntry>& entries,
                                 std::uint32_t size, const std::unordered_set<std::string>& urgent_copy) {
  BackfillPlan plan;
  plan.total = entries.size();
  std::vector<Verdict> verdicts(entries.size(), Verdict::generate);
  std::mutex sample_mutex;
  pool.for_each_index(0, entries.size(), [&](std::size_t i) {
    const auto& path = entries[i].path;
    // The canonical look-up behind the key, the cache check and the generic cache file, once.
    std::optional<ThumbCacheProbe> probe;
    const auto probed = [&]() -> const ThumbCacheProbe& {
      if (!probe) probe = thumb_cache_probe(app, path);
      return *probe;
    };
    const auto cache_file = [&] { return thumb_cache_file_for_key(probed().folder, probed().keys.front(), size); };
    Verdict v = Verdict::generate;
    if (is_video_path(std::filesystem::path(path))) v = Verdict::video;
    else if (!urgent_copy.empty() && urgent_copy.contains(thumb_size_key(probed().keys.front(), size))) v = Verdict::urgent;
    else if (format_skipped(path)) v = Verdict::format;
    else if (thumb_is_cached_with(app, path, probed(), size)) v = Verdict::cache;
    else if (fail_marker_is_fresh(cache_file(), fail_marker_limit_secs)) v = Verdict::fail_marker;
    verdicts[i] = v;
    if (v != Verdict::generate) return;
    std::lock_guard lock(sample_mutex);
    if (plan.sample_path) return;
    const auto cache = cache_file();
    std::error_code ec;
    plan.sample_path = path;
    plan.sample_cache_path = path_to_slash_string(cache);
    plan.sample_exists = std::filesystem::is_regular_file(cache, ec);
    const auto bytes = std::filesystem::file_size(cache, ec);
    plan.sample_bytes = ec ? 0 : bytes;
  });
  for (std::size_t i = 0; i < entries.size(); ++i) {
    switch (verdicts[i]) {
      case Verdict::video: ++plan.skip_video; break;
      case Verdict::urgent: ++plan.skip_urgent; break;
      case Verdict::format: ++plan.skip_format; break;
      case Verdict::cache: ++plan.skip_cache; break;
      case Verdict::fail_marker: ++plan.skip_fail; break;
      case Verdict::generate: plan.to_generate.push_back(entries[i]); break;
    }
  }
  plan.thumbs_dir = path_to_slash_string(thumbs_dir(app));
  return plan;
}

nlohmann::ordered_json classify_summary(const BackfillPlan& plan, std::uint32_t size, const std::string& caller) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["total"] = plan.total;
  out["skipVideo"] = plan.skip_video;
  out["skipUrgent"] = plan.skip_urgent;
  out["skipFormat"] = plan.skip_format;
  out["skipCache"] = plan.skip_cache;
  out["skipFailMarker"] = plan.skip_fail;
  out["toGenerate"] = plan.to_generate.size();
  out["thumbPx"] = size;
  out["cacheVersion"] = 4;
  out["thumbsDir"] = plan.thumbs_dir;
  out["caller"] = caller;
  out["reason"] = plan.to_generate.empty() ? "all_cached_or_skipped" : "needs_generation";
  if (plan.sample_path) out["sampleMissPath"] = *plan.sample_path;
  if (plan.sample_cache_path) out["sampleMissCachePath"] = *plan.sample_cache_path;
  out["sampleMissCacheExists"] = plan.sample_exists;
  out["sampleMissCacheBytes"] = plan.sample_bytes;
  return out;
}

void emit_progress(BackfillRun& run, std::uint64_t done, std::uint64_t total, const char* phase) {
  run.app.emit("thumb_backfill_progress", nlohmann::json{{"done", done}, {"phase", phase}, {"total", total}});
}

void emit_backfill_progress(BackfillRun& run) {
  const auto done = run.generated.load();
  if (done == run.total_to_generate || done < 6 || done % 5 == 0)
    emit_progress(run, done, run.total_to_generate, "generating");
}

/// Opens the file on the JPEG route when that route will make this thumbnail: libjpeg-turbo on
/// the calling thread, which starts no threads. Everything else may go through libvips, which
/// starts its workers from the calling thread. A JPEG that only its decoder finds damaged still
/// goes libvips's way from the generator.
bool stays_on_the_calling_thread(JpegThumbSource& jpeg, const std::filesystem::path& resolved, std::uint32_t size) {
  if (!jpeg.open(path_to_slash_string(resolved))) return false;
  const ThumbDims target = thumb_output_dims(jpeg.width(), jpeg.height(), size);
  return target.width <= jpeg.width() && target.height <= jpeg.height();
}

/// Counts a thumbnail made: generated when the cache folder kept it, else the run stops.
void count_made(BackfillRun& run, const std::filesystem::path& folder) {
  if (cache_folder_refuses_writes(folder)) {
    if (!run.unstorable.exchange(true))
      debug_line(fmt::format("[thumb-backfill] the cache folder keeps nothing; the run stops caller={}", run.caller));
    run.skipped_at_process.fetch_add(1);
    return;
  }
  run.generated.fetch_add(1);
  emit_backfill_progress(run);
}

void backfill_generate_one(BackfillRun& run, const ImageEntry& entry) {
  if (run.aborted.load() || run.unstorable.load()) return;
  if (!run.current()) {
    run.aborted.store(true);
    return;
  }
  const auto& path = entry.path;
  // The canonical look-up of the path once: the identity key (the urgent key and the generic
  // cache file, `thumb_cache_path`), the cache check and the generator's resolved source.
  const ThumbCacheProbe probe = thumb_cache_probe(run.app, path);
  const std::string& key = probe.keys.front();
  if (latest_urgent_keys_contain(thumb_size_key(key, run.size))) {
    run.skipped_at_process.fetch_add(1);
    return;
  }
  const auto cache = thumb_cache_file_for_key(probe.folder, key, run.size);
  if (thumb_is_cached_with(run.app, path, probe, run.size) || fail_marker_is_fresh(cache, fail_marker_limit_secs)) {
    run.skipped_at_process.fetch_add(1);
    return;
  }
  if (file_extension_lower(path) == "svg") {
    std::expected<ThumbBytes, std::string> bytes;
    BackfillPool::at_start_priority([&] { bytes = render_svg_thumbnail(path, run.size, cache); });
    if (bytes) {
      count_made(run, probe.folder);
    } else {
      write_fail_marker(cache, bytes.error());
      debug_line(fmt::format("[Background] SVG thumb failed: {} ({})", path, bytes.error()));
      run.skipped_at_process.fetch_add(1);
    }
    return;
  }
  if (debug_enabled()) write_diag_line(fmt::format("[thumb] generate: no cache path={}", path_file_name_text(path)));
  const ThumbAbortContext abort{run.ctl.generation, run.generation};
  std::expected<ThumbBytes, std::string> bytes;
  try {
    // The generator resolves the path as given; the probe resolved it trimmed of blanks, which
    // is the same look-up unless the given text has blanks around it.
    const std::filesystem::path resolved =
        existing_or_trimmed(path).size() == path.size() ? probe.source : resolve_input_path(path);
    // The file opened here, its header read, is handed to the generator: one open a file.
    JpegThumbSource jpeg;
    if (stays_on_the_calling_thread(jpeg, resolved, run.size)) {
      bytes = generate_thumb_from_jpeg_source(run.app, path, run.size, cache, &abort, std::string_view("Background"),
                                              jpeg, resolved);
    } else {
      BackfillPool::at_start_priority([&] {
        bytes = generate_thumb_into_cache(run.app, path, run.size, cache, &abort, std::string_view("Background"));
      });
    }
  } catch (const std::exception& e) {
    bytes = std::unexpected(std::string("thumbnail generation failed: ") + e.what());
  }
  if (bytes) {
    count_made(run, probe.folder);
  } else if (bytes.error() == backfill_abort_text) {
    run.aborted.store(true);
  } else {
    write_fail_marker(cache, bytes.error());
    debug_line(fmt::format("[Background] thumbnail failed: {} ({})", path, bytes.error()));
    run.skipped_at_process.fetch_add(1);
  }
}

/// Asks the kernel to start reading a source file that a pool thread will take shortly, so that
/// the parts of it that are not in the page cache come from the disk while the files before it
/// are decoded, instead of holding a thread when its turn comes. Only regular files, at most
/// their first 64 MiB; opened without blocking (a FIFO would otherwise wait for a writer).
void read_ahead(const std::string& path) {
  constexpr off_t most = off_t{64} << 20;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    (void)::posix_fadvise(fd, 0, std::min<off_t>(st.st_size, most), POSIX_FADV_WILLNEED);
  ::close(fd);
}

void backfill_pool_install(BackfillRun& run, BackfillPool& pool, const std::vector<ImageEntry>& list,
                           std::size_t chunk) {
  // Files are taken in list order, one a thread, so the file a thread is given a file from now
  // lies about as many entries ahead as the pool has threads.
  const std::size_t ahead = pool.size();
  for (std::size_t i = 0; i < std::min(ahead, list.size()); ++i) read_ahead(list[i].path);
  for (std::size_t start = 0; start < list.size(); start += chunk) {
    if (run.aborted.load() || run.unstorable.load() || !run.current()) return;
    while (run.ctl.backfill_paused->load()) {
      std::this_thread::sleep_for(16ms);
      if (!run.current()) return;
    }
    if (!wait_urgent_idle(*run.urgent, run.ctl, run.generation)) return;
    while (run.ctl.mode->load() == 2) {
      std::this_thread::sleep_for(40ms);
      if (!run.current()) return;
    }
    const auto end = std::min(list.size(), start + chunk);
    pool.for_each_index(start, end, [&](std::size_t i) {
      if (i + ahead < list.size() && !run.aborted.load() && !run.unstorable.load() && run.current())
        read_ahead(list[i + ahead].path);
      backfill_generate_one(run, list[i]);
    });
    if (run.aborted.load() || run.unstorable.load()) return;
  }
}

void thumb_backfill_job(std::shared_ptr<BackfillRun> run) {
  struct ClearLive {
    BackfillRun& run;
    ~ClearLive() {
      auto expected = run.generation;
      run.ctl.backfill_live->compare_exchange_strong(expected, 0);
    }
  } clear_live{*run};

  const auto urgent_copy = latest_urgent_keys();
  std::optional<BackfillPool> pool;
  try {
    pool.emplace(run->threads);
  } catch (const std::exception& e) {
    write_diag_line(fmt::format("[thumb] backfill thread pool build failed: {}", e.what()));
    return;
  }

  BackfillPlan plan;
  plan = plan_thumb_backfill(*pool, run->app, run->entries, run->size, urgent_copy);
  run->entries.clear();
  run->entries.shrink_to_fit();
  const auto quoted = [](const std::optional<std::string>& v) { return v ? fmt::format("Some(\"{}\")", *v) : std::string("None"); };
  debug_line(fmt::format(
      "[thumb-backfill] classify caller={} reason={} thumb_px={} cache_v={} dir={} total={} skip_cache={} "
      "skip_video={} skip_urgent={} skip_format={} skip_fail={} to_generate={} sample_miss={} sample_cache={} "
      "exists={} bytes={}",
      run->caller, plan.to_generate.empty() ? "all_cached_or_skipped" : "needs_generation", run->size, 4,
      plan.thumbs_dir, plan.total, plan.skip_cache, plan.skip_video, plan.skip_urgent, plan.skip_format,
      plan.skip_fail, plan.to_generate.size(), quoted(plan.sample_path), quoted(plan.sample_cache_path),
      plan.sample_exists, plan.sample_bytes));
  run->app.emit_ordered("thumb_backfill_classify", classify_summary(plan, run->size, run->caller));

  if (plan.to_generate.empty()) {
    if (run->current()) {
      emit_progress(*run, 0, 0, "complete");
      run->app.emit("thumbnails_ready", nullptr);
    }
    return;
  }
  emit_progress(*run, 0, 0, "preparing");
  auto& list = plan.to_generate;
  std::stable_sort(list.begin(), list.end(), [](const ImageEntry& a, const ImageEntry& b) {
    const auto ta = a.timeline_sort_ts != 0 ? a.timeline_sort_ts : a.modified;
    const auto tb = b.timeline_sort_ts != 0 ? b.timeline_sort_ts : b.modified;
    return ta > tb;
  });
  run->generated = 0;
  run->skipped_at_process = 0;
  run->aborted = false;
  const std::uint64_t n = list.size();
  run->total_to_generate = n;
  emit_progress(*run, 0, n, "generating");
  backfill_pool_install(*run, *pool, list, backfill_chunk_size(run->threads));

  debug_line(fmt::format("[thumb-backfill] done caller={} classified_missing={} generated={} skipped_at_process={} aborted={}",
                         run->caller, n, run->generated.load(), run->skipped_at_process.load(), run->aborted.load()));
  run->app.emit("thumb_backfill_classify_done", nlohmann::json{{"aborted", run->aborted.load()},
                                                               {"caller", run->caller},
                                                               {"classifiedMissing", n},
                                                               {"generated", run->generated.load()},
                                                               {"skippedAtProcess", run->skipped_at_process.load()}});
  if (run->current()) {
    emit_progress(*run, run->generated.load(), n, "complete");
    run->app.emit("thumbnails_ready", nullptr);
  }
  pool.reset();
}

}  // namespace

unsigned backfill_thread_count(std::string_view setting, unsigned cpus) {
  if (setting == "1") return 1;
  if (setting == "2") return 2;
  if (setting == "4") return 4;
  if (setting == "8") return 8;
  const unsigned n = cpus == 0 ? 1 : cpus;
  return std::max(n - 1, 1u);
}

std::size_t backfill_chunk_size(unsigned threads) {
  const std::uint64_t product = static_cast<std::uint64_t>(threads) * 64;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(product, 256, 1024));
}

void generate_all_thumbnails(shell::App& app, std::optional<std::uint32_t> size, std::optional<std::string> caller) {
  auto run = std::make_shared<BackfillRun>(app, *app.state_of<ThumbnailGenCtl>(), app.state_of<UrgentThumbRuntime>());
  run->size = size ? clamp_thumb_size(*size) : 180;
  run->caller = caller && !trim_unicode_whitespace(*caller).empty() ? *caller : std::string("unknown");
  run->threads = backfill_thread_count(load_settings(app).thumbnail_backfill_threads, logical_processor_count());
  run->generation = run->ctl.generation->fetch_add(1) + 1;
  {
    auto list = app.state_of<ImageList>();
    std::lock_guard lock(list->mutex);
    run->entries = list->entries;
  }
  debug_line(fmt::format("[thumb-backfill] start caller={} thumb_px={} images={} generation={}", run->caller,
                         run->size, run->entries.size(), run->generation));
  run->ctl.backfill_live->store(run->generation);
  try {
    std::thread([run] {
      // "lumora-backfill-thumbs" cut to the 15 bytes a Linux thread name holds.
      pthread_setname_np(pthread_self(), "lumora-backfill");
      try {
        thumb_backfill_job(run);
      } catch (const std::exception& e) {
        write_diag_line(fmt::format("[thumb-backfill] run failed: {}", e.what()));
      }
    }).detach();
  } catch (const std::exception&) {
    // No thread, no run: nothing else would clear the live mark.
    auto expected = run->generation;
    run->ctl.backfill_live->compare_exchange_strong(expected, 0);
  }
}

void resume_timeline_backfill(shell::App& app, std::optional<std::uint32_t> size, std::optional<std::string> caller) {
  auto ctl = app.state_of<ThumbnailGenCtl>();
  if (ctl->backfill_live->load() != 0) {
    ctl->backfill_paused->store(false);
    return;
  }
  generate_all_thumbnails(app, size, std::move(caller));
}

}  // namespace lumora
