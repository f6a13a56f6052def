// Thumbnail pipeline against the reference tools, measured in one run on one corpus:
//   cold backfill at size 180 through the real `lumora --headless` against vipsthumbnail and
//   ImageMagick's mogrify (each run as one process per core over the same files), warm
//   get_thumbnail_binary round trips with 16 in flight, on-screen latency for uncached files while
//   the backfill runs, and the program's peak resident memory during the cold run; then, in a
//   second program with an empty cache, how long a disk-cache probe of a cached file takes while
//   20 uncached requests for large files are outstanding on the same socket.
//
//   thumbs_bench [--quick] [--corpus DIR] [--skip-mogrify] [--waits-only]
//                [--camera-mp 6|12] [--large-only N] [--backfill-threads auto|1|2|4|8] [--program PATH]
//                [--before PATH]
//
// --before PATH measures that build first and then this one (or --program's) in the same run, on
// the same reference tools' figures, each between two measures of the decoding limit.
//
// Beside the reference tools, the decoding limit: libjpeg-turbo's own 1/8-scale decode of the
// same files from memory, one thread a core (as `tjbench FILE -scale 1/8`, one instance a core).
// Cores are those the bench may run on (so `taskset -c 0-1` measures two).
//
// The corpus is kept in LUMORA_BENCH_CORPUS, else /tmp/lx/bench-corpus when /tmp/lx exists, else
// in a temporary folder that is removed afterwards.
#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <csetjmp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <iterator>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <jpeglib.h>
#include <vips/vips8>

#include "media/media.hpp"
#include "support/lumora_process.hpp"
#include "support/tool_runs.hpp"
#include "thumbs_corpus.hpp"

using namespace lumora::test;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kSize = 180;
constexpr int kWarmInFlight = 16;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(i, values.size() - 1)];
}

/// The cores this process may run on (taskset narrows them).
unsigned cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// ---------------------------------------------------------------------------------------------
// The decoding limit

struct DecodeError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

void on_decode_error(j_common_ptr info) { std::longjmp(reinterpret_cast<DecodeError*>(info->err)->jump, 1); }

/// One 1/8-scale decode from memory into `row` buffers; false on a decoder error.
bool decode_eighth(const std::vector<unsigned char>& data, std::vector<unsigned char>& pixels) {
  jpeg_decompress_struct info;
  DecodeError error;
  info.err = jpeg_std_error(&error.mgr);
  error.mgr.error_exit = on_decode_error;
  if (setjmp(error.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, data.data(), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&info, TRUE);
  info.scale_num = 1;
  info.scale_denom = 8;
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  const std::size_t stride = static_cast<std::size_t>(info.output_width) * 3;
  pixels.resize(stride * info.output_height);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = pixels.data() + stride * info.output_scanline;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

/// Files per second that libjpeg-turbo's 1/8-scale decode reaches with one thread a core: each
/// thread reads its next file into memory (not timed) and times the decode alone; the limit is
/// the files over the mean busy time of a thread.
double jpeg_decode_limit(const std::vector<fs::path>& files, unsigned threads) {
  std::atomic<std::size_t> next{0};
  std::vector<double> busy(threads, 0.0);
  std::vector<std::size_t> decoded(threads, 0);
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::vector<unsigned char> data, pixels;
      for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
        std::ifstream in(files[i], std::ios::binary);
        data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        const auto start = Clock::now();
        if (decode_eighth(data, pixels)) ++decoded[t];
        busy[t] += seconds_since(start);
      }
    });
  }
  for (auto& w : workers) w.join();
  const double mean_busy = std::accumulate(busy.begin(), busy.end(), 0.0) / threads;
  const auto total = std::accumulate(decoded.begin(), decoded.end(), std::size_t{0});
  return mean_busy > 0 ? static_cast<double>(total) / mean_busy : 0.0;
}

/// A private scratch folder, removed at the end.
struct Scratch {
  fs::path path;
  Scratch() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = ((tmp && *tmp) ? fs::path(tmp) : fs::path("/tmp")) / "lumora-thumbs-bench-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

/// The process id of our child `lumora`.
std::optional<pid_t> lumora_child_pid() {
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    std::getline(in, line);
    auto close = line.rfind(')');
    auto open = line.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    std::string comm = line.substr(open + 1, close - open - 1);
    int ppid = 0;
    char state = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == self && comm == "lumora") return std::stoi(name);
  }
  return std::nullopt;
}

