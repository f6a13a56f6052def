// The background backfill of the real program over a small generated library: classification,
// newest-first generation with its progress events, the failure marker of a damaged photo, the
// next run's skips, and a run held by the backfill pause, interrupted, resumed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "support/lumora_process.hpp"
#include "support/time_scale.hpp"
#include "thumbs/pipeline.hpp"
#include "thumbs/request_fixtures.hpp"

namespace lumora::test {
namespace {

using namespace request_fixtures;

using ::testing::ElementsAre;
using nlohmann::json;

json progress(int done, int total, const char* phase) { return {{"done", done}, {"phase", phase}, {"total", total}}; }

struct ProgramThread {
  std::string tid, name;
  int nice = 0;
};

/// The program's threads with their names and nice values, from /proc.
std::vector<ProgramThread> program_threads(pid_t pid) {
  std::vector<ProgramThread> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::ifstream in(task.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;  // the thread has just ended
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    // After the name: state, then fields 4 to 18, then the nice value (field 19).
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    for (int i = 3; i < 19 && rest >> field;) ++i;
    ProgramThread t{task.path().filename().string(), line.substr(open + 1, close - open - 1), 0};
    if (rest >> t.nice) out.push_back(t);
  }
  return out;
}

class BackfillIpc : public ::testing::Test {
 protected:
  // A fresh program and library for each test: a run's thumbnails count as cached for any size.
  void SetUp() override {
    home = std::make_shared<TempHome>();
    const auto pictures = home->home / "Pictures";
    // g0 is the oldest, g5 the newest.
    for (int i = 0; i < 6; ++i) {
      const auto p = pictures / ("g" + std::to_string(i) + ".jpg");
      write_gradient_jpeg(p, 320 + i * 10, 240, i);
      fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(100 - i));
    }
    write_gradient_jpeg(pictures / "pre.jpg", 200, 200);
    write_damaged_jpeg(pictures / "damaged.jpg");
    write_bytes(pictures / "anim.GIF", std::string(4000, 'g'));
    write_bytes(pictures / "clip.mp4", std::string(4000, 'v'));
    // One worker, so the progress events come in a fixed order.
    write_bytes(home->config / "com.user.lumora" / "settings.json",
                R"({"quality":85,"format":"auto","threads":4,"scan_folders":[],"thumbnail_backfill_threads":"1"})");
    process = LumoraProcess::start({.env = {{"LUMORA_DEBUG", "1"}}, .home = home}).release();
    ipc = IpcClient::connect(*process).release();
    for (const char* e : {"thumb_backfill_classify", "thumb_backfill_progress", "thumb_backfill_classify_done",
                          "thumbnails_ready"})
      ASSERT_TRUE(ipc->listen(e));
    auto scan = ipc->wait(ipc->send("scan_all_images"), 60s);
    ASSERT_TRUE(scan.ok) << scan.error;
  }
  void TearDown() override {
    delete ipc;
    delete process;
    ipc = nullptr;
    process = nullptr;
    home.reset();
  }
  static json next(const char* event) {
    auto e = ipc->next_event(event, 60s);
    EXPECT_TRUE(e.has_value()) << event;
    return e.value_or(json("missing"));
  }
  static json stats() { return ipc->invoke("get_thumbnail_pipeline_stats").value; }
  /// Polls the statistics until no run is live (bounded, against a hang).
  static bool wait_not_live() {
    return test::poll_until(20s, 10ms, [] { return stats().at("backfillLive") == false; });
  }
  static std::string pic(const char* name) { return (home->home / "Pictures" / name).string(); }

