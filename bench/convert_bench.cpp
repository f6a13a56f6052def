// Batch conversion: 500 camera-sized JPEGs to JPG at quality 85 through run_batch_v2 of the real
// `lumora --headless` with one thread per core, against `vips copy` and `mogrify -quality 85`,
// each in as many parallel processes as there are cores, in the same run.
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "imaging/imaging.hpp"
#include "media/media.hpp"
#include "support/lumora_process.hpp"
#include "thumbs_corpus.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Counts the cores in this process's affinity mask, so a run under taskset sees just the cores it
// was given. A failed query or an empty mask gives 1, never 0, because main divides file indexes
// by this number.
unsigned cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
}

// A missing folder sets ec in the constructor and gives 0. An error during the walk ends it and
// returns what was counted so far. The extension must be exactly ".jpg", in lower case.
std::size_t jpegs_in(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file() && it->path().extension() == ".jpg") ++n;
  return n;
}

/// Runs every command, `workers` at a time, each worker taking the next command when it is free.
/// Returns the wall time, or nothing when a command failed (printed).
std::optional<double> run_commands(const std::vector<std::vector<std::string>>& commands, unsigned workers) {
  // Shared by the workers: next++ is atomic, so each index goes to exactly one of them and no
  // command runs twice.
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex print;
  const auto start = Clock::now();
  std::vector<std::thread> pool;
  for (unsigned w = 0; w < workers; ++w) {
    pool.emplace_back([&] {
      // A failure elsewhere stops a worker from starting another command, but commands already
      // running are left to finish.
      for (std::size_t i = next++; i < commands.size() && !failed; i = next++) {
        const auto& c = commands[i];
        // The first word is the program and the rest are its arguments. A command may take up to
        // an hour.
        auto run = lumora::run_process_capture(c[0], {c.begin() + 1, c.end()}, std::chrono::hours(1));
        if (!run || run->status != 0) {
          // Keeps messages from two workers failing together from mixing.
          std::lock_guard hold(print);
          std::fprintf(stderr, "%s failed: %s\n", c[0].c_str(), run ? run->err.substr(0, 300).c_str() : run.error().c_str());
          failed = true;
        }
      }
    });
  }
  // The threads hold references to this function's locals, so they must all end before it returns.
  // Joining also makes the final value of `failed` visible here.
  for (auto& t : pool) t.join();
  if (failed) return std::nullopt;
  return seconds_since(start);
}

