// run_batch_v2 through the real program on folders made in the test: the reply, the progress and
// file events of both paths, the exact trace in the file and as events, the debug and benchmark
// lines, the output checks, the taken destinations, bad arguments and unusual names.
#include <gtest/gtest.h>

#include <regex>

#include "batch/convert_fixtures.hpp"
#include "support/lumora_process.hpp"

namespace lumora::test {
namespace {

using nlohmann::json;

// A wait of zero ends the loop at the first call that has nothing to hand over, so this belongs
// after a run's reply. What it returns is used up: a later call for the same event starts with
// what came since.
std::vector<json> drain(IpcClient& ipc, const std::string& event) {
  std::vector<json> out;
  while (auto e = ipc.next_event(event, std::chrono::milliseconds(0))) out.push_back(*e);
  return out;
}

/// One program with debug and benchmark lines on, listening to every event of a batch.
struct Session {
  // Must stay above ipc: members are initialised in the order they are declared, and the
  // initialiser of ipc connects to this process. Destruction runs the other way, so the client
  // goes before the program.
  std::unique_ptr<LumoraProcess> process =
      LumoraProcess::start({.env = {{"LUMORA_DEBUG", "1"}, {"LUMORA_CONVERT_BENCH", "1"}}});
  std::unique_ptr<IpcClient> ipc = [this] {
    auto client = IpcClient::connect(*process);
    // Listening starts while the session is being built, before a test can send a batch, so the
    // first progress and trace events of a run are not missed.
    for (const char* e : {"progress", "file", "convert_trace", "images_updated"}) client->listen(e);
    return client;
  }();
  ThumbTempDir dir;