  static inline std::shared_ptr<TempHome> home;
  static inline LumoraProcess* process = nullptr;
  static inline IpcClient* ipc = nullptr;
};

TEST_F(BackfillIpc, RunMakesTheMissingThumbnailsNewestFirst) {
  auto pre = ipc->wait(ipc->send("get_thumbnail_binary", {{"path", pic("pre.jpg")}, {"size", 200}}), 60s);
  ASSERT_TRUE(pre.ok) << pre.error;

  auto started = ipc->wait(ipc->send("generate_all_thumbnails", {{"caller", "test-run"}}), 30s);
  ASSERT_TRUE(started.ok) << started.error;
  const auto ordered = ipc->next_ordered_event("thumb_backfill_classify", 60s);
  ASSERT_TRUE(ordered.has_value());
  // The record's keys travel in its declared order, not sorted.
  std::vector<std::string> keys;
  for (const auto& item : ordered->items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"total", "skipVideo", "skipUrgent", "skipFormat", "skipCache",
                                            "skipFailMarker", "toGenerate", "thumbPx", "cacheVersion", "thumbsDir",
                                            "caller", "reason", "sampleMissPath", "sampleMissCachePath",
                                            "sampleMissCacheExists", "sampleMissCacheBytes"}));
  json classify = json::parse(ordered->dump());
  EXPECT_EQ(classify.at("total"), 10);
  EXPECT_EQ(classify.at("skipVideo"), 1);
  EXPECT_EQ(classify.at("skipUrgent"), 0);
  EXPECT_EQ(classify.at("skipFormat"), 1);
  EXPECT_EQ(classify.at("skipCache"), 1);  // its 200-pixel thumbnail serves a 180-pixel run
  EXPECT_EQ(classify.at("skipFailMarker"), 0);
  EXPECT_EQ(classify.at("toGenerate"), 7);
  EXPECT_EQ(classify.at("thumbPx"), 180);
  EXPECT_EQ(classify.at("cacheVersion"), 4);
  EXPECT_EQ(classify.at("caller"), "test-run");
  EXPECT_EQ(classify.at("reason"), "needs_generation");
  EXPECT_EQ(classify.at("thumbsDir"), (home->data / "com.user.lumora" / "thumbs").string());
  EXPECT_TRUE(classify.contains("sampleMissPath"));
  EXPECT_EQ(classify.at("sampleMissCacheExists"), false);
  EXPECT_EQ(classify.at("sampleMissCacheBytes"), 0);

  std::vector<json> seen;
  for (int i = 0; i < 8; ++i) seen.push_back(next("thumb_backfill_progress"));
  EXPECT_THAT(seen, ElementsAre(progress(0, 0, "preparing"), progress(0, 7, "generating"),
                                progress(1, 7, "generating"), progress(2, 7, "generating"),
                                progress(3, 7, "generating"), progress(4, 7, "generating"),
                                progress(5, 7, "generating"), progress(6, 7, "complete")));
  EXPECT_EQ(next("thumb_backfill_classify_done"), json({{"aborted", false},
                                                        {"caller", "test-run"},
                                                        {"classifiedMissing", 7},
                                                        {"generated", 6},
                                                        {"skippedAtProcess", 1}}));
  EXPECT_TRUE(next("thumbnails_ready").is_null());

  // Newest first: g5 .. g0 (the damaged file and pre.jpg were written last and come first).
  const auto log = process->stderr_text();
  std::vector<std::string> order;
  const std::regex line(R"(\[Background\] Generating: (g\d)\.jpg)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
    order.push_back((*it)[1]);
  EXPECT_THAT(order, ElementsAre("g5", "g4", "g3", "g2", "g1", "g0"));

  auto marker_fresh = ipc->invoke("paths_needing_urgent_thumbnail_warm", {{"paths", {pic("damaged.jpg")}}, {"size", 180}});
  EXPECT_EQ(marker_fresh.value, json::array());

  // The next run finds everything cached or failed. A run clears its live mark as its very last
  // act, after its final events; a resume that arrives before that only lifts the pause.
  ASSERT_TRUE(wait_not_live());
  ASSERT_TRUE(ipc->wait(ipc->send("resume_timeline_backfill", {{"size", 180}}), 30s).ok);
  classify = next("thumb_backfill_classify");
  EXPECT_EQ(classify.at("skipCache"), 7);
  EXPECT_EQ(classify.at("skipFailMarker"), 1);
  EXPECT_EQ(classify.at("toGenerate"), 0);
  EXPECT_EQ(classify.at("caller"), "unknown");
  EXPECT_EQ(classify.at("reason"), "all_cached_or_skipped");
  EXPECT_FALSE(classify.contains("sampleMissPath"));
  EXPECT_EQ(next("thumb_backfill_progress"), progress(0, 0, "complete"));
  EXPECT_TRUE(next("thumbnails_ready").is_null());
  EXPECT_FALSE(ipc->next_event("thumb_backfill_classify_done", 1ms));
  EXPECT_TRUE(wait_not_live());
}

