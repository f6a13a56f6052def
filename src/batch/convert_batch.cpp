// The folder batch: the walk, the output checks, the destinations and the per-file steps on the
// sequential or the parallel path, with their progress and file events. A file that stands at a
// destination is never replaced: its source is skipped.
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <vips/vips.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "batch/convert.hpp"
#include "core/path_keys.hpp"
#include "imaging/imaging.hpp"
#include "shell/shell.hpp"

namespace lumora {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string io_text(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

/// Every kept file under the folder, links not followed, unreadable entries skipped.
void walk(const fs::path& folder, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    const fs::directory_entry& entry = *it;
    std::error_code kind_ec;
    if (entry.is_symlink(kind_ec)) continue;
    if (entry.is_directory(kind_ec)) walk(entry.path(), out);
    else if (batch_input_filter(entry)) out.push_back(entry.path());
  }
}

/// The path without the folder's components at its front (empty components ignored).
std::optional<fs::path> strip_folder(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (const auto& part : folder) {
    if (part.empty()) continue;
    while (p != path.end() && p->empty()) ++p;
    if (p == path.end() || p->native() != part.native()) return std::nullopt;
    ++p;
  }
  fs::path rest;
  for (; p != path.end(); ++p)
    if (!p->empty()) rest /= *p;
  if (rest.empty()) return std::nullopt;
  return rest;
}

/// The key under which two spellings of one place meet: links and dots resolved as far as the
/// path exists, trailing separators dropped.
std::string place_key(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(path, ec);
  if (ec) resolved = path.lexically_normal();
  std::string text = resolved.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

/// True when the place key `inner` names a place inside the folder key `folder` (not itself).
bool key_inside(const std::string& inner, const std::string& folder) {
  if (folder == "/") return inner.size() > 1 && inner.front() == '/';
  return inner.size() > folder.size() + 1 && inner.starts_with(folder) && inner[folder.size()] == '/';
}

std::uint64_t elapsed_ms(Clock::time_point start) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  return static_cast<std::uint64_t>(ns / 1'000'000);
}

/// One source with what the batch decided for it before any conversion.
struct Job {
  fs::path source;
  std::string name;
  std::optional<fs::path> relative;
  std::string target_ext;
  fs::path destination;
  /// Why the destination is refused: it is a source, an earlier source's destination, or lies in
  /// the input folder (where a later batch would take it for a source).
  std::optional<std::string> refused;
};

enum class Outcome { done, failed, skipped };

/// Progress and file events of one batch; a pair is never split by another worker's pair.
class BatchEvents {
 public:
  explicit BatchEvents(shell::App& app) : app_(app) {}
  void pair(std::uint64_t percent, const std::string& status, const std::string& name) {
    std::lock_guard hold(mutex_);
    try {
      app_.emit("progress", nlohmann::json(percent));
      app_.emit("file", nlohmann::json(lossy_utf8(status + ": " + name)));
    } catch (...) {
      // Emission failures are ignored: the batch goes on.
    }
  }

 private:
  shell::App& app_;
  std::mutex mutex_;
};

struct Counters {
  std::atomic<std::uint64_t> started{0}, finished{0}, succeeded{0}, failed{0}, skipped{0};
  void count(Outcome outcome) { ++(outcome == Outcome::done ? succeeded : outcome == Outcome::failed ? failed : skipped); }
};

/// While parallel batches run, each libvips pipeline gets its share of the library's threads
/// (at least one): the arena's threads are the batch's parallelism, and a pipeline's own workers
/// beyond its share only wake, wait and contend. The library's count comes back when the last
/// parallel batch ends.
class LibraryThreadShare {
 public:
  explicit LibraryThreadShare(int batch_threads) {
    ensure_vips_started();
    std::lock_guard hold(mutex_);
    if (active_++ == 0) saved_ = vips_concurrency_get();
    const int share = std::max(1, saved_ / std::max(batch_threads, 1));
    if (active_ == 1 || share < vips_concurrency_get()) vips_concurrency_set(share);
  }
  ~LibraryThreadShare() {
    std::lock_guard hold(mutex_);
    if (--active_ == 0) vips_concurrency_set(saved_);
  }
  LibraryThreadShare(const LibraryThreadShare&) = delete;
  LibraryThreadShare& operator=(const LibraryThreadShare&) = delete;