  // Loads the stored settings, changes two of them and saves the whole object, so the rest keep
  // their values. The thread count is json and not int because one test stores a number beyond 32
  // bits. A failed ASSERT leaves only this helper; the calling test goes on.
  void settings(const std::string& format, json threads) {
    auto current = ipc->invoke("load_settings");
    ASSERT_TRUE(current.ok) << current.error;
    json s = current.value;
    s["format"] = format;
    s["threads"] = threads;
    auto saved = ipc->invoke("save_settings", {{"settings", s}});
    ASSERT_TRUE(saved.ok) << saved.error;
  }
  // Takes raw arguments so that tests can leave out a key or send a wrong type; the overload below
  // builds the well-formed pair from two paths.
  IpcClient::Answer run(const json& args) { return ipc->wait(ipc->send("run_batch_v2", args), 60s); }
  IpcClient::Answer run(const fs::path& in, const fs::path& out) {
    return run({{"input", in.string()}, {"output", out.string()}});
  }
  fs::path trace_log() const { return process->home().config / "com.user.lumora" / "convert-trace.log"; }
  /// The events of the last run, each list in arrival order.
  std::vector<json> take(const char* event) { return drain(*ipc, event); }
};

// Expects string payloads: get throws on another JSON type, which fails the test, so this suits
// file and convert_trace but not the numbers of progress.
std::vector<std::string> texts(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.get<std::string>());
  return out;
}

/// "完了 (12ms): a.jpg" -> "完了 (Nms): a.jpg".
std::string no_ms(const std::string& text) { return std::regex_replace(text, std::regex("\\(\\d+ms\\)"), "(Nms)"); }

// One thread makes the order of files, events and trace lines exact, so this test can compare
// whole lists where the parallel one has to sort or group.
TEST(ConvertBatchIpc, SequentialRunEventsTraceAndOutputs) {
  Session s;
  s.settings("png", 1);
  const fs::path in = s.dir / "in", out = s.dir / "out";
  ensure_vips_started();
  save(quadrant_image(40, 20), in / "a.jpg");
  set_exif_orientation(in / "a.jpg", 6);
  write_still(in / "b.png", "png");
  write_still(in / "c.gif", "gif");
  write_still(in / "sub" / "deep" / "d.TIFF", "tiff");
  // Neither this .tif nor notes.txt is expected in a count, not even as skipped: the total of 4 is
  // a.jpg, b.png, c.gif and d.TIFF, whose upper-case extension is accepted.
  write_still(in / "skipped.tif", "tiff");
  write_bytes(in / "notes.txt", "x");

  auto answer = s.run(in, out);
  ASSERT_TRUE(answer.ok) << answer.error;
  // Searches the raw reply because the order of the keys matters here; comparing parsed json
  // objects would accept them in another order.
  EXPECT_NE(answer.frame.find("\"ok\":{\"total\":4,\"success\":4,\"failed\":0,\"skipped\":0}"), std::string::npos)
      << answer.frame;

  std::vector<int> progress;
  for (const auto& p : s.take("progress")) progress.push_back(p.get<int>());
  // Each file reports the same percentage at its start and at its end: the first of four gives 1 *
  // 100 / 4 = 25 twice, the last gives 100 twice.
  EXPECT_EQ(progress, (std::vector<int>{25, 25, 50, 50, 75, 75, 100, 100}));
  std::vector<std::string> files;
  for (const auto& f : texts(s.take("file"))) files.push_back(no_ms(f));
  const std::string gif = (in / "c.gif").string();
  // Files directly in the input come before those in subfolders, and an event shows the bare file
  // name, so sub/deep/d.TIFF appears as d.TIFF.
  EXPECT_EQ(files, (std::vector<std::string>{"処理中: a.jpg", "完了 (Nms): a.jpg", "処理中: b.png", "完了 (Nms): b.png",
                                             "処理中: c.gif", "完了 (Nms): c.gif",
                                             "処理中: d.TIFF", "完了 (Nms): d.TIFF"}));

  // Orientation 6 turned the 40 x 20 JPEG upright; folders were made as needed.
  auto a = vips::VImage::new_from_file((out / "a.png").c_str());
  EXPECT_EQ(a.width(), 20);
  EXPECT_EQ(a.height(), 40);
  EXPECT_EQ(container_of(out / "sub" / "deep" / "d.png"), "PNG");
  // The exact listing also shows that the .tif and the text file left no output behind.
  EXPECT_EQ(names_in(out), (std::vector<std::string>{"a.png", "b.png", "c.png", "sub"}));

  const std::string log = file_bytes(s.trace_log());
  const std::vector<std::string> traced = texts(s.take("convert_trace"));
  // A selection and not the full trace: the lines for b.png and d.TIFF are left out, and the loop
  // below lets other lines stand in between.
  const std::vector<std::string> expected_in_order = {
      "run_batch_v2 reached",
      "run_batch_v2 input=" + in.string() + " output=" + out.string() +
          " settings.format=png opt.format=png quality=85 threads=1",
      "convert_trace_log_file=" + s.trace_log().string(),
      "batch_file file=a.jpg settings.format=png opt.format=png target_ext=png dst=" + (out / "a.png").string(),
      "convert_one src=" + (in / "a.jpg").string() + " dst=" + (out / "a.png").string() +
          " opt.format=png target_ext=png src_ext=jpg animated_out_kind=apng route=still_image",
      "batch_file file=c.gif settings.format=png opt.format=png target_ext=png dst=" + (out / "c.png").string(),
      "convert_one src=" + gif + " dst=" + (out / "c.png").string() +
          " opt.format=png target_ext=png src_ext=gif animated_out_kind=apng route=still_image",
      "run_batch_v2 done total=4 success=4 failed=0 skipped=0",
  };
  // One position per list, moved forward with each match, so a line found before its predecessor
  // does not count. The event position stays on the match instead of passing it, which still
  // proves the order because the expected lines all differ.
  std::size_t at_event = 0, at_log = 0;
  for (const auto& line : expected_in_order) {
    SCOPED_TRACE(line);
    auto found = std::find(traced.begin() + static_cast<long>(at_event), traced.end(), line);
    ASSERT_NE(found, traced.end());
    at_event = static_cast<std::size_t>(found - traced.begin());
    // The prefix and the line break tie the match to the end of a log line, so a longer line that
    // merely begins with the same text is not accepted.
    at_log = log.find("[convert] " + line + "\n", at_log);
    ASSERT_NE(at_log, std::string::npos);
  }
  EXPECT_EQ(traced.back(), "run_batch_v2 done total=4 success=4 failed=0 skipped=0");
  const auto updated = s.take("images_updated");
  ASSERT_FALSE(updated.empty());
  // Only the last update is compared, as their number is not fixed here. Its empty list says that
  // converting removed no image.
  EXPECT_EQ(updated.back(), (json{{"removed_paths", json::array()}}));

  const std::string err = s.process->stderr_text();
  EXPECT_NE(err.find("[convert] run_batch_v2 reached\n"), std::string::npos);
  EXPECT_NE(err.find("[convert-orient] src=" + (in / "a.jpg").string() + " orientation=6 applied=true\n"),
            std::string::npos);
  // A source without an orientation tag must still be reported, with <n/a> in place of a number.
  EXPECT_NE(err.find("[convert-orient] src=" + (in / "b.png").string() + " orientation=<n/a> applied=false\n"),
            std::string::npos);
  // Times vary from run to run, so the pattern accepts any digits, but Some(...) requires that
  // each step was measured. On this path encoding and writing share one figure.
  EXPECT_TRUE(std::regex_search(err, std::regex("\\[convert_bench\\] src=" + (in / "b.png").string() +
                                                " dst=\\S+ decode_ms=Some\\(\\d+\\) resize_ms=Some\\(\\d+\\) "
                                                "encode_write_ms=Some\\(\\d+\\) total_ms=Some\\(\\d+\\) out_ext=png "
                                                "q=85 max_w=None max_h=None turbojpeg=false tid=Some\\(0\\)\n")))
      << err;

  // A second run with JPEG targets takes the in-memory path and its second bench line.
  s.settings("jpg", 0);
  ASSERT_TRUE(s.run(in, s.dir / "jpg").ok);
  // The separate encode_ms and write_ms and out_ext=jpg set this line apart from those of the PNG
  // run, so an earlier line cannot satisfy the search.
  EXPECT_TRUE(std::regex_search(s.process->stderr_text(),
                                std::regex("\\[convert_bench\\] src=\\S+b\\.png dst=\\S+ decode_ms=Some\\(\\d+\\) "
                                           "resize_ms=Some\\(\\d+\\) encode_ms=\\d+ write_ms=\\d+ total_ms=\\d+ "
                                           "out_ext=jpg q=85 max_w=None max_h=None turbojpeg=false tid=Some\\(0\\)")));
  EXPECT_EQ(container_of(s.dir / "jpg" / "a.jpg"), "JPEG");
}

// With three workers the files finish in no fixed order, so percentages are compared as a multiset
// and messages are grouped by file name.
TEST(ConvertBatchIpc, ParallelRunWithAnimatedAndHeifSources) {
  Session s;
  s.settings("gif", 3);
  const fs::path in = s.dir / "in", out = s.dir / "out";
  write_apng(in / "anim.apng", 3);
  write_apng(in / "moving.png", 4);
  // This file carries the marks of an animation but holds one frame. It is the one expected
  // failure among six sources, and shows that the other five still get converted.
  write_one_frame_apng(in / "single.apng");
  write_still(in / "photo.jpg", "jpg");
  write_still(in / "pic.webp", "webp");
  write_still(in / "still.heic", "heic");
  auto answer = s.run(in, out);
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.value, (json{{"total", 6}, {"success", 5}, {"failed", 1}, {"skipped", 0}}));

