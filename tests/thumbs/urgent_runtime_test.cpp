// The urgent runtime with two workers and a generator the test holds back and lets go: queue
// order, supersede, suppression, cancel and pause of running jobs per worker, the cooldown
// marker, the idle wait and the worker count.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "thumbs/pipeline.hpp"
#include "thumbs/thumbs_internal.hpp"

namespace lumora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

/// A generator that blocks on the paths named "hold:*" until the test releases them, fails the
/// paths it is told to fail, and records the order in which jobs start.
struct ControlledGenerator {
  // Guards every field below. Worker threads call into the generator while the test thread reads
  // and seeds it, so tests that fill `cached` or `failures` directly take this lock too.
  std::mutex mutex;
  // Shared by two kinds of waiters: held jobs waiting for their release and the test waiting for
  // starts. That is why notify_all is used; notify_one could wake only the wrong one.
  std::condition_variable changed;
  // Grows for the whole test and is never cleared, so the counts given to wait_started are totals
  // since SetUp, not starts since the last call.
  std::vector<std::string> started;
  // A released path stays released, so a later job of the same path passes straight through.
  std::set<std::string> released;
  std::map<std::string, std::string> failures;
  std::set<std::string> cached;  ///< paths the cache look-up finds

  // The start is recorded before the hold, so the test can see a job as started while it is still
  // blocked. A failure is looked up only after the hold, so a held path can also fail.
  std::expected<std::vector<std::uint8_t>, std::string> generate(const std::string& path) {
    std::unique_lock lock(mutex);
    started.push_back(path);
    changed.notify_all();
    // The wait gives up the mutex while it blocks, which lets the second worker enter and lets the
    // test call release. Releasing a path before its job starts also works, since the predicate is
    // checked first.
    if (path.starts_with("hold:")) changed.wait(lock, [&] { return released.contains(path); });
    if (auto it = failures.find(path); it != failures.end()) return std::unexpected(it->second);
    return bytes_of(path);
  }
  // The bytes depend on the path alone, so a result shows which path it was made for, but not
  // which size.
  static std::vector<std::uint8_t> bytes_of(const std::string& path) {
    const std::string text = "jpeg of " + path;
    return {text.begin(), text.end()};
  }
  void release(const std::string& path) {
    std::lock_guard lock(mutex);
    released.insert(path);
    changed.notify_all();
  }
  /// Waits (bounded, as a guard against a hang) until `n` jobs have started.
  bool wait_started(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return started.size() >= n; });
  }
  std::vector<std::string> started_copy() {
    std::lock_guard lock(mutex);
    return started;
  }
};

class UrgentRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run in parallel out of each other's
    // directory.
    dir = fs::temp_directory_path() / ("lumora-urgent-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    rt = new_urgent_thumb_runtime();
    UrgentWorkerOps ops;
    // The callbacks hold the shared pointer and a copy of the directory instead of `this`: the
    // worker threads outlive the fixture, and a captured `this` would dangle after the test.
    auto g = gen;
    ops.lookup = [g](const std::string& path, std::uint32_t) -> std::optional<std::vector<std::uint8_t>> {
      std::lock_guard lock(g->mutex);
      // The "cached " prefix makes a look-up hit differ from generated bytes of the same path, so
      // a test can tell which way an answer came.
      if (g->cached.contains(path)) return ControlledGenerator::bytes_of("cached " + path);
      return std::nullopt;
    };
    auto d = dir;
    ops.cache_path = [d](const std::string& path, std::uint32_t size) {
      std::string name = path;
      // Separators become underscores so that each name is a single file directly in the
      // directory: "hold:w1" at size 200 gives "hold_w1_200.jpg".
      for (auto& c : name)
        if (c == '/' || c == ':') c = '_';
      return d / (name + "_" + std::to_string(size) + ".jpg");
    };
    ops.generate = [g](const std::string& path, std::uint32_t, const fs::path&) { return g->generate(path); };
    // Kept so that a test can work out the same cache path, and from it the same failure marker
    // path, as the workers do.
    cache_path = ops.cache_path;
    spawn_urgent_thumb_workers_with(rt, 2, ops);
  }
  void TearDown() override {
    // The workers are never stopped; let every held job go so they end up idle.
    for (const auto& p : gen->started_copy()) gen->release(p);
    fs::remove_all(dir);
  }

  /// Both workers busy with held jobs.
  void occupy_both() {
    // The second job is queued only once the first has started. This fixes the start order as w1,
    // w2; queued together, the newer one could be taken first.
    occupied.push_back(enqueue_urgent_thumb(*rt, "hold:w1", 200, false));
    ASSERT_TRUE(gen->wait_started(1));
    occupied.push_back(enqueue_urgent_thumb(*rt, "hold:w2", 200, false));
    ASSERT_TRUE(gen->wait_started(2));
  }
  static std::string url(const std::string& path) { return jpeg_data_url(ControlledGenerator::bytes_of(path)); }
  // The optional lets one expected value be compared with the outcome of both wait() and
  // try_get().
  static std::optional<UrgentThumbResult> error(const char* text) {
    return UrgentThumbResult(std::unexpected(std::string(text)));
  }

  fs::path dir;
  std::shared_ptr<ControlledGenerator> gen = std::make_shared<ControlledGenerator>();
  std::shared_ptr<UrgentThumbRuntime> rt;
  std::function<fs::path(const std::string&, std::uint32_t)> cache_path;
  std::vector<UrgentReplyReceiver> occupied;
};