/// VmHWM (peak resident set) of a process in MiB.
double peak_rss_mib(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

/// The time the process's threads whose names start with `prefix` have spent running and waiting
/// for a processor (/proc/PID/task/TID/schedstat), in milliseconds.
struct ThreadTimes {
  double running_ms = 0, waiting_ms = 0;
};
ThreadTimes thread_times(pid_t pid, std::string_view prefix) {
  ThreadTimes out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || name.rfind(prefix, 0) != 0) continue;
    std::ifstream stat(task.path() / "schedstat");
    double run_ns = 0, wait_ns = 0;
    if (stat >> run_ns >> wait_ns) {
      out.running_ms += run_ns / 1e6;
      out.waiting_ms += wait_ns / 1e6;
    }
  }
  return out;
}

struct PipelineFigures {
  bool ok = false;
  std::string failure;
  double cold_seconds = 0;
  std::uint64_t generated = 0;
  std::size_t cache_files = 0;
  std::vector<double> onscreen_ms;
  std::size_t onscreen_errors = 0;
  std::string onscreen_first_error;
  ThreadTimes urgent_during;  ///< the urgent workers' times from the backfill's start to its end
  double peak_rss = 0;
  double idle_uncached_ms = 0;
  std::string idle_uncached_error;
  std::vector<double> idle_series_ms;  ///< the same paced requests before the backfill, for reference
  ThreadTimes urgent_idle_series;      ///< the urgent workers' times over those requests
  double warm_per_second = 0;
  double warm_p50_ms = 0, warm_p99_ms = 0;
  std::size_t warm_errors = 0;
  std::string warm_first_error;
};

PipelineFigures run_pipeline_in(LumoraProcess& process, const lumora::bench::Corpus& corpus);

/// The program to measure: the build's own, or another build given with --program.
std::optional<fs::path> measured_program;

PipelineFigures run_pipeline(const lumora::bench::Corpus& corpus, const std::string& backfill_threads) {
  auto home = std::make_shared<TempHome>();
  if (backfill_threads != "auto") {
    const fs::path folder = home->config / "com.user.lumora";
    fs::create_directories(folder);
    std::ofstream(folder / "settings.json")
        << fmt::format(R"({{"quality":85,"format":"auto","threads":4,"scan_folders":[],"thumbnail_backfill_threads":"{}"}})",
                       backfill_threads);
  }
  auto process = LumoraProcess::start(
      {.env = {{"LUMORA_EXTRA_SCAN", corpus.library.string()}}, .home = home, .program = measured_program});
  try {
    return run_pipeline_in(*process, corpus);
  } catch (const std::exception& e) {
    PipelineFigures f;
    std::string err = process->stderr_text();
    if (err.size() > 2000) err = err.substr(err.size() - 2000);
    f.failure = fmt::format("{}; lumora's standard error ends:\n{}", e.what(), err);
    return f;
  }
}