  const auto progress = s.take("progress");
  const auto files = texts(s.take("file"));
  ASSERT_EQ(progress.size(), 12u);
  ASSERT_EQ(files.size(), 12u);
  // Starts and ends each count 1..6: every percentage twice, the final ones rising to 100.
  std::multiset<int> percents;
  for (const auto& p : progress) percents.insert(p.get<int>());
  // The division drops the fraction: of six files the first gives 100 / 6 = 16, the second 200 / 6
  // = 33 and the fifth 500 / 6 = 83.
  EXPECT_EQ(percents, (std::multiset<int>{16, 16, 33, 33, 50, 50, 66, 66, 83, 83, 100, 100}));
  std::map<std::string, std::vector<std::string>> by_name;
  for (const auto& f : files) {
    // Splits at the last separator because a failure text contains ": " itself, as in "NOT_APNG:
    // ffmpeg read"; the file name follows the final one.
    const auto sep = f.rfind(": ");
    by_name[f.substr(sep + 2)].push_back(no_ms(f.substr(0, sep)));
  }
  EXPECT_EQ(by_name["anim.apng"], (std::vector<std::string>{"処理中", "完了 (Nms)"}));
  EXPECT_EQ(by_name["moving.png"], (std::vector<std::string>{"処理中", "完了 (Nms)"}));
  EXPECT_EQ(by_name["still.heic"], (std::vector<std::string>{"処理中", "完了 (Nms)"}));
  EXPECT_EQ(by_name["single.apng"][1],
            "失敗: NOT_APNG: ffmpeg read only 1 frame(s) with -f apng (" + (in / "single.apng").string() + ") (Nms)");
  // Still photos become still GIFs.
  EXPECT_EQ(by_name["photo.jpg"], (std::vector<std::string>{"処理中", "完了 (Nms)"}));
  EXPECT_EQ(by_name["pic.webp"], (std::vector<std::string>{"処理中", "完了 (Nms)"}));
  const std::vector<std::string> written{"anim.gif", "moving.gif", "photo.gif", "pic.gif", "still.gif"};
  // There is no single.gif: a failed conversion must leave no file under its target name.
  EXPECT_EQ(names_in(out), written);
  for (const auto& name : written) EXPECT_EQ(container_of(out / name), "GIF") << name;
}