TEST_F(UrgentRuntime, SecondEnqueueSupersedesTheWaitingOne) {
  // With both workers held, nothing leaves the queues, so the lengths checked below cannot change
  // by themselves.
  occupy_both();
  auto first = enqueue_urgent_thumb(*rt, "a.jpg", 200, true);
  // Size is part of a job's identity: the 320 job neither replaces the 200 job nor is replaced by
  // it, which leaves two jobs in the buffer queue after the third call.
  auto other_size = enqueue_urgent_thumb(*rt, "a.jpg", 320, true);
  auto second = enqueue_urgent_thumb(*rt, "a.jpg", 200, true);
  EXPECT_EQ(first.wait(), error("superseded"));
  EXPECT_EQ(urgent_queue_lengths(*rt).buffer, 2u);

  // a warm-up job of the same path and size replaces the waiting caller too
  enqueue_urgent_thumb_no_reply(*rt, "a.jpg", 200, false);
  EXPECT_EQ(second.wait(), error("superseded"));
  // The 200 job now waits in the core queue instead of the buffer queue, where only the 320 job is
  // left.
  EXPECT_EQ(urgent_queue_lengths(*rt).core, 1u);
  EXPECT_EQ(urgent_queue_lengths(*rt).buffer, 1u);

  gen->release("hold:w1");
  EXPECT_EQ(other_size.wait(), UrgentThumbResult(url("a.jpg")));
}

TEST_F(UrgentRuntime, NewestFirstAndCoreBeforeBuffer) {
  occupy_both();
  enqueue_urgent_thumb_no_reply(*rt, "core-old", 200, false);
  for (const char* p : {"A", "B", "C"}) enqueue_urgent_thumb_no_reply(*rt, p, 200, true);
  enqueue_urgent_thumb_no_reply(*rt, "core-new", 200, false);
  gen->release("hold:w1");  // one worker serves the queues alone
  // Seven starts are the two held jobs plus the five queued ones. "hold:w2" stays held throughout,
  // because a second free worker would make the start order a matter of chance.
  ASSERT_TRUE(gen->wait_started(7));
  EXPECT_THAT(gen->started_copy(), ElementsAre("hold:w1", "hold:w2", "core-new", "core-old", "C", "B", "A"));
}

TEST_F(UrgentRuntime, SuppressedRefusesAndQueuesNothing) {
  rt->ui_suppress->store(true);
  auto refused = enqueue_urgent_thumb(*rt, "a.jpg", 200, false);
  // try_get does not wait: the refusal must already be in the receiver when the enqueue call
  // returns.
  EXPECT_EQ(refused.try_get(), error("thumbnail paused for ui"));
  enqueue_urgent_thumb_no_reply(*rt, "b.jpg", 200, false);
  EXPECT_EQ(urgent_queue_lengths(*rt).core, 0u);
  EXPECT_EQ(urgent_queue_lengths(*rt).buffer, 0u);
}