TEST_F(BackfillIpc, PausedRunIsInterruptedThenAResumedRunCompletes) {
  ASSERT_TRUE(ipc->invoke("pause_backfill").ok);
  ASSERT_TRUE(ipc->wait(ipc->send("generate_all_thumbnails", {{"size", 300}, {"caller", "  held "}}), 30s).ok);
  auto classify = next("thumb_backfill_classify");
  EXPECT_EQ(classify.at("toGenerate"), 8);
  EXPECT_EQ(classify.at("caller"), "  held ");
  EXPECT_EQ(next("thumb_backfill_progress"), progress(0, 0, "preparing"));
  EXPECT_EQ(next("thumb_backfill_progress"), progress(0, 8, "generating"));
  EXPECT_EQ(stats().at("backfillLive"), true);

  ASSERT_TRUE(ipc->invoke("interrupt_background_thumbnail_work").ok);
  EXPECT_EQ(next("thumb_backfill_classify_done"), json({{"aborted", false},
                                                        {"caller", "  held "},
                                                        {"classifiedMissing", 8},
                                                        {"generated", 0},
                                                        {"skippedAtProcess", 0}}));
  ASSERT_TRUE(wait_not_live());
  // Events travel on the same socket before the answer that saw the run gone.
  EXPECT_FALSE(ipc->next_event("thumb_backfill_progress", 1ms));
  EXPECT_FALSE(ipc->next_event("thumbnails_ready", 1ms));
  EXPECT_EQ(stats().at("backfillPaused"), true);

  // No run is live: this starts one, and the pause still holds it.
  ASSERT_TRUE(ipc->wait(ipc->send("resume_timeline_backfill", {{"size", 320}}), 30s).ok);
  classify = next("thumb_backfill_classify");
  EXPECT_EQ(classify.at("thumbPx"), 320);
  EXPECT_EQ(next("thumb_backfill_progress"), progress(0, 0, "preparing"));
  EXPECT_EQ(next("thumb_backfill_progress"), progress(0, 8, "generating"));
  EXPECT_EQ(stats().at("backfillPaused"), true);
  // A run is live: this only lifts the pause.
  ASSERT_TRUE(ipc->wait(ipc->send("resume_timeline_backfill", {{"size", 64}}), 30s).ok);
  auto done = next("thumb_backfill_classify_done");
  EXPECT_EQ(done.at("generated"), 7);
  EXPECT_EQ(done.at("skippedAtProcess"), 1);
  std::vector<json> rest;
  for (;;) {
    auto e = next("thumb_backfill_progress");
    rest.push_back(e);
    if (e == "missing" || e.at("phase") == "complete") break;
  }
  EXPECT_EQ(rest.back(), progress(7, 8, "complete"));
  EXPECT_TRUE(next("thumbnails_ready").is_null());
  EXPECT_FALSE(ipc->next_event("thumb_backfill_classify", 1ms));
}

TEST_F(BackfillIpc, RunWorksOnThreadsOfItsOwnAtALowerPriority) {
  // A PNG goes through libvips, whose worker threads outlive the run: they must not start lowered.
  start_vips_for_tests();
  auto xy = vips::VImage::xyz(640, 480);
  ((xy.extract_band(0) * xy.extract_band(1)) % 251).cast(VIPS_FORMAT_UCHAR).pngsave(pic("noise.png").c_str());
  ASSERT_TRUE(ipc->wait(ipc->send("scan_all_images"), 60s).ok);

  // The pause holds the run after its pool is made, before its first chunk.
  ASSERT_TRUE(ipc->invoke("pause_backfill").ok);
  ASSERT_TRUE(ipc->wait(ipc->send("generate_all_thumbnails", {{"caller", "nice"}}), 30s).ok);
  EXPECT_EQ(next("thumb_backfill_classify").at("toGenerate"), 9);
  EXPECT_EQ(next("thumb_backfill_progress"), progress(0, 0, "preparing"));
  EXPECT_EQ(next("thumb_backfill_progress"), progress(0, 9, "generating"));

  const auto during = program_threads(process->pid());
  const auto main_thread = std::find_if(during.begin(), during.end(),
                                        [&](const auto& t) { return t.tid == std::to_string(process->pid()); });
  ASSERT_NE(main_thread, during.end());
  const int base = main_thread->nice;
  std::vector<int> pool_nices;
  std::size_t urgent = 0;
  for (const auto& t : during) {
    if (t.name.starts_with("lumora-bf-")) {
      pool_nices.push_back(t.nice);
      continue;
    }
    if (t.name.starts_with("lumora-urgent")) ++urgent;
    EXPECT_EQ(t.nice, base) << t.name;
  }
  EXPECT_EQ(pool_nices, std::vector<int>{std::min(base + backfill_nice_increment, 19)}) << "one thread, as set";
  EXPECT_GT(urgent, 0u);

  ASSERT_TRUE(ipc->invoke("resume_backfill").ok);
  EXPECT_EQ(next("thumb_backfill_classify_done").at("generated"), 8);
  json last;
  do last = next("thumb_backfill_progress");
  while (last != "missing" && last.at("phase") != "complete");
  EXPECT_EQ(last, progress(8, 9, "complete"));
  // The PNG was made (through libvips): it needs no urgent thumbnail any more.
  EXPECT_EQ(ipc->invoke("paths_needing_urgent_thumbnail_warm", {{"paths", {pic("noise.png")}}, {"size", 180}}).value,
            json::array());
  ASSERT_TRUE(wait_not_live());
  // The pool ended with the run, and no thread that stays was lowered.
  for (const auto& t : program_threads(process->pid())) {
    EXPECT_FALSE(t.name.starts_with("lumora-bf")) << t.name;
    EXPECT_EQ(t.nice, base) << t.name;
  }
}

