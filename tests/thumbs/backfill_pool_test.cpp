// The backfill's own pool: every index once, on its own threads at the lowered priority, the
// caller's priority untouched, work that starts threads run at the starting priority, a thrown
// error handed back, and no thread left once it ends.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>

#include "thumbs/pipeline.hpp"

namespace lumora::test {
namespace {

// On Linux the nice value belongs to each thread, so passing the thread id reads the calling
// thread's own.
int own_nice() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); }

std::size_t task_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(BackfillPool, EveryIndexOnceOnItsOwnLoweredThreads) {
  const int caller_nice = own_nice();
  ASSERT_LT(caller_nice, 19) << "the test needs room below the lowest priority";
  // 19 is the highest nice value Linux allows, so the expected value is capped there.
  const int lowered = std::min(caller_nice + backfill_nice_increment, 19);
  // Includes one index for three threads, an empty range and a reversed one (7 to 3), which must
  // make no calls.
  const struct {
    unsigned threads;
    std::size_t begin, end;
  } cases[] = {{1, 0, 12}, {3, 5, 6}, {3, 0, 0}, {3, 7, 3}, {8, 0, 1000}, {8, 100, 1100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, [" << c.begin << ", " << c.end << ")");
    BackfillPool pool(c.threads);
    EXPECT_EQ(pool.size(), c.threads);
    // Two passes on one pool: a pool serves every chunk of a run.
    for (int pass = 0; pass < 2; ++pass) {
      std::mutex m;
      // Slots below `begin` exist too, so a stray call there shows: for 5 to 6 there are six slots
      // and only slot 5 may reach 1. An index past the end makes `at` throw.
      std::vector<int> hits(c.end > c.begin ? c.end : 0, 0);
      std::set<pid_t> tids;
      std::set<int> nices;
      pool.for_each_index(c.begin, c.end, [&](std::size_t i) {
        std::lock_guard lock(m);
        ++hits.at(i);
        tids.insert(::gettid());
        nices.insert(own_nice());
      });
      for (std::size_t i = 0; i < hits.size(); ++i) EXPECT_EQ(hits[i], i >= c.begin ? 1 : 0) << i;
      EXPECT_FALSE(tids.contains(::gettid())) << "the caller only waits";
      // An upper bound only, since a quick thread may take several indices and leave another with
      // none.
      EXPECT_LE(tids.size(), c.threads);
      if (c.end > c.begin) {
        EXPECT_EQ(nices, std::set<int>{lowered});
      }
    }
  }
  EXPECT_EQ(own_nice(), caller_nice);
  EXPECT_EQ(BackfillPool(1, 0).size(), 1u);
  EXPECT_EQ(BackfillPool(0).size(), 1u);
}

TEST(BackfillPool, WorkThatStartsThreadsRunsAtTheStartingPriority) {
  const int caller_nice = own_nice();
  BackfillPool pool(3);
  std::mutex m;
  // Sets gather the values of all nine calls, so a single element means that every call agreed.
  std::set<int> outside, inside, started;
  std::set<pid_t> pool_tids, partner_tids;
  pool.for_each_index(0, 9, [&](std::size_t) {
    // Read on the pool thread before the handover; inside the inner work the same calls describe
    // the partner thread.
    const int lowered = own_nice();
    const pid_t pool_tid = ::gettid();
    BackfillPool::at_start_priority([&] {
      // Lies outside the nice range of -20 to 19, so a value that was never written can't pass for
      // a real one.
      int child = -100;
      // A new thread inherits the nice value of the thread that starts it, which is why threads
      // must be started from the partner. The join makes `child` ready to read.
      std::thread([&] { child = own_nice(); }).join();
      std::lock_guard lock(m);
      outside.insert(lowered);
      inside.insert(own_nice());
      started.insert(child);
      pool_tids.insert(pool_tid);
      partner_tids.insert(::gettid());
    });
  });
  EXPECT_EQ(outside, std::set<int>{std::min(caller_nice + backfill_nice_increment, 19)});
  EXPECT_EQ(inside, std::set<int>{caller_nice});
  EXPECT_EQ(started, std::set<int>{caller_nice}) << "a thread started there keeps the starting priority";
  for (const auto tid : partner_tids) EXPECT_FALSE(pool_tids.contains(tid));
  // At most one partner for each of the three pool threads, however many of the nine calls each
  // one takes.
  EXPECT_LE(partner_tids.size(), 3u);

  // The error crosses two threads: from the partner to the pool thread that waits on it, then out
  // of `for_each_index` to the test.
  EXPECT_THROW(pool.for_each_index(0, 1,
                                   [](std::size_t) {
                                     BackfillPool::at_start_priority([] { throw std::runtime_error("broken"); });
                                   }),
               std::runtime_error);
  // Off the pool, the work runs on the caller.
  pid_t ran_on = 0;
  BackfillPool::at_start_priority([&] { ran_on = ::gettid(); });
  // Also shows that the call waits for its work, since `ran_on` is read straight after it.
  EXPECT_EQ(ran_on, ::gettid());
}

TEST(BackfillPool, AThrownErrorReachesTheCallerAndThePoolGoesOn) {
  BackfillPool pool(4);
  std::atomic<int> calls{0};
  EXPECT_THROW(pool.for_each_index(0, 100000,
                                   [&](std::size_t i) {
                                     ++calls;
                                     if (i == 3) throw std::runtime_error("broken entry");
                                   }),
               std::runtime_error);
  // Calls already under way on other threads may still count, so the exact number isn't fixed;
  // only a full pass is ruled out.
  EXPECT_LT(calls.load(), 100000) << "no index is handed out after the error";
  std::atomic<int> after{0};
  // The same pool must give out a whole new range, so neither the error nor the early stop may
  // carry over.
  pool.for_each_index(0, 50, [&](std::size_t) { ++after; });
  EXPECT_EQ(after.load(), 50);
}

TEST(BackfillPool, ItsThreadsEndWithIt) {
  const auto before = task_count();
  {
    BackfillPool pool(6);
    pool.for_each_index(0, 6, [](std::size_t) {});
    // Counted while the pool is alive: 6 + 6 = 12 extra threads, though no work here asked for the
    // starting priority.
    EXPECT_EQ(task_count(), before + 12) << "six threads and their six partners";
  }
  // Holds only if the destructor waits for its threads to end before the scope is left.
  EXPECT_EQ(task_count(), before);
}

}  // namespace
}  // namespace lumora::test