// Each worker keeps its own job: a cancel reaches exactly the job it names, whichever of the
// two running jobs started later and whichever finishes first.
TEST_F(UrgentRuntime, CancelReachesTheRightRunningJob) {
  const struct {
    bool cancel_first_started;
    bool cancelled_finishes_first;
  } cases[] = {{true, true}, {true, false}, {false, true}, {false, false}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "cancel first started " << c.cancel_first_started << ", finishes first "
                                    << c.cancelled_finishes_first);
    // Each round needs new names, since the paths released in earlier rounds would no longer
    // block.
    const std::string x = "hold:x" + std::to_string(round), y = "hold:y" + std::to_string(round);
    // Starts add up over the rounds: round 1 begins with 2 recorded, so it waits for 3 and then 4.
    const std::size_t before = gen->started_copy().size();
    auto rx = enqueue_urgent_thumb(*rt, x, 200, false);
    ASSERT_TRUE(gen->wait_started(before + 1));
    auto ry = enqueue_urgent_thumb(*rt, y, 200, false);
    ASSERT_TRUE(gen->wait_started(before + 2));

    const auto& cancelled = c.cancel_first_started ? x : y;
    const auto& kept = c.cancel_first_started ? y : x;
    cancel_pending_thumbnail(*rt, cancelled, 200);
    auto& r_cancelled = c.cancel_first_started ? rx : ry;
    auto& r_kept = c.cancel_first_started ? ry : rx;
    if (c.cancelled_finishes_first) {
      gen->release(cancelled);
      EXPECT_EQ(r_cancelled.wait(), error("abandoned"));
      gen->release(kept);
    } else {
      gen->release(kept);
      EXPECT_EQ(r_kept.wait(), UrgentThumbResult(url(kept)));
      gen->release(cancelled);
    }
    // One of the two receivers was already waited on in the branch above; waiting on it again must
    // give the same answer.
    EXPECT_EQ(r_cancelled.wait(), error("abandoned"));
    EXPECT_EQ(r_kept.wait(), UrgentThumbResult(url(kept)));
    ++round;
  }
}

TEST_F(UrgentRuntime, CancelOfWaitingAndOfUnknownJobs) {
  occupy_both();
  auto waiting = enqueue_urgent_thumb(*rt, "a.jpg", 200, true);
  auto other = enqueue_urgent_thumb(*rt, "b.jpg", 200, true);
  cancel_pending_thumbnail(*rt, "a.jpg", 200);
  EXPECT_EQ(waiting.wait(), error("abandoned"));
  // A cancel that matches no job must leave the others alone, so "b.jpg" still counts as the one
  // waiting job.
  cancel_pending_thumbnail(*rt, "nothing.jpg", 200);
  EXPECT_EQ(urgent_queue_lengths(*rt).buffer, 1u);
  gen->release("hold:w1");
  EXPECT_EQ(other.wait(), UrgentThumbResult(url("b.jpg")));
}

TEST_F(UrgentRuntime, EnqueueOfTheRunningJobAbandonsItAndServesTheNewOne) {
  auto running = enqueue_urgent_thumb(*rt, "hold:x", 200, false);
  ASSERT_TRUE(gen->wait_started(1));
  auto again = enqueue_urgent_thumb(*rt, "hold:x", 200, false);
  // One release is enough for both jobs, whether the second is already blocked on the path or has
  // yet to start.
  gen->release("hold:x");
  EXPECT_EQ(running.wait(), error("abandoned"));
  EXPECT_EQ(again.wait(), UrgentThumbResult(url("hold:x")));
}

