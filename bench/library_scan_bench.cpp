// The library scan on a big profile: 100,000 empty media files in 2,000 folders, or a library
// given with --library.
//
// Figures, all in one run on one tree:
//   - scan_all_images through a real `lumora --headless`, against `find ROOT -type f` on the same tree:
//     the first scan of a fresh program (what the page's start waits for) and the best of 3 after it,
//     beside the same figures of another build's program with --before;
//   - get_date_groups and get_folder_tree on the scanned list, through IPC and as plain function calls;
//   - the program's peak resident memory with the 100,000 entries listed.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "library/library_internal.hpp"
#include "media_tree.hpp"
#include "support/lumora_process.hpp"

extern char** environ;

using namespace lumora;
using namespace lumora::test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int repeats = 3;

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

/// The best of `repeats` timings of `work`, in milliseconds.
double best_of(const std::function<void()>& work) {
  double best = 1e18;
  for (int i = 0; i < repeats; ++i) {
    const auto start = Clock::now();
    work();
    best = std::min(best, ms_since(start));
  }
  return best;
}

/// Runs `find ROOT -type f` (or, with metadata, printing each file's size and time, which makes
/// find query every file as the scan does) with its output thrown away; its exit code.
int run_find(const fs::path& root, bool with_metadata = false) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const std::string root_text = root.string();
  const char* plain[] = {"find", root_text.c_str(), "-type", "f", nullptr};
  const char* stat[] = {"find", root_text.c_str(), "-type", "f", "-printf", "%s %T@\\n", nullptr};
  const char** argv = with_metadata ? stat : plain;
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "find", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// The peak resident memory (VmHWM) in MiB of this process's child that runs the program.
double child_peak_rss_mib(const char* field = "VmHWM:") {
  const std::string me = std::to_string(::getpid());
  for (const auto& proc : fs::directory_iterator("/proc")) {
    const std::string pid = proc.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(proc.path() / "status");
    std::string line, ppid, hwm;
    bool lumora = false;
    while (std::getline(status, line)) {
      if (line.starts_with("Name:")) lumora = line.find("lumora") != std::string::npos;
      if (line.starts_with("PPid:")) ppid = line.substr(line.find_first_not_of(" \t", 5));
      if (line.starts_with(field)) hwm = line.substr(std::string_view(field).size());
    }
    if (lumora && ppid == me && !hwm.empty()) return std::stod(hwm) / 1024.0;
  }
  return -1;
}

/// The one-minute load average of the machine.
double load_average() {
  double load = -1;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1;
    std::fclose(f);
  }
  return load;
}

/// The time from sending scan_all_images to its answer's arrival, in milliseconds; `listed`
/// takes the answer.
double timed_scan(IpcClient& ipc, std::uint64_t& listed) {
  const auto sent = Clock::now();
  const auto answer = ipc.wait(ipc.send("scan_all_images"), std::chrono::seconds(120));
  listed = answer.ok ? answer.value.get<std::uint64_t>() : 0;
  return std::chrono::duration<double, std::milli>(answer.arrived - sent).count();
}

/// The scan figures of one program: a fresh start's first scan, then the best of 3.
struct ScanFigures {
  double first_ms = 0, best_ms = 0, load_first = 0, load_best = 0, rss_mib = 0, peak_mib = 0;
  std::uint64_t listed = 0;
};

