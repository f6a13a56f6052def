// Warm-up tasks run in arrival order on no more runners than the ffmpeg limiter has slots, so a
// screenful of videos never starts more ffmpeg processes at once than there are cores.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "media/media.hpp"
#include "thumbs/pipeline.hpp"
#include "support/time_scale.hpp"

namespace lumora::test {
namespace {

using namespace std::chrono_literals;

TEST(WarmupDispatcher, NeverMoreRunningThanSlotsAndEveryTaskRuns) {
  // Kept for the process: the detached runners may still be on their way out at the end.
  static auto* limiter_ptr = new MediaProcessLimiter(3);
  static auto* dispatcher_ptr =
      new WarmupDispatcher(*limiter_ptr, [](std::function<void()> fn) { std::thread(std::move(fn)).detach(); });
  auto& limiter = *limiter_ptr;
  auto& dispatcher = *dispatcher_ptr;

  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int running = 0, most = 0, finished = 0;
  std::set<int> first_started;
  for (int i = 0; i < 20; ++i) {
    dispatcher.push({[&, i] {
                       std::unique_lock lock(mutex);
                       ++running;
                       most = std::max(most, running);
                       if (!open) first_started.insert(i);
                       changed.notify_all();
                       changed.wait(lock, [&] { return open; });
                       --running;
                       ++finished;
                       changed.notify_all();
                     },
                     /*uses_ffmpeg=*/i % 4 != 3});
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return running == 3; }));
    EXPECT_EQ(dispatcher.pending(), 17u);
    EXPECT_EQ(first_started, (std::set<int>{0, 1, 2}));
    open = true;
    changed.notify_all();
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return finished == 20; }));
  }
  EXPECT_EQ(most, 3);
  test::poll_until(5s, 5ms, [&] { return dispatcher.runners() == 0; });
  EXPECT_EQ(dispatcher.runners(), 0u);
  EXPECT_EQ(limiter.in_use(), 0u);
}

}  // namespace
}  // namespace lumora::test
