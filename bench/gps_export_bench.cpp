// The GPS-log travel export: export_map_data through the real `lumora --headless` over 2,000
// uncached 1024 x 768 photos and a 100,000-point track (maxPoints 1000), against `vipsthumbnail`
// making the same photos' 800-pixel thumbnails in as many parallel processes as the program has
// cores. Both in one run, on the cores this process may use (taskset decides).
//
//   gps_export_bench [--quick] [--corpus DIR]
//
// The corpus is kept in LUMORA_BENCH_CORPUS (or --corpus), else in a temporary folder.
#include <sched.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "imaging/imaging.hpp"
#include "support/lumora_process.hpp"
#include "support/tool_runs.hpp"
#include "thumbs_corpus.hpp"

using namespace lumora::test;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

/// The number of cores this process may run on.
unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask is what taskset changes, so the count follows it. If it can't be read, the
  // bench goes on with one core.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

// Owns a new temporary folder and deletes it with its contents at the end of its scope, including
// when main returns early on a failed export. It must not be copied, since each copy would delete
// the same folder.
struct Scratch {
  fs::path path;
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "lumora-export-bench-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the string's own buffer, and the
    // path can be taken only afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~Scratch() {
    // The error code form doesn't throw on a failed removal; an exception leaving a destructor
    // would end the program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

json track(std::size_t n) {
  json points = json::array();
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t s = 1714698000 + static_cast<std::int64_t>(i);
    // Latitude climbs steadily while longitude starts again every 100 points and elevation every
    // 500. Point 250 is at 35.0025, 139.00005 and 350 m, so the line is a narrow zigzag rather
    // than a straight one that could be thinned to its ends.
    points.push_back({{"lat", 35.0 + static_cast<double>(i) * 1e-5}, {"lon", 139.0 + static_cast<double>(i % 100) * 1e-6},
                      {"time", fmt::format("2024-05-03T{:02}:{:02}:{:02}Z", s / 3600 % 24, s / 60 % 60, s % 60)},
                      {"ele", 100.0 + static_cast<double>(i % 500)}});
  }
  // The whole track is a single segment. It takes its start and end from the first and last
  // points, so n must be at least 1.
  return json::array({{{"startTime", points.front()["time"]}, {"endTime", points.back()["time"]}, {"points", points}}});
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::optional<fs::path> corpus_dir;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) quick = true;
    else if (std::strcmp(argv[i], "--corpus") == 0 && i + 1 < argc) corpus_dir = argv[++i];
  }
  lumora::ensure_vips_started();  // the corpus writer draws with libvips
  // Declared before the program and its client, so it is destroyed after them and the folder
  // outlives both.
  Scratch scratch;
  if (!corpus_dir) {
    // --corpus wins over the environment variable. With neither, the corpus lies inside the
    // scratch folder and is deleted with it, so the next run has to draw it again.
    if (const char* env = std::getenv("LUMORA_BENCH_CORPUS"); env && *env) corpus_dir = fs::path(env) / "export";
    else corpus_dir = scratch.path / "corpus";
  }
  lumora::bench::CorpusSpec spec;
  // Only the small photos are wanted; the other two kinds are set to zero so that none are made.
  spec.large = 0;
  spec.small = quick ? 200 : 2000;
  spec.onscreen = 0;
  const auto corpus = lumora::bench::ensure_corpus(*corpus_dir, spec);
  const std::size_t points = quick ? 10000 : 100000;
  const unsigned cores = usable_cores();
  std::printf("gps_export_bench: %zu photos of 1024 x 768, %zu track points, %u cores\n", corpus.library_files.size(),
              points, cores);

  // The photos are passed as already matched, with positions made up here, so the export has no
  // matching to do and its time is that of the export alone.
  json results = json::array();
  for (std::size_t i = 0; i < corpus.library_files.size(); ++i)
    results.push_back({{"path", corpus.library_files[i].string()}, {"lat", 35.0 + static_cast<double>(i) * 1e-4},
                       {"lon", 139.0}, {"time", ""}, {"matched", true}, {"skipped", false}});
  const json segments = track(points);

  auto process = LumoraProcess::start();
  auto ipc = IpcClient::connect(*process);
  const fs::path out = scratch.path / "export";
  // The clock starts before the request is put together, so handing over the photos and the track
  // as JSON is part of the measured time.
  const auto start = std::chrono::steady_clock::now();
  const auto answer = ipc->wait(ipc->send("export_map_data", {{"outputDir", out.string()}, {"photoResults", results},
                                                              {"segments", segments}, {"privacyStartMeters", 0},
                                                              {"privacyEndMeters", 0}, {"maxPoints", 1000}}),
                                std::chrono::hours(1));
  const double export_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!answer.ok) {
    std::fprintf(stderr, "export_map_data failed: %s\n", answer.error.c_str());
    return 1;
  }
  // Thumbnails are counted on disk, so the rate below covers only those really written.
  const std::size_t thumbs = count_files(out / "thumbs", ".jpg");
  std::printf("export_map_data: %.2f s, %zu thumbnails\n", export_s, thumbs);
  // Shows the first result before the long peer run, even when the output goes to a pipe or file
  // and is buffered.
  std::fflush(stdout);

  // vipsthumbnail puts the input's name in place of %s, which gives each photo its own output. The
  // brackets hold the save options.
  const auto vips = run_tool_per_core("/usr/bin/vipsthumbnail",
                                      {"-s", "800", "-o", (scratch.path / "vips" / "%s.jpg[Q=82,strip]").string()},
                                      corpus.library_files, scratch.path / "vips", cores);
  std::printf("vipsthumbnail -s 800 in %u processes: %.2f s, %zu outputs%s%s\n", cores, vips.seconds, vips.outputs,
              vips.failure.empty() ? "" : ", failure: ", vips.failure.c_str());

  std::printf("\n%-52s %10s %10s\n", "measure", "value", "aim");
  // Each side's rate uses the number of files it produced, not the number it was given.
  std::printf("%-52s %10.1f\n", "export_map_data, photos/s", static_cast<double>(thumbs) / export_s);
  std::printf("%-52s %10.1f\n", "vipsthumbnail, photos/s", static_cast<double>(vips.outputs) / vips.seconds);
  // A ratio of times, with the peer on top: 20 s against an export of 25 s gives 0.80. The aim
  // therefore lets the export take up to 1.25 times as long as vipsthumbnail.
  std::printf("%-52s %10.2f %10s\n", "vipsthumbnail time / export time", vips.seconds / export_s, ">= 0.8");
  return 0;
}
