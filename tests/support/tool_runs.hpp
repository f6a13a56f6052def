// Benchmarks against reference tools: the same files split over several runs of a program at once.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "media/media.hpp"

namespace lumora::test {

/// The regular files below `folder` whose names end in `suffix`.
inline std::size_t count_files(const std::filesystem::path& folder, const std::string& suffix) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file() && it->path().string().ends_with(suffix)) ++n;
  return n;
}

struct ToolRun {
  double seconds = 0;
  std::size_t outputs = 0;
  std::string failure;
};

/// The files split into `processes` runs of the program (arguments `before`, then the files), all
/// started at once; the wall time and the number of ".jpg" files in `out_dir` afterwards.
inline ToolRun run_tool_per_core(const std::filesystem::path& program, const std::vector<std::string>& before,
                                 const std::vector<std::filesystem::path>& files, const std::filesystem::path& out_dir,
                                 unsigned processes) {
  std::filesystem::create_directories(out_dir);
  const unsigned n = std::max(1u, processes);
  std::vector<std::vector<std::string>> chunks(n, before);
  for (std::size_t i = 0; i < files.size(); ++i) chunks[i % n].push_back(files[i].string());
  ToolRun result;
  std::mutex m;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (auto& args : chunks) {
    threads.emplace_back([&, args] {
      auto run = lumora::run_process_capture(program, args, std::chrono::hours(2));
      std::lock_guard lock(m);
      if (!run) result.failure = run.error();
      else if (run->status != 0) result.failure = fmt::format("exit {}: {}", run->status, run->err.substr(0, 400));
    });
  }
  for (auto& t : threads) t.join();
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.outputs = count_files(out_dir, ".jpg");
  return result;
}

}  // namespace lumora::test
