// The similar-image search: both hashes of one 180 x 135 thumbnail, a search over 100,000 cached
// paths with a third of the dHashes in one bucket, and cold and warm searches over camera-sized
// JPEGs against `findimagedupes` on the same files.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <vips/vips8>

#include "imaging/imaging.hpp"
#include "media/media.hpp"
#include "shell/shell.hpp"
#include "similar/similar.hpp"
#include "thumbs/thumbs.hpp"
#include "thumbs_corpus.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The clock is steady, so a change to the system time during a run cannot distort or reverse a
// duration.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Linux reports ru_maxrss in KiB, hence the division by 1024. The figure is the high-water mark of
// the whole process so far, so it includes earlier benchmarks and setup and never falls between
// calls.
double peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

/// A private folder, removed at the end.
struct Scratch {
  fs::path path;
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "lumora-similar-bench-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs a writable string, and
    // `pattern` holds the real folder name only after this call.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~Scratch() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

/// An application handle whose local data folder is `data`/com.user.lumora.
lumora::shell::App app_with_data(const fs::path& data) {
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  // The folder name has to match the identifier set below. XDG_DATA_HOME stays changed for the
  // whole process, so each call also redirects whatever looks it up later.
  fs::create_directories(data / "com.user.lumora");
  lumora::shell::Context context;
  context.package.product_name = "Lumora";
  context.package.identifier = "com.user.lumora";
  return lumora::shell::make_detached_app(context, [](lumora::shell::StateRegistry&) {});
}

void bench_thumbnail_hashes() {
  lumora::ensure_vips_started();
  // A synthetic gradient: xyz gives x in band 0 and y in band 1, and two constant bands make it
  // RGB. The bottom right pixel comes to 639 * 0.3 + 479 * 0.2 = 287.5, which the cast clips to
  // 255.
  const vips::VImage source = (vips::VImage::xyz(640, 480)[0] * 0.3 + vips::VImage::xyz(640, 480)[1] * 0.2)
                                  .cast(VIPS_FORMAT_UCHAR)
                                  .bandjoin_const({90, 160});
  void* buffer = nullptr;
  std::size_t length = 0;
  // 180 / 640 = 0.28125, so 640 x 480 becomes 180 x 135.
  source.resize(180.0 / 640.0).write_to_buffer(".jpg", &buffer, &length);
  // The loaded image refers to `buffer` without copying it and decodes lazily. copy_memory forces
  // the decode now, which allows the buffer to be freed and keeps JPEG decoding out of the timed
  // loop.
  const vips::VImage thumb = vips::VImage::new_from_buffer(buffer, length, "").copy_memory();
  g_free(buffer);
  std::uint64_t sink = 0;
  const int rounds = 3000;
  const auto start = Clock::now();
  // Both hashes feed `sink`, which the printf below tests, so the optimizer cannot drop the loop
  // as unused work.
  for (int i = 0; i < rounds; ++i) sink ^= lumora::dhash64(thumb) ^ lumora::phash64(thumb);
  const double us = seconds_since(start) * 1e6 / rounds;
  std::printf("both hashes of one %dx%d thumbnail: %.1f us (limit 100 us)%s\n", thumb.width(), thumb.height(), us,
              sink == 42 ? " " : "");
}

void bench_cached_search(std::size_t n) {
  Scratch scratch;
  auto app = app_with_data(scratch.path);
  // A fixed seed gives the same hashes on every run, which keeps timings comparable.
  std::mt19937_64 random(7);
  lumora::DHashCache dhash, phash;
  lumora::Sha256Cache content;
  std::vector<std::string> paths;
  std::vector<lumora::FileFingerprint> records;
  // The files exist (sparse, of the sizes and time on record), since a search leaves out a file
  // it cannot find.
  for (std::size_t i = 0; i < n; ++i) {
    const fs::path folder = scratch.path / "library" / fmt::format("{:03}", i % 500);
    // The first 500 values of i name each folder once, so later files find theirs in place.
    if (i < 500) fs::create_directories(folder);
    std::string path = (folder / fmt::format("photo-{:06}.jpg", i)).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Sizes grow by one byte per file, so no two records share the same size and time.
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(100'000 + i)) != 0) throw std::runtime_error("cannot write " + path);
    // Access and modification time both get the value stored in the cache entries below, so file
    // and record agree.
    const timespec times[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
    ::futimens(fd, times);
    ::close(fd);
    const std::string key = lumora::similar_cache_keys(path).front();
    // Every third dHash has 0xABCD as its top 16 bits and random low 48 bits; with n = 100,000
    // that is 33,334 hashes sharing one prefix.
    const std::uint64_t d = i % 3 == 0 ? (0xABCDULL << 48) | (random() >> 16) : random();
    const std::uint64_t p = random();
    const auto ck = lumora::content_key_from_metadata(100'000 + i, 1'700'000'000);
    dhash[key] = {d, 1'700'000'000, 100'000 + i};
    phash[key] = {p, 1'700'000'000, 100'000 + i};
    content[key] = {ck, 1'700'000'000, 100'000 + i};
    // The record copies `path`, so this must come before the move on the next line.
    records.push_back({path, key, 1'700'000'000, 100'000 + i, ck, d, p});
    paths.push_back(std::move(path));
  }
  // All three caches are saved before the clock starts, so writing them is not part of the search
  // time.
  lumora::save_dhash_cache(app, dhash);
  lumora::save_phash_cache(app, phash);
  lumora::save_sha256_cache(app, content);

  const auto start = Clock::now();
  auto groups = lumora::find_similar_images(app, paths, std::nullopt);
  const double whole = seconds_since(start);
  if (!groups) std::printf("search failed: %s\n", groups.error().c_str());

  // The grouping alone, as the search's "grouping=" line measures it (group building included).
  const auto grouping_start = Clock::now();
  const auto ids = lumora::content_identities(records);
  std::vector<std::uint64_t> d, p;
  // `ids`, `d` and `p` run parallel to `records`: index i means the same file in each.
  for (const auto& r : records) d.push_back(r.dhash), p.push_back(r.phash);
  const auto lists = lumora::group_fingerprints(ids, d, p, 6, 10, [](std::uint64_t, std::uint64_t, std::string_view) {});
  std::size_t built = 0;
  for (const auto* list : {&lists.exact, &lists.similar, &lists.loose})
    for (const auto& m : *list) built += lumora::build_similar_group(m, records, "similar", false).paths.size();
  const double grouping = seconds_since(grouping_start);
  std::printf("find_similar_images over %zu cached paths (a third in one bucket): %.2f s (limit 5 s), %zu groups\n", n,
              whole, groups ? groups->size() : 0);
  std::printf("  grouping: %.3f s (limit 1 s), %zu grouped paths; peak memory %.0f MiB\n", grouping, built, peak_rss_mib());
}

void bench_against_findimagedupes(std::size_t large) {
  const fs::path tool = "/usr/bin/findimagedupes";
  if (!fs::exists(tool)) {
    std::printf("findimagedupes not installed (scripts/setup installs it): cold/warm comparison skipped\n");
    return;
  }
  Scratch scratch;
  const auto corpus = lumora::bench::ensure_corpus(scratch.path / "corpus", {.large = large, .small = 0, .onscreen = 0});
  // The database path sits at index 2, where `timed` replaces it in its own copy of the arguments.
  std::vector<std::string> paths, tool_args = {"-q", "-f", (scratch.path / "warmup.db").string(), "--"};
  for (const auto& f : corpus.library_files) paths.push_back(f.string()), tool_args.push_back(f.string());
  const auto timed = [&](const fs::path& db) {
    auto args = tool_args;
    args[2] = db.string();
    const auto start = Clock::now();
    auto run = lumora::run_process_capture(tool, args, std::chrono::hours(2));
    if (!run) std::printf("findimagedupes failed: %s\n", run.error().c_str());
    return seconds_since(start);
  };
  // The warm-up has its own database, so fid.db does not exist yet when the cold run is timed.
  timed(scratch.path / "warmup.db");  // reads every file once, so both sides start from a warm page cache

  auto app = app_with_data(scratch.path / "data");
  auto start = Clock::now();
  auto cold = lumora::find_similar_images(app, paths, std::nullopt);
  const double lumora_cold = seconds_since(start);
  start = Clock::now();
  // The same handle and paths as the cold search, so this one can use what that search stored.
  auto warm = lumora::find_similar_images(app, paths, std::nullopt);
  const double lumora_warm = seconds_since(start);
  if (!cold || !warm) std::printf("search failed\n");

  const double tool_cold = timed(scratch.path / "fid.db");
  // Reuses the database the cold run has just filled.
  const double tool_warm = timed(scratch.path / "fid.db");
  const double n = static_cast<double>(paths.size());
  // The file count cancels out of the speed ratio: 1000 files in 50 s against 500 s is 20 against
  // 2 files/s, or 10x.
  std::printf("cold, %zu JPEGs of 4000x3000: lumora %.1f files/s, findimagedupes %.1f files/s: %.1fx (goal 10x)\n",
              paths.size(), n / lumora_cold, n / tool_cold, tool_cold / lumora_cold);
  std::printf("warm: lumora %.0f files/s, findimagedupes %.1f files/s: %.1fx\n", n / lumora_warm, n / tool_warm,
              tool_warm / lumora_warm);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t paths = 100'000, large = 1000;
  bool tool = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Options apply in order, so `--quick --paths 5000` searches 5000 paths while `--paths 5000
    // --quick` searches 20,000.
    if (arg == "--quick") paths = 20'000, large = 40;
    else if (arg == "--large" && i + 1 < argc) large = std::stoul(argv[++i]);
    else if (arg == "--paths" && i + 1 < argc) paths = std::stoul(argv[++i]);
    else if (arg == "--skip-findimagedupes") tool = false;
  }
  ::setenv("LUMORA_DEBUG", "1", 1);  // the search prints its "[similar]" breakdown
  bench_thumbnail_hashes();
  bench_cached_search(paths);
  // Running last keeps this comparison's memory use out of the peak printed by the cached search.
  if (tool) bench_against_findimagedupes(large);
  // The printed limits and goals do not affect the exit code; a miss shows only in the output.
  return 0;
}
