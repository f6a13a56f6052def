// Command round trips over one socket of a real `lumora --headless`: calls per second and latency
// percentiles of a small call, then the two large answers of a 100,000-file library.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>

#include "media_tree.hpp"
#include "support/lumora_process.hpp"

using namespace lumora::test;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
  double calls_per_second;
  double mean_us, p50_us, p99_us, max_us;
};

/// Keeps `in_flight` calls of `cmd` outstanding on one socket for `duration`.
Figures run(IpcClient& ipc, const std::string& cmd, int in_flight, std::chrono::milliseconds duration) {
  std::map<std::uint64_t, Clock::time_point> started;
  std::vector<double> latencies;
  // Room for about a million samples up front, so that growing the vector doesn't add pauses to
  // the latencies being measured.
  latencies.reserve(1 << 20);
  auto begin = Clock::now();
  // Fills the window. in_flight must be at least 1, or there would be no samples to take
  // percentiles from.
  for (int i = 0; i < in_flight; ++i) started[ipc.send(cmd)] = Clock::now();
  std::size_t done = 0;
  while (!started.empty()) {
    // The map is ordered by call id, so the lowest outstanding id is waited for first. A latency
    // runs until wait has returned here, not just until the answer reached the socket.
    auto it = started.begin();
    ipc.wait(it->first);
    auto now = Clock::now();
    latencies.push_back(std::chrono::duration<double, std::micro>(now - it->second).count());
    started.erase(it);
    ++done;
    // One new call replaces each finished one, which holds the number in flight steady. Once the
    // duration is over nothing more is sent, and the loop runs on until the remaining calls are
    // answered.
    if (now - begin < duration) started[ipc.send(cmd)] = Clock::now();
  }
  // Taken after the last answers are in, because `done` counts those too.
  auto seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  std::sort(latencies.begin(), latencies.end());
  // Picks a sample by position in the sorted list, rounding down: with 1,000 samples p99 is index
  // 989, from 0.99 x 999.
  auto pct = [&](double p) { return latencies[static_cast<std::size_t>(p * static_cast<double>(latencies.size() - 1))]; };
  double sum = 0;
  for (double v : latencies) sum += v;
  return {static_cast<double>(done) / seconds, sum / static_cast<double>(latencies.size()), pct(0.50), pct(0.99),
          latencies.back()};
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

/// From sending `cmd` to the last byte of its answer (the client's parse of it left out), `runs`
/// times one after another; sorted. Also the size of the last answer frame.
std::pair<std::vector<double>, std::size_t> answer_times(IpcClient& ipc, const std::string& cmd, const nlohmann::json& args,
                                                         int runs) {
  std::vector<double> ms;
  std::size_t bytes = 0;
  for (int i = 0; i < runs; ++i) {
    const auto sent = Clock::now();
    const auto answer = ipc.wait(ipc.send(cmd, args), std::chrono::seconds(120));
    if (!answer.ok) {
      std::printf("%s failed: %s\n", cmd.c_str(), answer.error.c_str());
      // A failed command ends the whole bench, as the time of an error answer would say nothing
      // about the large answer.
      std::exit(1);
    }
    ms.push_back(ms_between(sent, answer.arrived));
    bytes = answer.frame.size();
  }
  // Callers take the median by position, so the order matters.
  std::sort(ms.begin(), ms.end());
  return {ms, bytes};
}

/// The two large answers of the first screen over /ipc on a library of 100,000 empty files.
void large_answers() {
  auto home = std::make_shared<TempHome>();
  // The files are in place before the program starts on this home, and making them is not timed.
  const std::size_t files = lumora::bench::write_media_tree(home->home / "Pictures");
  auto process = LumoraProcess::start({.home = home});
  auto ipc = IpcClient::connect(*process);
  // Subscribed before hydration is requested below, so an event sent quickly can't be missed.
  ipc->listen("timeline_hydrated");
  const auto scan = ipc->wait(ipc->send("scan_all_images"), std::chrono::seconds(300));
  ipc->invoke("hydrate_timeline_sort_timestamps");
  // Waiting here keeps background hydration from competing with the timed calls. If no event comes
  // within five minutes the bench still goes on and prints "not hydrated".
  const bool hydrated = ipc->next_event("timeline_hydrated", std::chrono::seconds(300)).has_value();
  std::printf("\nlarge answers over /ipc: %zu empty media files, %s listed%s; from the call to the answer's last\n"
              "byte, median of 5; the client's parse is not counted\n",
              files, scan.ok ? scan.value.dump().c_str() : "none", hydrated ? ", hydrated" : ", not hydrated");
  constexpr int runs = 5;
  // `before` and `aim` are fixed text for the table; nothing is compared with them.
  const struct {
    const char* cmd;
    nlohmann::json args;
    const char* before;
    const char* aim;
  } cases[] = {
      {"get_date_groups", {{"query", {{"thumbSize", 180}}}}, "296-503", "<= 150"},
      {"get_all_images", nlohmann::json::object(), "659", "<= 250"},
  };
  std::printf("%-18s %8s %8s %12s %8s  %s\n", "command", "MB", "ms", "before, ms", "aim", "runs, ms");
  for (const auto& c : cases) {
    (void)answer_times(*ipc, c.cmd, c.args, 1);  // warm-up
    const auto [ms, bytes] = answer_times(*ipc, c.cmd, c.args, runs);
    std::string all;
    // Adding 0.5 before the cast rounds to the nearest millisecond, so 149.6 is shown as 150 and
    // not 149.
    for (double v : ms) all += (all.empty() ? "" : " ") + std::to_string(static_cast<int>(v + 0.5));
    // With five sorted runs, index 2 is the middle one.
    std::printf("%-18s %8.2f %8.1f %12s %8s  %s\n", c.cmd, static_cast<double>(bytes) / 1e6, ms[runs / 2], c.before,
                c.aim, all.c_str());
  }
}

}  // namespace

int main() {
  auto process = LumoraProcess::start();
  auto ipc = IpcClient::connect(*process);
  // The figures of this short run are dropped; it gets first-call costs out of the way.
  run(*ipc, "lumora_debug_flags", 64, std::chrono::milliseconds(300));  // warm-up

  std::printf("command round trips over one socket (%u cores)\n", std::thread::hardware_concurrency());
  std::printf("%-28s %9s %12s %10s %10s %10s %10s %9s\n", "command", "in flight", "calls/s", "mean us", "p50 us",
              "p99 us", "max us", "p99/mean");
  // The same small command runs at two depths: 64 in flight shows throughput and how evenly queued
  // calls are served, while 1 shows the bare round trip with no queue.
  for (auto [cmd, depth] : {std::pair{"lumora_debug_flags", 64}, std::pair{"lumora_debug_flags", 1},
                            std::pair{"plugin:app|version", 64}}) {
    auto f = run(*ipc, cmd, depth, std::chrono::seconds(2));
    // The last column sets the slow tail against the mean: a p99 of 1200 us with a mean of 500 us
    // prints 2.40, within the aim of 3.
    std::printf("%-28s %9d %12.0f %10.0f %10.0f %10.0f %10.0f %9.2f\n", cmd, depth, f.calls_per_second, f.mean_us,
                f.p50_us, f.p99_us, f.max_us, f.p99_us / f.mean_us);
  }
  std::printf("aims: one in flight p99 under 1000 us; 64 in flight p99 under 3 times the mean\n");
  // This part starts a second program on its own home with the big library, so the round trips
  // above ran without that library loaded.
  large_answers();
  return 0;
}
