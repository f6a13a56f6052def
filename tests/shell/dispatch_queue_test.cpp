// The dispatch thread of synchronous calls: one call at a time, in arrival order, whether the
// thread was still looking for work or asleep when a call came, and every queued call run
// before the queue is destroyed.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/app_impl.hpp"

namespace lumora::shell {
namespace {

/// What the queue ran, in order, and whether two bodies ever overlapped.
struct Journal {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> names;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};

  void run(Call& call) {
    if (running.fetch_add(1) != 0) overlapped = true;
    std::this_thread::yield();  // gives another body the chance to overlap, were that possible
    running.fetch_sub(1);
    std::lock_guard lock(mutex);
    names.push_back(call.name);
    changed.notify_all();
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return names.size() >= count; });
  }
};

Call named(std::string name) {
  Call call;
  call.name = std::move(name);
  return call;
}

TEST(DispatchQueueTest, CallsRunOneAtATimeInArrivalOrder) {
  Journal journal;
  constexpr int producers = 4;
  constexpr int per_producer = 500;
  {
    DispatchQueue queue([&](Call& call) { journal.run(call); });
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&queue, p] {
        for (int i = 0; i < per_producer; ++i) {
          queue.push(named(std::to_string(p) + ":" + std::to_string(i)));
          // Now and then a pause, so calls also arrive at a loop that ran dry.
          if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_TRUE(journal.wait_for(producers * per_producer));
  }
  EXPECT_FALSE(journal.overlapped);
  std::vector<int> next(producers, 0);
  for (const auto& name : journal.names) {
    const int p = std::stoi(name.substr(0, name.find(':')));
    EXPECT_EQ(name, std::to_string(p) + ":" + std::to_string(next[p])) << "a producer's calls ran out of order";
    ++next[p];
  }
}

TEST(DispatchQueueTest, ACallReachesALoopThatFellAsleep) {
  Journal journal;
  DispatchQueue queue([&](Call& call) { journal.run(call); });
  queue.push(named("first"));
  ASSERT_TRUE(journal.wait_for(1));
  // Far longer than the loop looks for work before it sleeps.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  queue.push(named("after a pause"));
  ASSERT_TRUE(journal.wait_for(2));
  EXPECT_EQ(journal.names[1], "after a pause");
}

TEST(DispatchQueueTest, CallsQueuedBeforeTheEndAllRun) {
  Journal journal;
  {
    DispatchQueue queue([&](Call& call) { journal.run(call); });
    for (int i = 0; i < 100; ++i) queue.push(named(std::to_string(i)));
  }
  ASSERT_EQ(journal.names.size(), 100u);
  EXPECT_EQ(journal.names.front(), "0");
  EXPECT_EQ(journal.names.back(), "99");
}

}  // namespace
}  // namespace lumora::shell
