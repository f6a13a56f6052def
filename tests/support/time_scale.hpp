// How long a test may wait: its own limit, stretched in the sanitizer runs.
#pragma once

#include <chrono>
#include <cstdlib>
#include <thread>

namespace lumora::test {

/// The whole number in LUMORA_TEST_TIME_SCALE (1 when unset or out of 1..100). The sanitizer runs
/// set it, since their program and tests run several times slower.
inline long time_scale() {
  static const long scale = [] {
    const char* text = std::getenv("LUMORA_TEST_TIME_SCALE");
    const long value = text ? std::strtol(text, nullptr, 10) : 1;
    return value >= 1 && value <= 100 ? value : 1;
  }();
  return scale;
}

/// A test's time limit, scaled for the slower builds.
template <class Rep, class Period>
auto scaled(std::chrono::duration<Rep, Period> limit) {
  return limit * time_scale();
}

/// Calls `done` every `interval` until it answers true or the scaled `limit` has passed; the
/// answer is its last one. Time-bounded, so a slower build waits longer instead of failing.
template <class Done>
bool poll_until(std::chrono::milliseconds limit, std::chrono::milliseconds interval, Done&& done) {
  const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
  while (true) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace lumora::test