PipelineFigures run_pipeline_in(LumoraProcess& proc, const lumora::bench::Corpus& corpus) {
  PipelineFigures f;
  auto* process = &proc;
  auto pid = lumora_child_pid();
  auto ipc = IpcClient::connect(*process);
  if (!ipc || !ipc->listen("thumb_backfill_progress")) {
    f.failure = "cannot connect to lumora";
    return f;
  }
  auto scan = ipc->wait(ipc->send("scan_all_images"), std::chrono::minutes(10));
  if (!scan.ok) {
    f.failure = "scan_all_images: " + scan.error;
    return f;
  }

  // One uncached request while nothing else runs: the reference point of the on-screen figure.
  if (!corpus.onscreen_files.empty()) {
    auto t = Clock::now();
    auto answer = ipc->wait(
        ipc->send("get_thumbnail_binary", {{"path", corpus.onscreen_files.back().string()}, {"size", kSize}}), 60s);
    f.idle_uncached_ms = seconds_since(t) * 1000.0;
    if (!answer.ok) f.idle_uncached_error = answer.error;
  }
  // Then the last files but that one, paced as below, with no backfill: what the machine's own
  // load makes of an on-screen request, so the figure during the backfill can be read against it.
  const std::size_t idle_series = corpus.onscreen_files.size() > 40 ? 20 : 0;
  const ThreadTimes idle_start = pid ? thread_times(*pid, "lumora-urgent") : ThreadTimes{};
  for (std::size_t k = 0; k < idle_series; ++k) {
    const auto& path = corpus.onscreen_files[corpus.onscreen_files.size() - 2 - k];
    auto t = Clock::now();
    auto answer = ipc->wait(ipc->send("get_thumbnail_binary", {{"path", path.string()}, {"size", kSize}}), 60s);
    if (answer.ok) f.idle_series_ms.push_back(seconds_since(t) * 1000.0);
    std::this_thread::sleep_for(20ms);
  }
  if (pid) {
    const ThreadTimes end = thread_times(*pid, "lumora-urgent");
    f.urgent_idle_series = {end.running_ms - idle_start.running_ms, end.waiting_ms - idle_start.waiting_ms};
  }

  // Cold backfill, with on-screen requests for files outside the library meanwhile.
  std::atomic<bool> backfill_done{false};
  const ThreadTimes urgent_before = pid ? thread_times(*pid, "lumora-urgent") : ThreadTimes{};
  auto start = Clock::now();
  auto sent = ipc->wait(ipc->send("generate_all_thumbnails", {{"size", kSize}, {"caller", "bench"}}), 30s);
  if (!sent.ok) {
    f.failure = "generate_all_thumbnails: " + sent.error;
    return f;
  }
  std::thread onscreen([&] {
   try {
    // The page's own socket: on-screen requests share it with the backfill's events.
    IpcClient* client = ipc.get();
    std::this_thread::sleep_for(300ms);  // the backfill is generating by now
    for (std::size_t k = 0; k + 1 + idle_series < corpus.onscreen_files.size(); ++k) {
      const auto& path = corpus.onscreen_files[k];
      if (backfill_done.load()) break;
      auto t = Clock::now();
      auto answer = client->wait(client->send("get_thumbnail_binary", {{"path", path.string()}, {"size", kSize}}), 60s);
      double ms = seconds_since(t) * 1000.0;
      if (!answer.ok) {
        if (f.onscreen_errors++ == 0) f.onscreen_first_error = answer.error;
        continue;
      }
      f.onscreen_ms.push_back(ms);
      std::this_thread::sleep_for(20ms);  // a user scrolling, not a flood
    }
   } catch (const std::exception& e) {
    if (f.onscreen_errors++ == 0) f.onscreen_first_error = e.what();
   }
  });
  bool complete = false;
  while (!complete) {
    auto event = ipc->next_event("thumb_backfill_progress", std::chrono::minutes(10));
    if (!event) break;
    if (event->value("phase", "") == "complete") {
      complete = true;
      f.generated = event->value("done", std::uint64_t{0});
    }
  }
  f.cold_seconds = seconds_since(start);
  if (pid) {
    const ThreadTimes after = thread_times(*pid, "lumora-urgent");
    f.urgent_during = {after.running_ms - urgent_before.running_ms, after.waiting_ms - urgent_before.waiting_ms};
  }
  backfill_done.store(true);
  onscreen.join();
  if (pid) f.peak_rss = peak_rss_mib(*pid);
  if (!complete) {
    f.failure = "the backfill sent no \"complete\" progress within 10 minutes of its last event";
    return f;
  }
  f.cache_files = count_files(process->home().data, ".jpg");

  // Warm round trips from the cache: 16 callers on one socket, each with one call outstanding.
  const std::size_t per_caller = std::max<std::size_t>(400, 32000 / kWarmInFlight);
  std::vector<std::vector<double>> latencies(kWarmInFlight);
  std::atomic<std::size_t> errors{0};
  std::mutex error_mutex;
  auto warm_start = Clock::now();
  std::vector<std::thread> callers;
  for (int c = 0; c < kWarmInFlight; ++c) {
    callers.emplace_back([&, c] {
      auto& mine = latencies[static_cast<std::size_t>(c)];
      mine.reserve(per_caller);
      for (std::size_t i = 0; i < per_caller; ++i) try {
        const auto& path = corpus.library_files[(static_cast<std::size_t>(c) * 7919 + i * 31) % corpus.library_files.size()];
        auto t = Clock::now();
        auto answer = ipc->wait(ipc->send("get_thumbnail_binary", {{"path", path.string()}, {"size", kSize}}), 60s);
        mine.push_back(seconds_since(t) * 1000.0);
        if (!answer.ok && errors++ == 0) {
          std::lock_guard lock(error_mutex);
          f.warm_first_error = answer.error;
        }
      } catch (const std::exception& e) {
        if (errors++ == 0) {
          std::lock_guard lock(error_mutex);
          f.warm_first_error = e.what();
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  const double warm_seconds = seconds_since(warm_start);
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  f.warm_per_second = static_cast<double>(all.size()) / warm_seconds;
  f.warm_p50_ms = percentile(all, 0.50);
  f.warm_p99_ms = percentile(all, 0.99);
  f.warm_errors = errors.load();
  f.ok = true;
  return f;
}

struct WaitProbeFigures {
  bool ok = false;
  std::string failure;
  std::vector<double> probe_ms;       ///< disk-cache probes while the uncached requests wait
  std::vector<double> idle_probe_ms;  ///< the same probe with nothing else outstanding
  std::size_t uncached_answered = 0;
  std::size_t uncached_errors = 0;
  std::string uncached_first_error;
  double seconds = 0;
};

constexpr int kWaitingRequests = 20;

/// A fresh program (empty cache): one small file is made cached, then `kWaitingRequests` callers
/// each keep one uncached get_thumbnail_binary for a large file outstanding while a probe asks
/// get_thumbnail_binary_disk_cache_only for the cached file every 20 ms.
WaitProbeFigures run_wait_probe(const lumora::bench::Corpus& corpus) {
  WaitProbeFigures f;
  std::vector<fs::path> large;
  for (const auto& p : corpus.library_files)
    if (p.parent_path().filename() == "large") large.push_back(p);
  if (large.size() < static_cast<std::size_t>(kWaitingRequests) || corpus.onscreen_files.empty()) {
    f.failure = "the corpus has too few large files";
    return f;
  }
  auto process = LumoraProcess::start({.program = measured_program});
  try {
    auto ipc = IpcClient::connect(*process);
    const std::string cached = corpus.onscreen_files.front().string();
    auto warm = ipc->wait(ipc->send("get_thumbnail_binary", {{"path", cached}, {"size", kSize}}), 60s);
    if (!warm.ok) {
      f.failure = "warming the probe's file: " + warm.error;
      return f;
    }
    auto probe_once = [&]() -> std::optional<double> {
      auto t = Clock::now();
      auto answer = ipc->wait(
          ipc->send("get_thumbnail_binary_disk_cache_only", {{"path", cached}, {"size", kSize}}), 60s);
      if (!answer.ok || answer.value.is_null()) return std::nullopt;
      return seconds_since(t) * 1000.0;
    };
    for (int i = 0; i < 50; ++i) {
      if (auto ms = probe_once()) f.idle_probe_ms.push_back(*ms);
      std::this_thread::sleep_for(20ms);
    }

    std::atomic<std::size_t> next{0};
    std::atomic<int> running{kWaitingRequests};
    std::mutex m;
    auto start = Clock::now();
    std::vector<std::thread> callers;
    for (int c = 0; c < kWaitingRequests; ++c) {
      callers.emplace_back([&] {
        for (;;) {
          const std::size_t i = next.fetch_add(1);
          if (i >= large.size() || seconds_since(start) > 6.0) break;
          try {
            auto answer = ipc->wait(
                ipc->send("get_thumbnail_binary", {{"path", large[i].string()}, {"size", kSize}}), 120s);
            std::lock_guard lock(m);
            if (answer.ok) ++f.uncached_answered;
            else if (f.uncached_errors++ == 0) f.uncached_first_error = answer.error;
          } catch (const std::exception& e) {
            std::lock_guard lock(m);
            if (f.uncached_errors++ == 0) f.uncached_first_error = e.what();
          }
        }
        running.fetch_sub(1);
      });
    }
    std::this_thread::sleep_for(100ms);  // every caller has its request out by now
    while (running.load() == kWaitingRequests) {
      if (auto ms = probe_once()) f.probe_ms.push_back(*ms);
      std::this_thread::sleep_for(20ms);
    }
    for (auto& t : callers) t.join();
    f.seconds = seconds_since(start);
    f.ok = !f.probe_ms.empty();
    if (!f.ok) f.failure = "no probe answered";
  } catch (const std::exception& e) {
    f.failure = e.what();
  }
  return f;
}

void print_wait_probe(const WaitProbeFigures& w) {
  if (!w.ok) {
    std::printf("disk-cache probe under waiting requests: NOT MEASURED: %s\n", w.failure.c_str());
    return;
  }
  std::printf("%-44s %12.2f\n", "disk-cache probe alone, p50 ms", percentile(w.idle_probe_ms, 0.50));
  std::printf("%-44s %12.2f\n", "disk-cache probe alone, p95 ms", percentile(w.idle_probe_ms, 0.95));
  std::printf("%-44s %12.2f\n", "probe with 20 uncached waiting, p50 ms", percentile(w.probe_ms, 0.50));
  std::printf("%-44s %12.2f\n", "probe with 20 uncached waiting, p95 ms", percentile(w.probe_ms, 0.95));
  std::printf("%-44s %12.2f\n", "probe with 20 uncached waiting, max ms",
              w.probe_ms.empty() ? 0.0 : *std::max_element(w.probe_ms.begin(), w.probe_ms.end()));
  std::printf("%-44s %12zu\n", "  probes answered", w.probe_ms.size());
  std::printf("%-44s %12zu in %.1f s\n", "  uncached large requests answered", w.uncached_answered, w.seconds);
  if (w.uncached_errors)
    std::printf("  uncached errors: %zu (first: %s)\n", w.uncached_errors, w.uncached_first_error.c_str());
}

std::string machine_line() {
  std::ifstream cpu("/proc/cpuinfo");
  std::string line, model;
  while (std::getline(cpu, line))
    if (line.rfind("model name", 0) == 0) {
      model = line.substr(line.find(':') + 2);
      break;
    }
  std::ifstream mem("/proc/meminfo");
  double gib = 0;
  while (std::getline(mem, line))
    if (line.rfind("MemTotal:", 0) == 0) gib = std::stod(line.substr(9)) / 1024.0 / 1024.0;
  return fmt::format("{}, {} logical cores, {:.1f} GiB", model.empty() ? "unknown CPU" : model, cores(), gib);
}

}  // namespace

int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0])) return 1;
  vips_cache_set_max(0);
  bool quick = false, skip_mogrify = false, waits_only = false;
  std::optional<fs::path> corpus_dir;
  int camera_mp = 12;
  std::optional<std::size_t> large_only;
  std::string backfill_threads = "auto";
  std::optional<fs::path> before_program;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--quick") quick = true;
    else if (a == "--skip-mogrify") skip_mogrify = true;
    else if (a == "--waits-only") waits_only = true;
    else if (a == "--corpus" && i + 1 < argc) corpus_dir = argv[++i];
    else if (a == "--camera-mp" && i + 1 < argc) camera_mp = std::atoi(argv[++i]);
    else if (a == "--large-only" && i + 1 < argc) large_only = std::strtoul(argv[++i], nullptr, 10);
    else if (a == "--backfill-threads" && i + 1 < argc) backfill_threads = argv[++i];
    else if (a == "--program" && i + 1 < argc) measured_program = fs::path(argv[++i]);
    else if (a == "--before" && i + 1 < argc) before_program = fs::path(argv[++i]);
    else {
      std::fprintf(stderr, "usage: thumbs_bench [--quick] [--corpus DIR] [--skip-mogrify] [--waits-only] "
                           "[--camera-mp 6|12] [--large-only N] [--backfill-threads auto|1|2|4|8] [--program PATH] "
                           "[--before PATH]\n");
      return 2;
    }
  }
  lumora::bench::CorpusSpec spec;
  if (quick) spec = {40, 160, 20};
  if (large_only) spec = {*large_only, 0, 120};
  if (camera_mp == 6) spec.large_width = 3000, spec.large_height = 2000;
  else if (camera_mp != 12) {
    std::fprintf(stderr, "--camera-mp takes 6 or 12\n");
    return 2;
  }

  std::optional<Scratch> temporary_corpus;
  if (!corpus_dir) {
    if (const char* env = std::getenv("LUMORA_BENCH_CORPUS"); env && *env) corpus_dir = env;
    else if (fs::is_directory("/tmp/lx")) corpus_dir = "/tmp/lx/bench-corpus";
    else corpus_dir = temporary_corpus.emplace().path;
  }
  if (quick) *corpus_dir /= "quick";
  if (large_only) *corpus_dir /= fmt::format("large-{}-{}mp", *large_only, camera_mp);
  else if (camera_mp != 12) *corpus_dir /= fmt::format("{}mp", camera_mp);
  auto corpus = lumora::bench::ensure_corpus(*corpus_dir, spec);
  const std::size_t n = corpus.library_files.size();

  std::printf("thumbnail benchmark: %zu library files (%zu of %dx%d with orientations 1-8, %zu of 1024x768), "
              "size %u, JPEG quality 85, %u cores, backfill threads setting \"%s\"\n",
              n, spec.large, spec.large_width, spec.large_height, spec.small, kSize, cores(), backfill_threads.c_str());
  std::printf("machine: %s\n", machine_line().c_str());
  std::fflush(stdout);
  std::vector<std::optional<fs::path>> programs;
  if (before_program) programs.push_back(before_program);
  programs.push_back(measured_program);
  if (waits_only) {
    for (const auto& program : programs) {
      measured_program = program;
      std::printf("=== %s ===\n", program ? program->c_str() : "this build's lumora");
      print_wait_probe(run_wait_probe(corpus));
    }
    return 0;
  }

  Scratch scratch;
  auto vips_run = run_tool_per_core(
      "/usr/bin/vipsthumbnail",
      {"-s", std::to_string(kSize), "-o", (scratch.path / "vips" / "%s.jpg[Q=85,strip,no_subsample]").string()},
      corpus.library_files, scratch.path / "vips", cores());
  std::printf("vipsthumbnail: %.2f s, %zu outputs%s%s\n", vips_run.seconds, vips_run.outputs,
              vips_run.failure.empty() ? "" : ", failure: ", vips_run.failure.c_str());
  std::fflush(stdout);

  std::optional<ToolRun> magick_run;
  if (!skip_mogrify) {
    magick_run = run_tool_per_core("/usr/bin/mogrify",
                                   {"-path", (scratch.path / "magick").string(), "-thumbnail",
                                    fmt::format("{0}x{0}", kSize), "-quality", "85", "-sampling-factor", "1x1",
                                    "-strip"},
                                   corpus.library_files, scratch.path / "magick", cores());
    std::printf("mogrify: %.2f s, %zu outputs%s%s\n", magick_run->seconds, magick_run->outputs,
                magick_run->failure.empty() ? "" : ", failure: ", magick_run->failure.c_str());
    std::fflush(stdout);
  }

  const double vips_rate = static_cast<double>(vips_run.outputs) / vips_run.seconds;
  const double magick_rate = magick_run ? static_cast<double>(magick_run->outputs) / magick_run->seconds : 0;
  std::printf("\n%-44s %12s %12s\n", "reference", "value", "aim");
  std::printf("%-44s %12.1f\n", "vipsthumbnail, thumbnails/s", vips_rate);
  if (magick_run) std::printf("%-44s %12.1f\n", "mogrify -thumbnail, thumbnails/s", magick_rate);
  if (magick_run) std::printf("%-44s %12.2f %12s\n", "vipsthumbnail / mogrify", vips_rate / magick_rate, "(~3)");

  int status = 0;
  for (const auto& program : programs) {
    measured_program = program;
    std::printf("\n=== %s ===\n", program ? program->c_str() : "this build's lumora");
    std::fflush(stdout);
    // The limit is measured just before and just after the program's run, and their mean taken, so
    // that a change in the machine's load during the run counts against both sides alike.
    const double limit_before = jpeg_decode_limit(corpus.library_files, cores());
    std::printf("decoding limit (1/8-scale decode, one thread a core): %.1f files/s\n", limit_before);
    std::fflush(stdout);
    auto pipeline = run_pipeline(corpus, backfill_threads);
    const double limit_after = jpeg_decode_limit(corpus.library_files, cores());
    std::printf("decoding limit after the program's run: %.1f files/s\n", limit_after);
    const double limit_rate = (limit_before + limit_after) / 2;

    std::printf("\n%-44s %12s %12s\n", "measure", "value", "aim");
    if (!pipeline.ok) {
      std::printf("lumora pipeline: NOT MEASURED: %s\n", pipeline.failure.c_str());
      status = 1;
      continue;
    }
    const double lumora_rate = static_cast<double>(pipeline.generated) / pipeline.cold_seconds;
    std::printf("%-44s %12.1f\n", "lumora cold backfill, thumbnails/s", lumora_rate);
    std::printf("%-44s %12llu\n", "  generated (cache files)", static_cast<unsigned long long>(pipeline.generated));
    std::printf("%-44s %12.2f %12s\n", "lumora / vipsthumbnail", lumora_rate / vips_rate, ">= 1.0");
    std::printf("%-44s %12.1f\n", "decoding limit, files/s", limit_rate);
    std::printf("%-44s %12.2f %12s\n", "lumora / decoding limit", lumora_rate / limit_rate, ">= 0.8");
    {
      // What the backfill can reach against a limit that has every core to itself: the cores its
      // threads can hold, at most those that the on-screen requests' urgent work left meanwhile.
      const unsigned n = cores();
      const unsigned threads = backfill_threads == "auto" ? std::max(n - 1, 1u) : std::stoul(backfill_threads);
      const double urgent_share = pipeline.urgent_during.running_ms / (pipeline.cold_seconds * 1000.0 * n);
      std::printf("%-44s %12.1f\n", "  urgent work's share of the cores meanwhile, %", urgent_share * 100.0);
      std::printf("%-44s %12.2f\n", "  ceiling: min(threads, cores left) / cores",
                  std::min(static_cast<double>(threads), n * (1.0 - urgent_share)) / n);
    }
    if (magick_run) std::printf("%-44s %12.2f %12s\n", "lumora / mogrify", lumora_rate / magick_rate, ">= 3.0");
    std::printf("%-44s %12.1f %12s\n", "on-screen uncached p95 during backfill, ms",
                percentile(pipeline.onscreen_ms, 0.95), "< 100");
    std::printf("%-44s %12.1f\n", "  on-screen p50, ms", percentile(pipeline.onscreen_ms, 0.50));
    std::printf("%-44s %12zu\n", "  on-screen requests answered", pipeline.onscreen_ms.size());
    if (!pipeline.onscreen_ms.empty()) {
      // Where an on-screen request's time went: the urgent workers running, or ready and waiting
      // for a processor that another thread held.
      const double answered = static_cast<double>(pipeline.onscreen_ms.size());
      std::printf("%-44s %12.1f\n", "  urgent workers running, ms a request", pipeline.urgent_during.running_ms / answered);
      std::printf("%-44s %12.1f\n", "  urgent workers waiting for a core, ms a req.",
                  pipeline.urgent_during.waiting_ms / answered);
    }
    std::printf("%-44s %12.1f\n", "  one uncached request while idle, ms", pipeline.idle_uncached_ms);
    if (!pipeline.idle_series_ms.empty()) {
      const double answered = static_cast<double>(pipeline.idle_series_ms.size());
      std::printf("%-44s %5.1f / %5.1f\n", "  paced uncached while idle, p50 / p95 ms",
                  percentile(pipeline.idle_series_ms, 0.50), percentile(pipeline.idle_series_ms, 0.95));
      std::printf("%-44s %5.1f / %5.1f\n", "    urgent running / waiting, ms a request",
                  pipeline.urgent_idle_series.running_ms / answered, pipeline.urgent_idle_series.waiting_ms / answered);
    }
    if (!pipeline.idle_uncached_error.empty())
      std::printf("  idle request error: %s\n", pipeline.idle_uncached_error.c_str());
    if (pipeline.onscreen_errors)
      std::printf("  on-screen errors: %zu (first: %s)\n", pipeline.onscreen_errors,
                  pipeline.onscreen_first_error.c_str());
    std::printf("%-44s %12.0f %12s\n", "warm get_thumbnail_binary, 16 in flight, /s", pipeline.warm_per_second,
                ">= 5000");
    std::printf("%-44s %12.2f\n", "  warm p50, ms", pipeline.warm_p50_ms);
    std::printf("%-44s %12.2f\n", "  warm p99, ms", pipeline.warm_p99_ms);
    if (pipeline.warm_errors)
      std::printf("  warm errors: %zu (first: %s)\n", pipeline.warm_errors, pipeline.warm_first_error.c_str());
    std::printf("%-44s %12.0f %12s\n", "peak resident memory during cold run, MiB", pipeline.peak_rss, "< 300");
    print_wait_probe(run_wait_probe(corpus));
    std::fflush(stdout);
  }
  return status;
}