 private:
  static inline std::mutex mutex_;
  static inline int active_ = 0;
  static inline int saved_ = 0;
};

/// The skip of a job whose destination holds a file the batch did not write; its status.
std::pair<Outcome, std::string> skip_job(shell::App& app, const Job& job) {
  write_convert_trace(app, fmt::format("batch_file_skipped file={} dst={} reason=exists", job.name,
                                       path_lossy_text(job.destination)));
  return {Outcome::skipped, "スキップ: " + kept_existing_text(job.destination)};
}

/// The conversion of one job after its "処理中" event; the final status. Something that already
/// stands at the destination (a file, a folder, a link) is skipped before any work, and one that
/// appears there while the file converts is kept by the no-replace commit.
std::pair<Outcome, std::string> convert_job(shell::App& app, const Job& job, const ConvertOptions& options,
                                            Clock::time_point start) {
  std::error_code ec;
  if (!job.refused && fs::symlink_status(job.destination, ec).type() != fs::file_type::not_found && !ec)
    return skip_job(app, job);
  ConvertResult<void> result = job.refused ? ConvertResult<void>(std::unexpected(*job.refused))
                                           : convert_one(app, job.source, job.destination, options);
  const std::uint64_t ms = elapsed_ms(start);
  if (result) return {Outcome::done, fmt::format("完了 ({}ms)", ms)};
  if (!job.refused && result.error() == kept_existing_text(job.destination)) return skip_job(app, job);
  return {Outcome::failed, fmt::format("失敗: {} ({}ms)", result.error(), ms)};
}

void trace_job(shell::App& app, const Job& job, const ConvertOptions& options) {
  write_convert_trace(app, fmt::format("batch_file file={} settings.format={} opt.format={} target_ext={} dst={}",
                                       job.name, options.format, options.format, job.target_ext,
                                       path_lossy_text(job.destination)));
}

std::optional<std::string> make_parent(const Job& job) {
  std::error_code ec;
  fs::create_directories(job.destination.parent_path(), ec);
  if (ec) return io_text(ec);
  return std::nullopt;
}

}  // namespace

ConvertResult<BatchResult> batch_convert_folder(shell::App& app, const std::string& input, const std::string& output,
                                                const ConvertOptions& options, shell::App& events_app) {
  std::error_code ec;
  const fs::path in(input), out(output);
  if (!fs::is_directory(in, ec)) return std::unexpected(fmt::format("入力がフォルダではありません: {}", input));
  // Nothing is written before the output is known to be a place of its own.
  if (out.empty() || !out.is_absolute())
    return std::unexpected(fmt::format("出力フォルダは絶対パスで指定してください: {}", output));
  const std::string in_key = place_key(in), out_key = place_key(out);
  if (in_key == out_key) return std::unexpected(fmt::format("出力フォルダが入力フォルダと同じです: {}", output));
  // The walk enters every folder of the input: an output inside it would be converted again by
  // the next batch, into itself.
  if (key_inside(out_key, in_key))
    return std::unexpected(fmt::format("出力フォルダが入力フォルダの中にあります: {}", output));
  fs::create_directories(out, ec);
  if (ec) return std::unexpected(io_text(ec));

  std::vector<fs::path> sources;
  walk(in, sources);
  std::sort(sources.begin(), sources.end());
  const std::uint64_t n = sources.size();

  // Destinations are settled in path order before any work, so the parallel path decides alike.
  std::set<std::string> source_keys, claimed;
  for (const auto& source : sources) source_keys.insert(place_key(source));
  std::vector<Job> jobs(sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    Job& job = jobs[i];
    job.source = sources[i];
    job.name = sources[i].has_filename() ? path_lossy_text(sources[i].filename()) : path_lossy_text(sources[i]);
    job.relative = strip_folder(sources[i], in);
    if (!job.relative) continue;
    job.target_ext = resolve_target_ext(options.format, sources[i]);
    job.destination = out / *job.relative;
    job.destination.replace_extension(job.target_ext);
    const std::string key = place_key(job.destination);
    const std::string shown = path_lossy_text(job.destination);
    if (source_keys.contains(key) || !claimed.insert(key).second)
      job.refused = fmt::format("出力先が重複しています: {}", shown);
    else if (key_inside(key, in_key))  // an input inside the output: out/sub/sub/a.png -> out/sub/a.jpg
      job.refused = fmt::format("出力先が入力フォルダの中です: {}", shown);
  }

  BatchEvents events(events_app);
  Counters counters;
  const auto percent = [n](std::uint64_t k) { return (k * 100 + 100) / n; };

  if (tbb::this_task_arena::max_concurrency() < 2) {
    for (std::uint64_t i = 0; i < n; ++i) {
      const Job& job = jobs[i];
      const std::uint64_t p = percent(i);
      if (!job.relative) {
        events.pair(p, "失敗", job.name);
        ++counters.failed;
        continue;
      }
      trace_job(app, job, options);
      if (auto error = make_parent(job)) {
        events.pair(p, "失敗: " + *error, job.name);
        ++counters.failed;
        continue;
      }
      const auto start = Clock::now();
      events.pair(p, "処理中", job.name);
      auto [outcome, status] = convert_job(app, job, options, start);
      events.pair(p, status, job.name);
      counters.count(outcome);
    }
  } else {
    const LibraryThreadShare share(tbb::this_task_arena::max_concurrency());
    tbb::parallel_for(std::size_t{0}, jobs.size(), [&](std::size_t i) {
      const auto start = Clock::now();
      const Job& job = jobs[i];
      events.pair(percent(counters.started.fetch_add(1)), "処理中", job.name);
      const auto finish = [&](Outcome outcome, const std::string& status) {
        counters.count(outcome);
        events.pair(percent(counters.finished.fetch_add(1)), status, job.name);
      };
      if (!job.relative) return finish(Outcome::failed, "失敗");
      trace_job(app, job, options);
      if (auto error = make_parent(job)) return finish(Outcome::failed, "失敗: " + *error);
      auto [outcome, status] = convert_job(app, job, options, start);
      finish(outcome, status);
    });
  }
  return BatchResult{n, counters.succeeded.load(), counters.failed.load(), counters.skipped.load()};
}

}  // namespace lumora