TEST(ConvertBatchIpc, OutputChecksRefuseBeforeWritingAnything) {
  Session s;
  s.settings("jpg", 1);
  const fs::path in = s.dir / "in";
  write_still(in / "a.png", "png");
  // The link gives the input folder a second path, so comparing the two path texts alone would not
  // notice that the output is the input.
  fs::create_directory_symlink(in, s.dir / "link");
  const std::string same = "出力フォルダが入力フォルダと同じです: ";
  const std::string relative = "出力フォルダは絶対パスで指定してください: ";
  // The first four outputs are spellings of the input folder, one of them through "sub", which
  // does not exist. The message must quote the output as it was given, so "//" and the link's path
  // stay in it. An empty output counts as relative, and a file and a missing folder as input share
  // one message.
  struct Case {
    std::string input, output, want;
  } cases[] = {
      {in.string(), in.string(), same + in.string()},
      {in.string(), in.string() + "//", same + in.string() + "//"},
      {in.string(), (s.dir / "link").string(), same + (s.dir / "link").string()},
      {in.string(), (in / "." / "sub" / "..").string(), same + (in / "." / "sub" / "..").string()},
      {in.string(), "", relative},
      {in.string(), "out", relative + "out"},
      {(in / "a.png").string(), (s.dir / "o1").string(), "入力がフォルダではありません: " + (in / "a.png").string()},
      {(s.dir / "none").string(), (s.dir / "o2").string(), "入力がフォルダではありません: " + (s.dir / "none").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    auto answer = s.run({{"input", c.input}, {"output", c.output}});
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.error, c.want);
    // Taking the events empties the list, so each case sees only its own trace, whose last line
    // must repeat the error of the reply.
    const auto traced = texts(s.take("convert_trace"));
    ASSERT_FALSE(traced.empty());
    EXPECT_EQ(traced.back(), "run_batch_v2 error=" + c.want);
    EXPECT_TRUE(s.take("file").empty());
  }
  EXPECT_EQ(names_in(in), std::vector<std::string>{"a.png"});
  // Neither o1 nor o2 may exist: a refused input must not leave an output folder behind.
  EXPECT_EQ(names_in(s.dir.path), (std::vector<std::string>{"in", "link"}));
}

TEST(ConvertBatchIpc, TakenDestinationsFailAndSourcesAreNeverWritten) {
  Session s;
  s.settings("jpg", 2);
  // The input lies inside the output, and its own folder "in" maps onto the input itself.
  const fs::path out = s.dir / "lib", in = out / "in";
  write_still(in / "x.jpg", "jpg");
  // Maps to lib/x.jpg, just like x.jpg above. The expected loser is this file even with two
  // threads, so the winner must not depend on which worker is faster.
  write_still(in / "x.png", "png");
  write_still(in / "y.jpg", "jpg");
  write_still(in / "in" / "y.jpg", "jpg");  // -> lib/in/y.jpg, the source in/y.jpg
  write_still(in / "in" / "z.png", "png");  // -> lib/in/z.jpg, where a later batch would take it for a source
  // Read before the run, so that the later comparison proves the source was left byte for byte as
  // it was.
  const std::string kept = file_bytes(in / "y.jpg");
  auto answer = s.run(in, out);
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.value, (json{{"total", 5}, {"success", 2}, {"failed", 3}, {"skipped", 0}}));
  std::set<std::string> failures;
  for (const auto& f : texts(s.take("file")))
    if (f.starts_with("失敗")) failures.insert(no_ms(f));
  // Events carry bare names, so the path in the message tells which y.jpg failed: in/in/y.jpg,
  // whose target is the source in/y.jpg. A target that is already a source counts as taken;
  // in/z.jpg does not exist yet and is refused for lying inside the input.
  EXPECT_EQ(failures, (std::set<std::string>{
                          "失敗: 出力先が重複しています: " + (out / "x.jpg").string() + " (Nms): x.png",
                          "失敗: 出力先が重複しています: " + (in / "y.jpg").string() + " (Nms): y.jpg",
                          "失敗: 出力先が入力フォルダの中です: " + (in / "z.jpg").string() + " (Nms): z.png"}));
  EXPECT_EQ(file_bytes(in / "y.jpg"), kept);
  EXPECT_EQ(container_of(out / "y.jpg"), "JPEG");
  EXPECT_EQ(names_in(out), (std::vector<std::string>{"in", "x.jpg", "y.jpg"}));
  EXPECT_EQ(names_in(in), (std::vector<std::string>{"in", "x.jpg", "x.png", "y.jpg"}));
}

