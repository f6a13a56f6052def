// What the batch never does to a user's files: a file, folder or link that stands at a
// destination stays as it was (the source is skipped and counted), also when it appears while the
// file converts; and an output folder inside the input is refused before anything is written.
#include <gtest/gtest.h>

#include <regex>

#include "batch/convert_fixtures.hpp"
#include "support/lumora_process.hpp"

namespace lumora::test {
namespace {

using nlohmann::json;

/// The camera files beside the metadata tests (this file's folder is tests/batch).
const fs::path kCorpus = fs::path(__FILE__).parent_path().parent_path() / "metadata" / "makernotes";

/// One program listening to the events of its batches.
struct GuardSession {
  std::unique_ptr<LumoraProcess> process = LumoraProcess::start({});
  std::unique_ptr<IpcClient> ipc = [this] {
    auto client = IpcClient::connect(*process);
    for (const char* e : {"file", "convert_trace"}) client->listen(e);
    return client;
  }();
  ThumbTempDir dir;

  void settings(const std::string& format, int threads) {
    auto current = ipc->invoke("load_settings");
    ASSERT_TRUE(current.ok) << current.error;
    json s = current.value;
    s["format"] = format;
    s["threads"] = threads;
    ASSERT_TRUE(ipc->invoke("save_settings", {{"settings", s}}).ok);
  }
  IpcClient::Answer run(const fs::path& in, const fs::path& out) {
    return ipc->wait(ipc->send("run_batch_v2", {{"input", in.string()}, {"output", out.string()}}), 60s);
  }
  std::vector<std::string> take(const char* event) {
    std::vector<std::string> out;
    while (auto e = ipc->next_event(event, std::chrono::milliseconds(0))) out.push_back(e->get<std::string>());
    return out;
  }
};

/// A photo of another camera, copied from the corpus: what a user already keeps in the output.
void put_unrelated_photo(const fs::path& at) {
  fs::create_directories(at.parent_path());
  fs::copy_file(kCorpus / "Canon.jpg", at);
}

TEST(ConvertGuard, WhatStandsAtADestinationStaysAndItsSourceIsSkipped) {
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    GuardSession s;
    s.settings("jpg", threads);
    const fs::path in = s.dir / "in", out = s.dir / "out";
    for (const char* name : {"a.png", "b.png", "c.png", "d.png", "sub/e.png"}) write_still(in / name, "png");
    put_unrelated_photo(out / "a.jpg");
    put_unrelated_photo(s.dir / "elsewhere.jpg");
    fs::create_symlink(s.dir / "elsewhere.jpg", out / "b.jpg");  // a link: neither it nor its file changes
    fs::create_directories(out / "c.jpg");                        // a folder under the name
    fs::create_directories(out / "sub");
    fs::create_symlink(s.dir / "missing.jpg", out / "sub" / "e.jpg");  // a dangling link
    const std::string photo = file_bytes(kCorpus / "Canon.jpg");

    auto answer = s.run(in, out);
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.value, (json{{"total", 5}, {"success", 1}, {"failed", 0}, {"skipped", 4}}));

    EXPECT_TRUE(file_bytes(out / "a.jpg") == photo);
    EXPECT_EQ(fs::read_symlink(out / "b.jpg"), s.dir / "elsewhere.jpg");
    EXPECT_TRUE(file_bytes(s.dir / "elsewhere.jpg") == photo);
    EXPECT_TRUE(fs::is_directory(out / "c.jpg"));
    EXPECT_TRUE(fs::is_empty(out / "c.jpg"));
    EXPECT_EQ(fs::read_symlink(out / "sub" / "e.jpg"), s.dir / "missing.jpg");
    EXPECT_FALSE(fs::exists(s.dir / "missing.jpg"));
    EXPECT_EQ(container_of(out / "d.jpg"), "JPEG");
    // No staged file is left beside the kept ones.
    EXPECT_EQ(names_in(out), (std::vector<std::string>{"a.jpg", "b.jpg", "c.jpg", "d.jpg", "sub"}));
    EXPECT_EQ(names_in(out / "sub"), std::vector<std::string>{"e.jpg"});

    std::set<std::string> skipped;
    for (const auto& f : s.take("file"))
      if (f.starts_with("スキップ")) skipped.insert(f);
    const auto line = [&](const fs::path& dst, const char* name) {
      return "スキップ: 既にあるファイルは置き換えません: " + dst.string() + ": " + name;
    };
    EXPECT_EQ(skipped, (std::set<std::string>{line(out / "a.jpg", "a.png"), line(out / "b.jpg", "b.png"),
                                              line(out / "c.jpg", "c.png"), line(out / "sub" / "e.jpg", "e.png")}));
    const auto traced = s.take("convert_trace");
    EXPECT_NE(std::find(traced.begin(), traced.end(),
                        "batch_file_skipped file=a.png dst=" + (out / "a.jpg").string() + " reason=exists"),
              traced.end());
    EXPECT_EQ(traced.back(), "run_batch_v2 done total=5 success=1 failed=0 skipped=4");

