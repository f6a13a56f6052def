// execute_bulk_rename through the real program: what it renames and counts, what it never
// touches (conflict rows, forged and hostile rows, targets that appeared after the preview), its
// debug lines, and the thumbnails, image list and favourites that follow a rename.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "library/library_fixtures.hpp"
#include "support/lumora_process.hpp"
#include "support/test_files.hpp"
#include "thumbs/thumbs.hpp"

namespace lumora::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

json row(const fs::path& original, const std::string& new_name, bool conflict = false) {
  return {{"original", original.string()}, {"newName", new_name}, {"conflict", conflict}};
}

/// Each file's bytes, by name, of a folder (not recursive).
std::map<std::string, std::string> contents(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.is_directory()) {
      out[e.path().filename()] = "<folder>";
      continue;
    }
    std::ifstream in(e.path(), std::ios::binary);
    out[e.path().filename()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

/// One program (with debug lines on) shared by the file's tests; its library scans `root`.
class RenameExecute : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home = new std::shared_ptr<TempHome>(std::make_shared<TempHome>());
    root = new fs::path(fs::canonical((*home)->root) / "library");
    fs::create_directories(*root);
    process = LumoraProcess::start(
                  {.env = {{"TZ", "Asia/Tokyo"}, {"LUMORA_DEBUG", "1"}, {"LUMORA_EXTRA_SCAN", root->string()}},
                   .home = *home})
                  .release();
    ipc = IpcClient::connect(*process).release();
  }
  static void TearDownTestSuite() {
    delete ipc;
    delete process;
    delete root;
    delete home;
  }
  static IpcClient::Answer execute(const json& items) { return ipc->invoke("execute_bulk_rename", {{"items", items}}); }
  /// Rows written in place are always an array, even a single one.
  static IpcClient::Answer execute(std::initializer_list<json> rows) { return execute(array_of(rows)); }
  static std::uint32_t count(std::initializer_list<json> rows) { return count(array_of(rows)); }
  static json array_of(std::initializer_list<json> rows) {
    json out = json::array();
    for (const auto& r : rows) out.push_back(r);
    return out;
  }
  /// The count of a successful execution.
  static std::uint32_t count(const json& items) {
    auto answer = execute(items);
    EXPECT_TRUE(answer.ok) << answer.error;
    return answer.ok ? answer.value.get<std::uint32_t>() : 0;
  }
  /// A fresh folder for one test, under the scanned root.
  static fs::path folder(const std::string& name, const std::map<std::string, std::string>& files) {
    const fs::path dir = *root / name;
    for (const auto& [file, bytes] : files) write_bytes(dir / file, bytes);
    return dir;
  }
  static fs::path thumb_file(const std::string& path, std::uint32_t size) {
    return (*home)->data / "com.user.lumora" / "thumbs" / (thumb_key_hash(path, size) + ".jpg");
  }

  static inline std::shared_ptr<TempHome>* home = nullptr;
  static inline fs::path* root = nullptr;
  static inline LumoraProcess* process = nullptr;
  static inline IpcClient* ipc = nullptr;
};

TEST_F(RenameExecute, RenamesFreeRowsAndLeavesConflictRows) {
  const fs::path dir = folder("plain", {{"a.jpg", "A"}, {"b.jpg", "B"}, {"c.jpg", "C"}, {"d.jpg", "D"}});
  const json items = {row(dir / "a.jpg", "1.jpg"), row(dir / "b.jpg", "2.jpg", true),
                      json::array({(dir / "c.jpg").string(), "3.jpg", false}),  // a row as an array
                      {{"original", (dir / "d.jpg").string()}, {"newName", "d.jpg"}, {"conflict", false}, {"x", 1}}};
  EXPECT_EQ(count(items), 3u);  // d.jpg keeps its own name: counted, nothing done
  EXPECT_EQ(contents(dir), (std::map<std::string, std::string>{{"1.jpg", "A"}, {"b.jpg", "B"}, {"3.jpg", "C"}, {"d.jpg", "D"}}));
  EXPECT_EQ(count(json::array()), 0u);
}