TEST_F(BackfillIpc, AJpegTheFastDecoderGivesBackGoesToLibvipsAtTheStartPriority) {
  // Entropy data its own decoder calls damaged, which libvips still reads: the file goes the
  // general way, and libvips's worker threads, which outlive the run, must not start lowered.
  start_vips_for_tests();
  auto xy = vips::VImage::xyz(640, 480);
  const auto picture = ((xy.extract_band(0) * xy.extract_band(1)) % 251).cast(VIPS_FORMAT_UCHAR);
  void* buffer = nullptr;
  std::size_t length = 0;
  picture.write_to_buffer(".jpg", &buffer, &length);
  std::string bytes(static_cast<const char*>(buffer), length);
  g_free(buffer);
  for (std::size_t i = bytes.size() / 3; i < bytes.size() / 3 + 4000 && i + 1 < bytes.size(); i += 2) {
    bytes[i] = '\xFF';
    bytes[i + 1] = '\xD9';
  }
  write_bytes(pic("scrambled.jpg"), bytes);
  ASSERT_TRUE(ipc->wait(ipc->send("scan_all_images"), 60s).ok);
  const auto before = program_threads(process->pid());
  const auto main_thread = std::find_if(before.begin(), before.end(),
                                        [&](const auto& t) { return t.tid == std::to_string(process->pid()); });
  ASSERT_NE(main_thread, before.end());
  const int base = main_thread->nice;

  ASSERT_TRUE(ipc->wait(ipc->send("generate_all_thumbnails", {{"caller", "scrambled"}}), 30s).ok);
  json last;
  do last = next("thumb_backfill_progress");
  while (last != "missing" && last.at("phase") != "complete");
  ASSERT_TRUE(wait_not_live());
  EXPECT_EQ(ipc->invoke("paths_needing_urgent_thumbnail_warm", {{"paths", {pic("scrambled.jpg")}}, {"size", 180}}).value,
            json::array());
  const auto after = program_threads(process->pid());
  EXPECT_GT(after.size(), before.size()) << "libvips started its workers";
  for (const auto& t : after) EXPECT_EQ(t.nice, base) << t.name;
}

TEST(BackfillSizing, ThreadsAndChunks) {
  const struct {
    const char* setting;
    unsigned cpus, threads;
    std::size_t chunk;
  } cases[] = {{"1", 8, 1, 256}, {"2", 8, 2, 256}, {"4", 8, 4, 256}, {"8", 8, 8, 512}, {"3", 8, 7, 448},
               {"16", 8, 7, 448}, {" 4", 8, 7, 448}, {"auto", 1, 1, 256}, {"auto", 0, 1, 256},
               {"auto", 5, 4, 256}, {"auto", 17, 16, 1024}, {"auto", 64, 63, 1024}};
  for (const auto& c : cases) {
    EXPECT_EQ(backfill_thread_count(c.setting, c.cpus), c.threads) << c.setting << " " << c.cpus;
    EXPECT_EQ(backfill_chunk_size(backfill_thread_count(c.setting, c.cpus)), c.chunk) << c.setting << " " << c.cpus;
  }
  EXPECT_EQ(backfill_chunk_size(0xFFFFFFFFu), 1024u);
}

}  // namespace
}  // namespace lumora::test
