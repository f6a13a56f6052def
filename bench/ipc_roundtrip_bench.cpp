// Command round trips over one socket of a real `lumora --headless`: calls per second and latency percentiles.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>

#include "support/lumora_process.hpp"

using namespace lumora::test;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
  double calls_per_second;
  double p50_us, p99_us, max_us;
};

/// Keeps `in_flight` calls of `cmd` outstanding on one socket for `duration`.
Figures run(IpcClient& ipc, const std::string& cmd, int in_flight, std::chrono::milliseconds duration) {
  std::map<std::uint64_t, Clock::time_point> started;
  std::vector<double> latencies;
  latencies.reserve(1 << 20);
  auto begin = Clock::now();
  for (int i = 0; i < in_flight; ++i) started[ipc.send(cmd)] = Clock::now();
  std::size_t done = 0;
  while (!started.empty()) {
    auto it = started.begin();
    ipc.wait(it->first);
    auto now = Clock::now();
    latencies.push_back(std::chrono::duration<double, std::micro>(now - it->second).count());
    started.erase(it);
    ++done;
    if (now - begin < duration) started[ipc.send(cmd)] = Clock::now();
  }
  auto seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double p) { return latencies[static_cast<std::size_t>(p * static_cast<double>(latencies.size() - 1))]; };
  return {static_cast<double>(done) / seconds, pct(0.50), pct(0.99), latencies.back()};
}

}  // namespace

int main() {
  auto process = LumoraProcess::start();
  auto ipc = IpcClient::connect(*process);
  run(*ipc, "lumora_debug_flags", 64, std::chrono::milliseconds(300));  // warm-up

  std::printf("command round trips over one socket (%u cores)\n", std::thread::hardware_concurrency());
  std::printf("%-28s %9s %12s %10s %10s %10s\n", "command", "in flight", "calls/s", "p50 us", "p99 us", "max us");
  for (auto [cmd, depth] : {std::pair{"lumora_debug_flags", 64}, std::pair{"lumora_debug_flags", 1},
                            std::pair{"plugin:app|version", 64}}) {
    auto f = run(*ipc, cmd, depth, std::chrono::seconds(2));
    std::printf("%-28s %9d %12.0f %10.0f %10.0f %10.0f\n", cmd, depth, f.calls_per_second, f.p50_us, f.p99_us,
                f.max_us);
  }
  std::printf("aim: at least 10000 calls/s and p99 under 2000 us with 64 in flight on 8 cores\n");
  return 0;
}