TEST_F(RenameExecute, NeverReplacesAFile) {
  const fs::path dir = folder("swap", {{"a.jpg", "A"}, {"b.jpg", "B"}, {"c.jpg", "C"}});
  const auto before = contents(dir);
  // A forged swap, unflagged: each target is the other's file.
  EXPECT_EQ(count({row(dir / "a.jpg", "b.jpg"), row(dir / "b.jpg", "a.jpg")}), 0u);
  EXPECT_EQ(contents(dir), before);
  // Two rows onto one name: the first wins, the second finds it taken.
  EXPECT_EQ(count({row(dir / "a.jpg", "n.jpg"), row(dir / "c.jpg", "n.jpg")}), 1u);
  EXPECT_EQ(contents(dir), (std::map<std::string, std::string>{{"n.jpg", "A"}, {"b.jpg", "B"}, {"c.jpg", "C"}}));
  const std::string err = process->stderr_text();
  EXPECT_THAT(err, ::testing::HasSubstr(fmt::format("[bulk_rename] rename failed {} -> {}: File exists (os error 17)",
                                                    (dir / "a.jpg").string(), (dir / "b.jpg").string())));
  EXPECT_THAT(err, ::testing::HasSubstr(fmt::format("[bulk_rename] rename failed {} -> {}: File exists (os error 17)",
                                                    (dir / "c.jpg").string(), (dir / "n.jpg").string())));
}

TEST_F(RenameExecute, ATargetThatAppearedAfterThePreviewIsKept) {
  const fs::path dir = folder("late", {{"a.jpg", "A"}, {"b.jpg", "B"}});
  auto preview = ipc->invoke("preview_bulk_rename",
                             {{"folder", dir.string()}, {"pattern", "new{counter2}"}, {"startIndex", 1}, {"sortBy", "name"}});
  ASSERT_TRUE(preview.ok) << preview.error;
  ASSERT_EQ(preview.value.size(), 2u);
  EXPECT_FALSE(preview.value[0]["conflict"]);
  write_bytes(dir / "new01.jpg", "someone else's");
  fs::create_directory(dir / "new02.jpg");
  EXPECT_EQ(count(preview.value), 0u);
  EXPECT_EQ(contents(dir).at("a.jpg"), "A");
  EXPECT_EQ(contents(dir).at("b.jpg"), "B");
  EXPECT_EQ(contents(dir).at("new01.jpg"), "someone else's");
  EXPECT_EQ(contents(dir).at("new02.jpg"), "<folder>");
}