/// run_batch_v2 over the folder with `threads` threads; the wall time of the call.
std::optional<double> run_lumora(const fs::path& input, const fs::path& output, unsigned threads,
                                 const std::optional<fs::path>& program) {
  using namespace lumora::test;
  // Starting the program, connecting and saving settings all happen before the clock starts, so
  // only the batch call is timed.
  auto process = LumoraProcess::start({.program = program});
  auto ipc = IpcClient::connect(*process);
  // The loaded settings are changed in three places and saved whole, which leaves the other values
  // as the program had them.
  auto settings = ipc->invoke("load_settings").value;
  settings["format"] = "jpg";
  settings["quality"] = 85;
  settings["threads"] = threads;
  if (!ipc->invoke("save_settings", {{"settings", settings}}).ok) return std::nullopt;
  const auto start = Clock::now();
  auto answer = ipc->wait(ipc->send("run_batch_v2", {{"input", input.string()}, {"output", output.string()}}),
                          std::chrono::hours(1));
  const double seconds = seconds_since(start);
  // One failed file voids the whole run, since a batch that skipped work would look faster than it
  // is.
  if (!answer.ok || answer.value["failed"] != 0) {
    std::fprintf(stderr, "run_batch_v2 failed: %s %s\n", answer.error.c_str(), answer.value.dump().c_str());
    return std::nullopt;
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false, lumora_only = false;
  std::optional<fs::path> program;
  for (int i = 1; i < argc; ++i) {
    // An unknown word, or --program as the last word with no path after it, ends in the usage
    // message and exit code 2.
    if (std::string(argv[i]) == "--quick") quick = true;
    else if (std::string(argv[i]) == "--lumora-only") lumora_only = true;
    else if (std::string(argv[i]) == "--program" && i + 1 < argc) program = argv[++i];
    else {
      std::fprintf(stderr, "usage: convert_bench [--quick] [--lumora-only] [--program PATH]\n");
      return 2;
    }
  }
  lumora::ensure_vips_started();
  fs::path corpus_dir;
  // The corpus goes to the folder in the environment variable if that is set and not empty, then
  // under /tmp/lx if that exists, then to the temporary folder.
  if (const char* env = std::getenv("LUMORA_BENCH_CORPUS"); env && *env) corpus_dir = env;
  else if (fs::is_directory("/tmp/lx")) corpus_dir = "/tmp/lx/bench-corpus";
  else corpus_dir = fs::temp_directory_path() / "lumora-bench-corpus";
  // Quick and full runs have separate folders, so a corpus of 40 files is never taken for one of
  // 500.
  corpus_dir /= quick ? "convert-quick" : "convert";
  lumora::bench::CorpusSpec spec{quick ? 40u : 500u, 0, 0};
  const auto corpus = lumora::bench::ensure_corpus(corpus_dir, spec);
  const fs::path input = corpus.library / "large";
  const unsigned n_cores = cores();
  const std::size_t n = corpus.library_files.size();
  const fs::path scratch = corpus_dir / "out";
  std::error_code ec;
  // Output left by an earlier run would be counted by jpegs_in below and raise the program's rate.
  fs::remove_all(scratch, ec);

  std::printf("convert benchmark: %zu JPEGs of 4000x3000 to JPG quality 85, %u cores\n", n, n_cores);
  std::vector<std::vector<std::string>> vips_cmds, magick_cmds;
  fs::create_directories(scratch / "vips");
  fs::create_directories(scratch / "mogrify");
  // Each chunk starts with the same five words. With -path, mogrify writes its results elsewhere
  // instead of over its inputs, which the other programs also read.
  std::vector<std::vector<std::string>> chunks(n_cores, {"/usr/bin/mogrify", "-path", (scratch / "mogrify").string(),
                                                         "-quality", "85"});
  for (std::size_t i = 0; i < n; ++i) {
    const fs::path& f = corpus.library_files[i];
    // libvips reads save options from the brackets after the output name, so the quality is part
    // of that argument.
    vips_cmds.push_back({"/usr/bin/vips", "copy", f.string(), (scratch / "vips" / f.filename()).string() + "[Q=85]"});
    // Files are dealt out in turn, so chunk sizes differ by one at most: 500 files on 8 cores give
    // four chunks of 63 and four of 62.
    chunks[i % n_cores].push_back(f.string());
  }
  // A chunk of just the five fixed words has no files and is dropped. This happens when there are
  // more cores than files, such as 40 quick files on 64 cores.
  for (auto& c : chunks)
    if (c.size() > 5) magick_cmds.push_back(c);

  // The peers are left out when only the program's own time is wanted (profiles, before and after).
  const auto vips = lumora_only ? std::optional<double>(0) : run_commands(vips_cmds, n_cores);
  // The 0 stands for "not run": it passes the check for failures below and is never divided by, as
  // the peer rows are then left out.
  const auto magick = lumora_only ? std::optional<double>(0) : run_commands(magick_cmds, n_cores);
  const auto lumora = run_lumora(input, scratch / "lumora", n_cores, program);
  if (!vips || !magick || !lumora) return 1;
  // The program's rate rests on the files found on disk, not on the number it was asked to
  // convert.
  const std::size_t written = jpegs_in(scratch / "lumora");
  const double r_lumora = written / *lumora;
  std::printf("%-40s %10s %12s\n", "", "seconds", "files/s");
  if (!lumora_only) {
    const double r_vips = n / *vips, r_magick = n / *magick;
    std::printf("%-40s %10.2f %12.1f\n", "vips copy (one process per file)", *vips, r_vips);
    std::printf("%-40s %10.2f %12.1f\n", "mogrify -quality 85 (one per core)", *magick, r_magick);
    std::printf("%-40s %10.2f %12.1f\n", "lumora run_batch_v2", *lumora, r_lumora);
    // These are ratios of files per second, so above 1 means lumora is faster: 25 against 20
    // files/s prints 1.25. The aims are printed only and don't change the exit code.
    std::printf("%-40s %10.2f %12s\n", "lumora / vips copy", r_lumora / r_vips, ">= 0.9");
    std::printf("%-40s %10.2f %12s\n", "lumora / mogrify", r_lumora / r_magick, ">= 3");
  } else {
    std::printf("%-40s %10.2f %12.1f\n", "lumora run_batch_v2", *lumora, r_lumora);
  }
  // Wall time times cores, shared over the files: 10 s on 8 cores for 500 files is 0.160. The
  // lower bound of 1 avoids a division by zero when nothing was written.
  std::printf("%-40s %10.3f\n", "lumora core-seconds a file", *lumora * n_cores / std::max<std::size_t>(written, 1));
  fs::remove_all(scratch, ec);
  return 0;
}