ScanFigures measure_program(const std::shared_ptr<TempHome>& home, const std::map<std::string, std::string>& env,
                            const std::optional<fs::path>& program) {
  auto process = LumoraProcess::start({.env = env, .home = home, .program = program});
  auto ipc = IpcClient::connect(*process);
  ScanFigures figures;
  figures.load_first = load_average();
  figures.first_ms = timed_scan(*ipc, figures.listed);
  figures.load_best = load_average();
  figures.best_ms = 1e18;
  for (int i = 0; i < repeats; ++i) figures.best_ms = std::min(figures.best_ms, timed_scan(*ipc, figures.listed));
  // The last scan frees the list before it on another thread after its answer: a moment for that.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  figures.rss_mib = child_peak_rss_mib("VmRSS:");
  figures.peak_mib = child_peak_rss_mib();
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<fs::path> library, before;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--library") == 0 && i + 1 < argc) {
      library = argv[++i];
    } else if (std::strcmp(argv[i], "--before") == 0 && i + 1 < argc) {
      before = argv[++i];
    } else {
      std::fprintf(stderr, "usage: library_scan_bench [--library DIR] [--before PATH-OF-ANOTHER-LUMORA]\n");
      return 2;
    }
  }
  auto home = std::make_shared<TempHome>();
  fs::path pictures = home->home / "Pictures";
  std::map<std::string, std::string> env;
  if (library) {
    pictures = fs::absolute(*library);
    env["LUMORA_EXTRA_SCAN"] = pictures.string();
    std::printf("library scan of %s (%u cores)\n", pictures.c_str(), std::thread::hardware_concurrency());
  } else {
    const auto made_start = Clock::now();
    const std::size_t files = bench::write_media_tree(pictures);
    std::printf("library scan on %zu empty media files in %d folders (made in %.0f ms, %u cores)\n", files,
                bench::kTreeTopFolders * bench::kTreeFoldersPerTop, ms_since(made_start), std::thread::hardware_concurrency());
  }

  // Both sides run on a warm cache: one untimed pass of find first, and each program's first
  // scan follows another program's scan of the same tree.
  run_find(pictures);
  const double find_ms = best_of([&] { run_find(pictures); });
  const double find_load = load_average();
  if (before) {
    (void)measure_program(home, env, before);  // warms the cache for the first figures
    std::printf("  %-44s %21s %21s\n", "scan_all_images (IPC), ms [load]", "before", "this build");
    for (int round = 0; round < 2; ++round) {
      const auto old = measure_program(home, env, before);
      const auto now = measure_program(home, env, std::nullopt);
      std::printf("  %-44s %10.1f [%5.2f]    %10.1f [%5.2f]   (%llu / %llu entries)\n", "  first scan of a fresh program",
                  old.first_ms, old.load_first, now.first_ms, now.load_first, static_cast<unsigned long long>(old.listed),
                  static_cast<unsigned long long>(now.listed));
      std::printf("  %-44s %10.1f [%5.2f]    %10.1f [%5.2f]\n", "  best of 3 after it", old.best_ms, old.load_best,
                  now.best_ms, now.load_best);
      std::printf("  %-44s %10.2f x          %10.2f x\n", "  first scan / find", old.first_ms / find_ms, now.first_ms / find_ms);
      std::printf("  %-44s %10.1f MiB        %10.1f MiB\n", "  resident memory after the scans", old.rss_mib, now.rss_mib);
      std::printf("  %-44s %10.1f MiB        %10.1f MiB\n", "  peak resident memory", old.peak_mib, now.peak_mib);
    }
  }

  auto process = LumoraProcess::start({.env = env, .home = home});
  auto ipc = IpcClient::connect(*process);
  const double rss_at_start = child_peak_rss_mib();
  std::uint64_t listed = 0;
  const double first_load = load_average();
  const double first_ms = timed_scan(*ipc, listed);
  const double scan_load = load_average();
  double scan_ms = 1e18;
  for (int i = 0; i < repeats; ++i) scan_ms = std::min(scan_ms, timed_scan(*ipc, listed));
  std::printf("  %-44s %9.1f ms  (load %.2f)\n", "scan_all_images, first of a fresh program", first_ms, first_load);
  std::printf("  %-44s %9.1f ms  (%llu entries, load %.2f)\n", "scan_all_images (IPC, best of 3)", scan_ms,
              static_cast<unsigned long long>(listed), scan_load);
  std::printf("  %-44s %9.1f ms  (load %.2f)\n", "find ROOT -type f (best of 3)", find_ms, find_load);
  std::printf("  %-44s %9.2f x   (aim: at most 1.5)\n", "scan / find", scan_ms / find_ms);
  std::printf("  %-44s %9.2f x\n", "first scan / find", first_ms / find_ms);
  const double find_stat_ms = best_of([&] { run_find(pictures, true); });
  std::printf("  %-44s %9.1f ms  (the same metadata query per file as the scan)\n",
              "find ROOT -type f -printf '%s %T@' (best of 3)", find_stat_ms);
  std::printf("  %-44s %9.2f x\n", "scan / find with metadata", scan_ms / find_stat_ms);
  const double rss_after_scan = child_peak_rss_mib();

  // The round trips below include the bench client's own parse of the answer; it is timed apart.
  const auto client_parse_ms = [&](const char* cmd, const nlohmann::json& args) {
    const auto answer = ipc->wait(ipc->send(cmd, args), std::chrono::seconds(60));
    return best_of([&] { const auto parsed = nlohmann::json::parse(answer.frame); (void)parsed; });
  };
  std::size_t days = 0, trees = 0;
  double rss_after_groups = 0, rss_after_tree = 0;
  const double groups_ipc = best_of([&] {
    const auto answer = ipc->wait(ipc->send("get_date_groups", {{"query", nlohmann::json::object()}}), std::chrono::seconds(60));
    days = answer.ok ? answer.value.size() : 0;
  });
  rss_after_groups = child_peak_rss_mib();
  const double tree_ipc = best_of([&] {
    const auto answer = ipc->wait(ipc->send("get_folder_tree"), std::chrono::seconds(60));
    trees = answer.ok ? answer.value.size() : 0;
  });
  rss_after_tree = child_peak_rss_mib();
  std::size_t all = 0;
  const double all_ipc = best_of([&] {
    const auto answer = ipc->wait(ipc->send("get_all_images"), std::chrono::seconds(60));
    all = answer.ok ? answer.value.size() : 0;
  });
  const double groups_parse = client_parse_ms("get_date_groups", {{"query", nlohmann::json::object()}});
  const double all_parse = client_parse_ms("get_all_images", nlohmann::json::object());
  std::printf("  %-44s %9.1f ms  (%zu days; aim: under 200)\n", "get_date_groups (IPC, answer included)", groups_ipc, days);
  std::printf("  %-44s %9.1f ms  (round trip less the client's parse of the answer, %.1f ms)\n", "  on the program's side",
              groups_ipc - groups_parse, groups_parse);
  std::printf("  %-44s %9.1f ms  (%zu trees; aim: under 200)\n", "get_folder_tree (IPC, answer included)", tree_ipc, trees);
  std::printf("  %-44s %9.1f ms  (%zu entries)\n", "get_all_images (IPC, answer included)", all_ipc, all);
  std::printf("  %-44s %9.1f ms  (client's parse %.1f ms)\n", "  on the program's side", all_ipc - all_parse, all_parse);
  std::printf("  %-44s %9.1f MiB (aim: under 150)\n", "peak resident memory of the program", child_peak_rss_mib());
  std::printf("  %-44s %.1f MiB at start, %.1f after the scans, %.1f after the day groups, %.1f after the tree\n",
              "  peak so far", rss_at_start, rss_after_scan, rss_after_groups, rss_after_tree);
  std::printf("  %-44s %9.1f MiB\n", "resident memory of the program now", child_peak_rss_mib("VmRSS:"));

  // The same two answers as plain calls on the same entries, without JSON and IPC.
  std::vector<std::string> errors;
  const auto entries = collect_scan_entries(pictures, kUnlimitedDepth, errors);
  const double walk_fn = best_of([&] {
    errors.clear();
    (void)collect_scan_entries(pictures, kUnlimitedDepth, errors);
  });
  std::printf("  %-44s %9.1f ms\n", "collect_scan_entries (function)", walk_fn);
  const std::vector<std::string> roots = {pictures.string()};
  const double groups_fn = best_of([&] { days = build_date_groups(entries).size(); });
  const double tree_fn = best_of([&] {
    trees = build_folder_tree(entries, roots, [](const std::string&) { return false; }).size();
  });
  std::printf("  %-44s %9.1f ms\n", "build_date_groups (function)", groups_fn);
  std::printf("  %-44s %9.1f ms\n", "build_folder_tree (function)", tree_fn);
  return 0;
}