TEST_F(RenameExecute, HostileNamesRejectTheWholeCall) {
  const fs::path dir = folder("hostile", {{"a.jpg", "A"}, {"b.jpg", "B"}});
  write_bytes(*root / "outside.jpg", "O");
  const auto before = contents(dir);
  const struct {
    std::string name;
    const char* rule;
  } cases[] = {
      {"", "名前が空です"},
      {".", "「.」と「..」は名前にできません"},
      {"..", "「.」と「..」は名前にできません"},
      {"../outside.jpg", "名前に「/」は使えません"},
      {"sub/x.jpg", "名前に「/」は使えません"},
      {"/tmp/x.jpg", "名前に「/」は使えません"},
      {std::string("x\0.jpg", 6), "名前に NUL 文字は使えません"},
      {std::string(256, 'n'), "名前が 255 バイトを超えています"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    // A good row first: nothing at all is renamed when a later row is refused.
    auto answer = execute({row(dir / "a.jpg", "fine.jpg"), row(dir / "b.jpg", c.name)});
    ASSERT_FALSE(answer.ok) << answer.frame;
    EXPECT_THAT(answer.error, ::testing::StartsWith("リネームできない名前です (行 2"));
    EXPECT_THAT(answer.error, ::testing::EndsWith(c.rule));
    EXPECT_EQ(contents(dir), before);
  }
  // A refused name on a conflict row does not matter: the row is skipped anyway.
  EXPECT_EQ(count({row(dir / "b.jpg", "../outside.jpg", true)}), 0u);
  // A backslash is an ordinary character of a name here.
  EXPECT_EQ(count({row(dir / "b.jpg", "back\\slash.jpg")}), 1u);
  EXPECT_EQ(contents(dir).at("back\\slash.jpg"), "B");
  EXPECT_EQ(contents(*root).at("outside.jpg"), "O");
}

TEST_F(RenameExecute, MalformedRowsAreArgumentErrors) {
  const fs::path dir = folder("malformed", {{"a.jpg", "A"}});
  const json bad[] = {
      json::object(),
      {{"items", {{{"original", (dir / "a.jpg").string()}, {"newName", "x.jpg"}}}}},
      {{"items", {{{"original", (dir / "a.jpg").string()}, {"newName", "x.jpg"}, {"conflict", "no"}}}}},
      {{"items", {json::array({(dir / "a.jpg").string(), "x.jpg"})}}},
      {{"items", {json::array({(dir / "a.jpg").string(), "x.jpg", false, 1})}}},
      {{"items", {row(dir / "a.jpg", "x.jpg"), 3}}},
      {{"items", "a.jpg"}},
  };
  for (const auto& args : bad) {
    SCOPED_TRACE(args.dump());
    auto answer = ipc->invoke("execute_bulk_rename", args);
    ASSERT_FALSE(answer.ok);
    EXPECT_THAT(answer.error, ::testing::StartsWith("invalid args `items` for command `execute_bulk_rename`: "));
  }
  // A key given twice in a row is refused, though a JSON reader would keep the last value.
  const std::string original = json((dir / "a.jpg").string()).dump();
  ipc->send_raw_text(R"({"id":900001,"cmd":"execute_bulk_rename","args":{"items":[{"original":)" + original +
                     R"(,"newName":"x.jpg","newName":"../y.jpg","conflict":false}]}})");
  auto repeated = ipc->wait(900001);
  ASSERT_FALSE(repeated.ok) << repeated.frame;
  EXPECT_EQ(repeated.error, "invalid args `items` for command `execute_bulk_rename`: duplicate field `newName`");
  EXPECT_EQ(contents(dir), (std::map<std::string, std::string>{{"a.jpg", "A"}}));
}

TEST_F(RenameExecute, CaseMissingAndParentlessRows) {
  const fs::path dir = folder("rows", {{"a.jpg", "A"}, {"b.jpg", "B"}});
  // Names keep their case here: a case-only change is a real rename, counted once done.
  EXPECT_EQ(count({row(dir / "a.jpg", "A.JPG"), row(dir / "gone.jpg", "x.jpg"), row("b.jpg", "c.jpg"),
                   row(dir / "b.jpg", "b.jpg")}),
            2u);
  EXPECT_EQ(contents(dir), (std::map<std::string, std::string>{{"A.JPG", "A"}, {"b.jpg", "B"}}));
  const std::string err = process->stderr_text();
  EXPECT_THAT(err, ::testing::HasSubstr(fmt::format("[bulk_rename] rename failed {} -> {}: No such file or directory (os error 2)",
                                                    (dir / "gone.jpg").string(), (dir / "x.jpg").string())));
  EXPECT_THAT(err, ::testing::HasSubstr("[bulk_rename] skip (no parent): b.jpg\n"));
}

TEST_F(RenameExecute, ThumbnailsImageListAndFavoritesFollow) {
  const fs::path dir = folder("follow", {});
  write_jpeg(dir / "one.jpg");
  write_jpeg(dir / "two.jpg");
  for (const char* e : {"scan_complete", "images_updated"}) ASSERT_TRUE(ipc->listen(e));
  auto scanned = ipc->wait(ipc->send("scan_all_images"), 30s);
  ASSERT_TRUE(scanned.ok) << scanned.error;
  const std::string one = (dir / "one.jpg").string(), two = (dir / "two.jpg").string();
  for (const auto& f : {std::string("elsewhere"), one, std::string("last")})
    ASSERT_TRUE(ipc->invoke("add_favorite", {{"path", f}}).ok);

  // The old name's thumbnails at the grid's 180 and the cache's 200, and stale ones that an
  // earlier file of the new name left behind.
  for (const std::uint32_t size : {180u, 200u}) {
    write_bytes(thumb_file(one, size), std::string(500, 'o'));
    write_bytes(thumb_file((dir / "uno.jpg").string(), size), std::string(500, 's'));
  }
  while (ipc->next_event("images_updated", 0ms)) {
  }

  EXPECT_EQ(count({row(dir / "one.jpg", "uno.jpg"), row(dir / "two.jpg", "two.jpg")}), 2u);
  for (const std::uint32_t size : {180u, 200u}) {
    SCOPED_TRACE(size);
    EXPECT_FALSE(fs::exists(thumb_file(one, size)));
    EXPECT_FALSE(fs::exists(thumb_file((dir / "uno.jpg").string(), size)));
  }
  // The list and the favourites changed before the answer, and the page was told.
  const auto updated = ipc->next_event("images_updated", 0ms);
  ASSERT_TRUE(updated);
  EXPECT_EQ(*updated, (json{{"removed_paths", json::array()}}));
  auto all = ipc->invoke("get_all_images");
  ASSERT_TRUE(all.ok);
  std::vector<std::string> here;
  for (const auto& e : all.value)
    if (fs::path(e["path"].get<std::string>()).parent_path() == dir) here.push_back(e["path"].get<std::string>() + "|" + e["name"].get<std::string>());
  std::sort(here.begin(), here.end());
  EXPECT_EQ(here, (std::vector<std::string>{two + "|two.jpg", (dir / "uno.jpg").string() + "|uno.jpg"}));
  auto favorites = ipc->invoke("get_favorites");
  EXPECT_EQ(favorites.value, (json{"elsewhere", (dir / "uno.jpg").string(), "last"}));
}

}  // namespace
}  // namespace lumora::test
