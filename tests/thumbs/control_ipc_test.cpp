// Generation modes, pause, resume and interrupt through their commands, read back through the
// pipeline statistics of the real program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include "support/lumora_process.hpp"
#include "thumbs/request_fixtures.hpp"

namespace lumora::test {
namespace {

using namespace request_fixtures;

using nlohmann::json;

// Drives a running program over its IPC connection and checks how each control command changes the
// reported statistics. GoogleTest builds a new fixture for each test, so each starts its own
// process and its counters begin at zero. Commands go out through ok() or directly through the
// client, and stats() then reads the state back, so the order of calls within a test decides the
// expected numbers.
class ThumbControlIpc : public ::testing::Test {
 protected:
  void SetUp() override {
    process = LumoraProcess::start();
    ipc = IpcClient::connect(*process);
  }
  json stats() {
    auto a = ipc->invoke("get_thumbnail_pipeline_stats");
    EXPECT_TRUE(a.ok) << a.error;
    // The raw text is kept because parsed JSON sorts its keys and so loses the order in which they
    // were sent.
    last_frame = a.frame;
    return a.value;
  }
  void ok(const std::string& cmd, const json& args = json::object()) {
    auto a = ipc->invoke(cmd, args);
    EXPECT_TRUE(a.ok) << cmd << ": " << a.error;
    EXPECT_TRUE(a.value.is_null()) << cmd;
  }
  // Declared before ipc: members are destroyed in reverse order, so the client goes before the
  // process it is connected to.
  std::unique_ptr<LumoraProcess> process;
  std::unique_ptr<IpcClient> ipc;
  std::string last_frame;
};

TEST_F(ThumbControlIpc, StatisticsStartIdleWithTheirKeysInByteOrder) {
  auto s = stats();
  // The expected thread count is this number held between 4 and 8: 2 processors give 4, 6 give 6,
  // 16 give 8.
  const unsigned cpus = static_cast<unsigned>(::sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_EQ(s, json({{"backfillGeneration", 0},
                     {"backfillLive", false},
                     {"backfillPaused", false},
                     {"chunkSleepMs", 0},
                     {"mode", 0},
                     {"modeName", "idle"},
                     {"uiSuppress", false},
                     {"urgentActiveJobs", 0},
                     {"urgentConsumerThreads", std::min(std::max(cpus, 4u), 8u)},
                     {"urgentQueueBuffer", 0},
                     {"urgentQueueCore", 0}}));
  std::size_t at = 0;
  // Mode is searched with its quotes: each search starts where the last key was found, so a bare
  // mode could match inside modeName and hide a swapped order.
  for (const char* key : {"backfillGeneration", "backfillLive", "backfillPaused", "chunkSleepMs", "\"mode\"",
                          "modeName", "uiSuppress", "urgentActiveJobs", "urgentConsumerThreads",
                          "urgentQueueBuffer", "urgentQueueCore"}) {
    const auto found = last_frame.find(key, at);
    ASSERT_NE(found, std::string::npos) << key << " in " << last_frame;
    at = found;
  }
}

TEST_F(ThumbControlIpc, ModesAreExactTexts) {
  const struct {
    const char* mode;
    int value;  // -1: refused
  } cases[] = {{"interactive", 1}, {"Paused", -1}, {" paused", -1}, {"", -1}, {"paused", 2}, {"IDLE", -1}, {"idle", 0}};
  // Moves only on an accepted row, so a refused text must leave the earlier mode: "IDLE" after
  // "paused" still reads 2.
  int expected = 0;
  for (const auto& c : cases) {
    auto a = ipc->invoke("set_thumbnail_generation_mode", {{"mode", c.mode}});
    if (c.value < 0) {
      EXPECT_FALSE(a.ok) << c.mode;
      EXPECT_EQ(a.error, std::string("unknown thumbnail mode: ") + c.mode);
    } else {
      EXPECT_TRUE(a.ok) << c.mode;
      expected = c.value;
    }
    EXPECT_EQ(stats().at("mode"), expected) << c.mode;
  }
  EXPECT_FALSE(ipc->invoke("set_thumbnail_generation_mode").ok);
}

TEST_F(ThumbControlIpc, PauseResumeAndInterrupt) {
  ok("pause_all_thumbnail_work");
  auto s = stats();
  EXPECT_EQ(s.at("backfillGeneration"), 1);
  EXPECT_EQ(s.at("modeName"), "paused");
  EXPECT_EQ(s.at("chunkSleepMs"), 16);
  EXPECT_EQ(s.at("uiSuppress"), true);

  // Urgent work is refused while paused.
  const auto src = process->home().root / "p.jpg";
  // The photo exists, so the refusal below comes from the pause and not from a missing file.
  write_gradient_jpeg(src, 100, 100);
  auto refused = ipc->wait(ipc->send("get_thumbnail", {{"path", src.string()}, {"size", 200}}), 30s);
  EXPECT_EQ(refused.error, "thumbnail paused for ui");

  // Resuming clears uiSuppress alone; the mode stays paused, yet the same request is now served.
  ok("resume_thumbnail_work");
  s = stats();
  EXPECT_EQ(s.at("uiSuppress"), false);
  EXPECT_EQ(s.at("modeName"), "paused");
  EXPECT_EQ(s.at("chunkSleepMs"), 16);
  auto served = ipc->wait(ipc->send("get_thumbnail", {{"path", src.string()}, {"size", 200}}), 60s);
  EXPECT_TRUE(served.ok) << served.error;

  // Each interrupt adds one to the generation: 1 from the pause, then 2 and 3.
  ok("interrupt_background_thumbnail_work");
  ok("interrupt_background_thumbnail_work");
  s = stats();
  EXPECT_EQ(s.at("backfillGeneration"), 3);
  EXPECT_EQ(s.at("mode"), 2);
  EXPECT_EQ(s.at("backfillPaused"), false);

  // A flag, not a count: one resume undoes two pauses, and the generation stays 3.
  ok("pause_backfill");
  ok("pause_backfill");
  EXPECT_EQ(stats().at("backfillPaused"), true);
  ok("resume_backfill");
  EXPECT_EQ(stats().at("backfillPaused"), false);
  EXPECT_EQ(stats().at("backfillGeneration"), 3);

  // Cancelling a path never requested still succeeds, but leaving out the size is an error.
  ok("cancel_pending_thumbnail", {{"path", "/nowhere.jpg"}, {"size", 200}});
  EXPECT_FALSE(ipc->invoke("cancel_pending_thumbnail", {{"path", "/nowhere.jpg"}}).ok);
}

}  // namespace
}  // namespace lumora::test