    // A later batch into the same folder replaces nothing either, not even what the first one wrote.
    const std::string first = file_bytes(out / "d.jpg");
    auto again = s.run(in, out);
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(again.value, (json{{"total", 5}, {"success", 0}, {"failed", 0}, {"skipped", 5}}));
    EXPECT_TRUE(file_bytes(out / "d.jpg") == first);
    EXPECT_TRUE(file_bytes(out / "a.jpg") == photo);
  }
}

/// A file appears at the destination after the batch looked: each route's last step keeps it.
TEST(ConvertGuard, AFileThatAppearsBeforeTheOutputIsPutInPlaceStays) {
  ConvertEnv env;
  write_still(env / "src" / "still.png", "png");
  write_still(env / "src" / "still.jpg", "jpg");
  write_still(env / "src" / "still.heic", "heic");
  write_apng(env / "src" / "anim.apng", 3);
  const struct {
    const char* source;
    const char* format;
    const char* destination;
  } routes[] = {
      {"still.png", "jpg", "a.jpg"},    // the in-memory JPEG
      {"still.jpg", "png", "b.png"},    // the saver by extension
      {"still.heic", "jpg", "c.jpg"},   // the HEIC route
      {"anim.apng", "gif", "d.gif"},    // the animated route
  };
  for (const auto& r : routes) {
    SCOPED_TRACE(r.source);
    const fs::path dst = env / "out" / r.destination;
    put_unrelated_photo(dst);
    auto result = convert_one(env.app, env / "src" / r.source, dst, ConvertOptions{r.format, {}, {}, 85});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kept_existing_text(dst));
    EXPECT_TRUE(file_bytes(dst) == file_bytes(kCorpus / "Canon.jpg"));
  }
  EXPECT_EQ(names_in(env / "out"), (std::vector<std::string>{"a.jpg", "b.png", "c.jpg", "d.gif"}));

  // The staged file itself: committed where the name is free, removed where it was taken meanwhile.
  auto free = StagedOutput::create(env / "out" / "free.jpg");
  ASSERT_TRUE(free);
  write_bytes(free->path(), "new");
  ASSERT_TRUE(free->commit());
  EXPECT_EQ(file_bytes(env / "out" / "free.jpg"), "new");
  auto late = StagedOutput::create(env / "out" / "late.jpg");
  ASSERT_TRUE(late);
  write_bytes(late->path(), "new");
  write_bytes(env / "out" / "late.jpg", "theirs");
  EXPECT_EQ(late->commit().error(), kept_existing_text(env / "out" / "late.jpg"));
  EXPECT_EQ(file_bytes(env / "out" / "late.jpg"), "theirs");
  EXPECT_FALSE(fs::exists(late->path()));
}

TEST(ConvertGuard, AnOutputInsideTheInputIsRefusedBeforeAnythingRuns) {
  GuardSession s;
  s.settings("jpg", 1);
  const fs::path in = s.dir / "in";
  write_still(in / "a.png", "png");
  fs::create_directories(in / "sub");
  fs::create_directories(s.dir / "elsewhere");
  fs::create_directory_symlink(in / "sub", s.dir / "alias");    // leads into the input
  fs::create_directory_symlink(in, s.dir / "in-link");          // the input under another name
  fs::create_directory_symlink(s.dir / "elsewhere", in / "away");  // leads out of it: the walk stays out
  const std::string inside = "出力フォルダが入力フォルダの中にあります: ";
  const std::vector<std::pair<fs::path, fs::path>> refused = {
      {in, in / "out"},
      {in, in / "sub" / "deeper" / "out"},
      {in, in.string() + "/out/"},
      {in, in / "sub" / ".." / "out"},
      {in, s.dir / "alias" / "out"},
      {s.dir / "in-link", in / "out"},
      {in.string() + "/", s.dir / "in-link" / "sub"},
  };
  for (const auto& [input, output] : refused) {
    SCOPED_TRACE(output);
    auto answer = s.run(input, output);
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.error, inside + output.string());
    EXPECT_EQ(s.take("convert_trace").back(), "run_batch_v2 error=" + inside + output.string());
    EXPECT_TRUE(s.take("file").empty());
  }
  EXPECT_EQ(names_in(in), (std::vector<std::string>{"a.png", "away", "sub"}));
  EXPECT_TRUE(fs::is_empty(in / "sub"));

  // Beside the input, or inside it only through a link that leads out (never walked): accepted.
  for (const fs::path& output : {s.dir / "in-out", in / "away" / "out"}) {
    SCOPED_TRACE(output);
    auto answer = s.run(in, output);
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.value, (json{{"total", 1}, {"success", 1}, {"failed", 0}, {"skipped", 0}}));
    EXPECT_EQ(container_of(output / "a.jpg"), "JPEG");
  }
  EXPECT_EQ(names_in(s.dir / "elsewhere"), std::vector<std::string>{"out"});
}

}  // namespace
}  // namespace lumora::test