TEST(ConvertBatchIpc, BadArgumentsAndUnusualNames) {
  Session s;
  s.settings("jpg", 1);
  // Covers a missing key and a wrong type for both arguments. With both keys missing the error
  // names input, the one checked first.
  const struct {
    json args;
    std::string want;
  } bad[] = {
      {json::object(), "invalid args `input` for command `run_batch_v2`: command run_batch_v2 missing required key input"},
      {{{"input", "/x"}}, "invalid args `output` for command `run_batch_v2`: command run_batch_v2 missing required key output"},
      {{{"input", 5}, {"output", "/x"}}, "invalid args `input` for command `run_batch_v2`: invalid type: integer `5`, expected a string"},
      {{{"input", "/x"}, {"output", nullptr}}, "invalid args `output` for command `run_batch_v2`: invalid type: null, expected a string"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.args.dump());
    auto answer = s.run(c.args);
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.error, c.want);
  }
  // Bad arguments are refused before the batch begins, so there is no trace event and no log file.
  // This has to stand before the first accepted call of the session, which would create the log.
  EXPECT_TRUE(s.take("convert_trace").empty());
  EXPECT_FALSE(fs::exists(s.trace_log()));

  // An oversized thread count is the pool's error, never a wrapped small count; nothing is traced after it.
  s.settings("jpg", json(std::uint64_t{4294967298}));
  const fs::path in = s.dir / "写真 in";
  write_still(in / "写真.png", "png");
  // These two bytes are not valid UTF-8, while the content is a proper PNG, so the name is the
  // only unusual thing about the file.
  write_bytes(in / "\xff\xfe.png", file_bytes(in / "写真.png"));
  auto refused = s.run(in, s.dir / "o");
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "thread pool build failed: 4294967298 threads requested, at most 65535");
  // Unlike the refused output folders, this error leaves no closing error line in the trace.
  EXPECT_FALSE(texts(s.take("convert_trace")).back().starts_with("run_batch_v2 error="));
  EXPECT_FALSE(fs::exists(s.dir / "o"));

  s.settings("jpg", 2);
  auto answer = s.run(in, s.dir / "出力");
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.value["success"], 2);
  EXPECT_EQ(container_of(s.dir / "出力" / "写真.jpg"), "JPEG");
  EXPECT_EQ(container_of(s.dir / "出力" / "\xff\xfe.jpg"), "JPEG");
  std::set<std::string> done;
  for (const auto& f : texts(s.take("file")))
    if (f.starts_with("完了")) done.insert(f.substr(f.rfind(": ") + 2));
  // The output file keeps the raw bytes of its name, but an event is JSON text and needs valid
  // UTF-8, so each bad byte arrives as U+FFFD, written here as EF BF BD.
  EXPECT_EQ(done, (std::set<std::string>{"写真.png", "\xEF\xBF\xBD\xEF\xBF\xBD.png"}));

  // An empty folder: zero counts, no file events, the image list still told.
  fs::create_directory(s.dir / "empty");
  // Throws away what the earlier runs left in these two lists, so the checks below see the empty
  // run alone; the file events were already taken above.
  s.take("progress");
  s.take("images_updated");
  auto empty = s.run(s.dir / "empty", s.dir / "empty-out");
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(empty.value, (json{{"total", 0}, {"success", 0}, {"failed", 0}, {"skipped", 0}}));
  EXPECT_TRUE(s.take("progress").empty());
  EXPECT_TRUE(s.take("file").empty());
  const auto updated = s.take("images_updated");
  ASSERT_FALSE(updated.empty());
  EXPECT_EQ(updated.back(), (json{{"removed_paths", json::array()}}));
}

}  // namespace
}  // namespace lumora::test