TEST_F(UrgentRuntime, PauseAbandonsWaitingAndRunningJobsUntilResumed) {
  occupy_both();
  auto waiting_core = enqueue_urgent_thumb(*rt, "a.jpg", 200, false);
  auto waiting_buffer = enqueue_urgent_thumb(*rt, "b.jpg", 200, true);
  ThumbnailGenCtl ctl;
  pause_all_thumbnail_work(ctl, *rt);
  // Both workers are still held here, so these answers come from the pause itself and not from a
  // worker reaching the jobs.
  EXPECT_EQ(waiting_core.wait(), error("abandoned"));
  EXPECT_EQ(waiting_buffer.wait(), error("abandoned"));
  EXPECT_EQ(ctl.generation->load(), 1u);
  EXPECT_EQ(ctl.mode->load(), 2);

  // The running jobs are let go only now; their generator calls succeed, yet the callers must get
  // "abandoned" and not the bytes.
  gen->release("hold:w1");
  gen->release("hold:w2");
  EXPECT_EQ(occupied[0].wait(), error("abandoned"));
  EXPECT_EQ(occupied[1].wait(), error("abandoned"));

  resume_thumbnail_work(*rt);
  EXPECT_EQ(enqueue_urgent_thumb(*rt, "c.jpg", 200, false).wait(), UrgentThumbResult(url("c.jpg")));
}

TEST_F(UrgentRuntime, CachedThumbnailIsAnsweredWithoutGenerating) {
  {
    // The workers have been running since SetUp, hence the lock. The block ends before the enqueue
    // because the look-up takes the same mutex.
    std::lock_guard lock(gen->mutex);
    gen->cached.insert("a.jpg");
  }
  EXPECT_EQ(enqueue_urgent_thumb(*rt, "a.jpg", 200, false).wait(), UrgentThumbResult(url("cached a.jpg")));
  EXPECT_TRUE(gen->started_copy().empty());
}

// Reads the file as raw bytes; one that cannot be opened gives an empty string.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(UrgentRuntime, FailureWritesTheMarkerAndTheCooldownLeavesItAlone) {
  const std::string bad = "bad.jpg";
  const std::string failure = "thumb open failed: bad.jpg (resolved: bad.jpg) (not a known file format)";
  {
    std::lock_guard lock(gen->mutex);
    gen->failures[bad] = failure;
  }
  EXPECT_EQ(enqueue_urgent_thumb(*rt, bad, 200, false).wait(), UrgentThumbResult(std::unexpected(failure)));
  const auto marker = fail_marker_path(cache_path(bad, 200));
  ASSERT_TRUE(fs::exists(marker));
  EXPECT_EQ(read_text(marker), failure);

  // An old but still fresh marker: the refusal must neither rewrite it nor restart its window.
  const auto old_time = fs::file_time_type::clock::now() - 3600s;
  fs::last_write_time(marker, old_time);
  EXPECT_EQ(enqueue_urgent_thumb(*rt, bad, 200, false).wait(),
            error("thumbnail generation previously failed (cooldown)"));
  EXPECT_EQ(read_text(marker), failure);
  EXPECT_EQ(fs::last_write_time(marker), old_time);
  // Still one start after two requests: the second was refused before it reached the generator.
  EXPECT_EQ(gen->started_copy().size(), 1u);
}

TEST_F(UrgentRuntime, IdleWaitEndsOnAMovedGenerationAndOnIdleQueues) {
  ThumbnailGenCtl ctl;
  EXPECT_TRUE(wait_urgent_idle(*rt, ctl, 0));
  occupy_both();
  enqueue_urgent_thumb_no_reply(*rt, "a.jpg", 200, true);
  ctl.generation->store(5);
  // The generation is 5 and the caller passes 4, so the wait gives up although two jobs run and
  // one is queued.
  EXPECT_FALSE(wait_urgent_idle(*rt, ctl, 4));
  gen->release("hold:w1");
  gen->release("hold:w2");
  // With the matching generation the wait lasts until the queue is empty and the running jobs are
  // done, which the zero active count confirms.
  EXPECT_TRUE(wait_urgent_idle(*rt, ctl, 5));
  EXPECT_EQ(rt->active_jobs->load(), 0u);
}

TEST(UrgentWorkers, CountFollowsTheProcessors) {
  // Pairs of processors and workers: the count follows the processors between 4 and 8, so 2 is
  // raised to 4, 6 stays 6 and 16 is cut to 8.
  const std::pair<unsigned, unsigned> cases[] = {{1, 4}, {2, 4}, {4, 4}, {5, 5}, {6, 6}, {8, 8}, {9, 8}, {16, 8}};
  for (auto [cpus, workers] : cases) EXPECT_EQ(urgent_worker_count_for(cpus), workers) << cpus;
}

}  // namespace
}  // namespace lumora::test
