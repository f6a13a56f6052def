// Favorites: the exact bytes of favorites.json, unreadable files kept aside, the list edits and the commands.
#include "library/favorites.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/lumora_process.hpp"
#include "support/test_files.hpp"

namespace lumora {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;
using test::read_file;

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

Paths folder_names(const fs::path& folder) {
  Paths names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

/// Every save puts a new file in place, so an unchanged inode means the file was not written.
ino_t inode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string fmt_path(int thread, int index) {
  return "/t" + std::to_string(thread) + "/" + std::to_string(index) + ".jpg";
}

class FavoritesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "lumora-fav-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root = pattern;
    // The configuration folder does not exist yet: the first save creates it.
    file = root / "config" / "com.user.lumora" / "favorites.json";
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path bad() const { return fs::path(file) += ".bad"; }
  fs::path root, file;
};

TEST_F(FavoritesTest, ExactBytesAfterAddAndReorder) {
  ASSERT_TRUE(favorites::add(file, " \t/home/me/Pictures/a\\b.jpg\u3000 ").has_value());
  ASSERT_TRUE(favorites::add(file, "/home/me/写真/夏.jpg").has_value());
  // Trimmed only: the backslash is part of the file name and stays; non-ASCII is written as it is.
  EXPECT_EQ(read_file(file),
            "{\n  \"paths\": [\n    \"/home/me/Pictures/a\\\\b.jpg\",\n    \"/home/me/写真/夏.jpg\"\n  ]\n}");

  // The same key again leaves the file as it is, byte for byte and unwritten.
  auto before = inode(file);
  ASSERT_TRUE(favorites::add(file, "/home/me/Pictures/a\\b.jpg ").has_value());
  EXPECT_EQ(inode(file), before);

  // Reorder stores what it is given: duplicates and empty texts included; quotes and controls escaped.
  ASSERT_TRUE(favorites::reorder(file, {"/home/me/写真/夏.jpg", " say \"hi\"\t.png", "/home/me/写真/夏.jpg", "  "}));
  EXPECT_EQ(read_file(file),
            "{\n  \"paths\": [\n    \"/home/me/写真/夏.jpg\",\n    \"say \\\"hi\\\"\\t.png\",\n"
            "    \"/home/me/写真/夏.jpg\",\n    \"\"\n  ]\n}");
  EXPECT_EQ(favorites::list(file), (Paths{"/home/me/写真/夏.jpg", "say \"hi\"\t.png", "/home/me/写真/夏.jpg", ""}));

  ASSERT_TRUE(favorites::reorder(file, {}));
  EXPECT_EQ(read_file(file), "{\n  \"paths\": []\n}");
  // No temporary file is left beside the target.
  EXPECT_EQ(folder_names(file.parent_path()), Paths{"favorites.json"});
}

TEST_F(FavoritesTest, UnreadableFilesReadEmptyAndAreKeptAside) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty file", ""},
      {"not JSON", "favourite photos: a.jpg"},
      {"array", R"(["/a.jpg"])"},
      {"object without paths", "{}"},
      {"paths not an array", R"({"paths": "/a.jpg"})"},
      {"paths null", R"({"paths": null})"},
      {"a number in the list", R"({"paths": ["/a.jpg", 3]})"},
      {"paths twice", R"({"paths": ["/a.jpg"], "paths": ["/b.jpg"]})"},
      {"truncated", "{\n  \"paths\": [\n    \"/a.jpg\",\n    \"/b"},
      {"text after the object", R"({"paths": ["/a.jpg"]} x)"},
      {"byte-order mark", "\xEF\xBB\xBF{\"paths\": [\"/a.jpg\"]}"},
      {"invalid UTF-8", "{\"paths\": [\"/\xFF.jpg\"]}"},
      {"form feed around the object", "\f{\"paths\": [\"/a.jpg\"]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file.parent_path());
    fs::create_directories(file.parent_path());
    write_file(bad(), "an older unreadable file");
    write_file(file, c.bytes);

    EXPECT_EQ(favorites::list(file), Paths{});
    EXPECT_FALSE(favorites::contains(file, "/a.jpg"));
    // A read never repairs or moves the file.
    EXPECT_EQ(read_file(file), c.bytes);

    ASSERT_TRUE(favorites::add(file, "/new.jpg").has_value());
    EXPECT_EQ(favorites::list(file), Paths{"/new.jpg"});
    EXPECT_EQ(read_file(bad()), c.bytes);
    EXPECT_EQ(folder_names(file.parent_path()), (Paths{"favorites.json", "favorites.json.bad"}));

    // Once the file is readable again, later writes leave the kept copy alone.
    ASSERT_TRUE(favorites::add(file, "/second.jpg").has_value());
    EXPECT_EQ(read_file(bad()), c.bytes);
  }
}

// What is no regular file reads as no favourites at once (a FIFO nobody writes into would hold
// the reader for ever); the next save replaces a FIFO without opening it and keeps a folder aside.
TEST_F(FavoritesTest, SomethingThatIsNoRegularFileReadsAsNone) {
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "FIFO" : "folder");
    fs::remove_all(file.parent_path());
    fs::create_directories(file.parent_path());
    if (fifo) {
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    } else {
      fs::create_directories(file / "inside");
    }
    EXPECT_EQ(favorites::list(file), Paths{});
    EXPECT_FALSE(favorites::contains(file, "/a.jpg"));
    ASSERT_TRUE(favorites::add(file, "/a.jpg").has_value());
    EXPECT_TRUE(fs::is_regular_file(file));
    EXPECT_EQ(favorites::list(file), Paths{"/a.jpg"});
    if (fifo) {
      EXPECT_EQ(folder_names(file.parent_path()), Paths{"favorites.json"});
    } else {
      EXPECT_TRUE(fs::is_directory(bad() / "inside"));
    }
  }
}

TEST_F(FavoritesTest, ReadableVariants) {
  fs::create_directories(file.parent_path());
  // White space around the object and unknown keys are fine; the next save drops the unknown key.
  write_file(file, " \r\n\t{\"version\": 2, \"paths\": [\"/a.jpg\", \" /b.jpg\"], \"x\": {\"paths\": 1}}\n ");
  EXPECT_EQ(favorites::list(file), (Paths{"/a.jpg", " /b.jpg"}));
  // Entries written by hand are compared through their key.
  EXPECT_TRUE(favorites::contains(file, "/b.jpg"));
  ASSERT_TRUE(favorites::add(file, "/c.jpg").has_value());
  EXPECT_EQ(read_file(file), "{\n  \"paths\": [\n    \"/a.jpg\",\n    \" /b.jpg\",\n    \"/c.jpg\"\n  ]\n}");
  EXPECT_FALSE(fs::exists(bad()));
}

TEST_F(FavoritesTest, ToggleRemoveAndKeys) {
  ASSERT_TRUE(favorites::add(file, "/p/one.jpg").has_value());
  ASSERT_TRUE(favorites::add(file, "/p/two.jpg").has_value());

  // Toggling a new path twice restores the list with the others in their order.
  EXPECT_EQ(favorites::toggle(file, " /p/new.jpg"), true);
  EXPECT_EQ(favorites::list(file), (Paths{"/p/one.jpg", "/p/two.jpg", "/p/new.jpg"}));
  EXPECT_EQ(favorites::toggle(file, "/p/new.jpg"), false);
  EXPECT_EQ(favorites::list(file), (Paths{"/p/one.jpg", "/p/two.jpg"}));

  // Keys are case-sensitive.
  EXPECT_TRUE(favorites::contains(file, "/p/one.jpg"));
  EXPECT_FALSE(favorites::contains(file, "/P/ONE.jpg"));

  // Duplicates: remove takes every copy, toggle only the first.
  ASSERT_TRUE(favorites::reorder(file, {"/d.jpg", "/p/one.jpg", "/d.jpg", "/d.jpg "}));
  auto set = favorites::key_set(file);
  std::sort(set.begin(), set.end());
  EXPECT_EQ(set, (Paths{"/d.jpg", "/p/one.jpg"}));
  EXPECT_EQ(favorites::toggle(file, "/d.jpg"), false);
  EXPECT_EQ(favorites::list(file), (Paths{"/p/one.jpg", "/d.jpg", "/d.jpg"}));
  ASSERT_TRUE(favorites::remove(file, "/d.jpg").has_value());
  EXPECT_EQ(favorites::list(file), Paths{"/p/one.jpg"});

  // Removing what is not stored writes nothing; an empty key removes the empty entries.
  auto before = inode(file);
  ASSERT_TRUE(favorites::remove(file, "/absent.jpg").has_value());
  EXPECT_EQ(inode(file), before);
  ASSERT_TRUE(favorites::reorder(file, {"", "/p/one.jpg", " "}));
  ASSERT_TRUE(favorites::remove(file, "").has_value());
  EXPECT_EQ(favorites::list(file), Paths{"/p/one.jpg"});
}

TEST_F(FavoritesTest, EmptyPathAndMissingFile) {
  for (const char* blank : {"", "   ", "\u3000\t\n"}) {
    SCOPED_TRACE(testing::PrintToString(blank));
    EXPECT_EQ(favorites::add(file, blank).error(), "path is empty");
    EXPECT_EQ(favorites::toggle(file, blank).error(), "path is empty");
  }
  EXPECT_EQ(favorites::list(file), Paths{});
  EXPECT_FALSE(favorites::contains(file, ""));
  ASSERT_TRUE(favorites::remove(file, "/a.jpg").has_value());
  // None of these created the file or its folder.
  EXPECT_FALSE(fs::exists(file.parent_path()));
}

TEST_F(FavoritesTest, FailedWriteKeepsTheOldList) {
  ASSERT_TRUE(favorites::add(file, "/kept.jpg").has_value());
  // A configuration folder that cannot be created: the error text names the folder.
  fs::path blocked = root / "blocked" / "favorites.json";
  write_file(root / "blocked", "a file where the folder should be");
  auto failed = favorites::add(blocked, "/a.jpg");
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().find((root / "blocked").string()), std::string::npos) << failed.error();

  // A write that cannot be placed: the old file stays whole.
  fs::create_directory(root / "config" / "com.user.lumora" / "favorites.json.bad");
  write_file(root / "config" / "com.user.lumora" / "favorites.json.bad" / "x", "keeps the folder non-empty");
  write_file(file, "not favorites");
  auto blocked_bad = favorites::add(file, "/a.jpg");
  ASSERT_FALSE(blocked_bad.has_value());
  EXPECT_EQ(read_file(file), "not favorites");
  EXPECT_EQ(folder_names(file.parent_path()), (Paths{"favorites.json", "favorites.json.bad"}));
}

TEST_F(FavoritesTest, LinkedFileStaysALink) {
  fs::create_directories(file.parent_path());
  fs::path real = root / "dotfiles" / "favorites.json";
  fs::create_directories(real.parent_path());
  write_file(real, R"({"paths": ["/a.jpg"]})");
  fs::create_symlink(real, file);
  ASSERT_TRUE(favorites::add(file, "/b.jpg").has_value());
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(favorites::list(real), (Paths{"/a.jpg", "/b.jpg"}));
}

TEST_F(FavoritesTest, ConcurrentEditsLoseNothing) {
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(favorites::add(file, fmt_path(t, i)).has_value());
    });
  for (auto& t : threads) t.join();
  auto stored = favorites::list(file);
  EXPECT_EQ(stored.size(), static_cast<std::size_t>(kThreads * kEach));
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) EXPECT_TRUE(favorites::contains(file, fmt_path(t, i)));
}

}  // namespace

namespace test {
namespace {

TEST(FavoritesCommands, ThroughTheProgram) {
  auto process = LumoraProcess::start();
  auto ipc = IpcClient::connect(*process);
  const auto file = process->home().config / "com.user.lumora" / "favorites.json";

  EXPECT_EQ(ipc->invoke("get_favorites").value, nlohmann::json::array());
  EXPECT_EQ(ipc->invoke("get_favorites_file_path").value, file.string());

  auto added = ipc->invoke("add_favorite", {{"path", " /home/me/写真/a.jpg "}});
  ASSERT_TRUE(added.ok) << added.error;
  EXPECT_TRUE(added.value.is_null());
  EXPECT_EQ(read_file(file), "{\n  \"paths\": [\n    \"/home/me/写真/a.jpg\"\n  ]\n}");
  EXPECT_EQ(ipc->invoke("is_favorite", {{"path", "/home/me/写真/a.jpg"}}).value, true);
  EXPECT_EQ(ipc->invoke("toggle_favorite", {{"path", "/b.jpg"}}).value, true);
  EXPECT_EQ(ipc->invoke("get_favorites").value, (nlohmann::json{"/home/me/写真/a.jpg", "/b.jpg"}));
  EXPECT_TRUE(ipc->invoke("reorder_favorites", {{"paths", {"/b.jpg", "/home/me/写真/a.jpg"}}}).ok);
  EXPECT_EQ(ipc->invoke("get_favorite_set").value.size(), 2u);
  EXPECT_TRUE(ipc->invoke("remove_favorite", {{"path", "/b.jpg"}}).ok);
  EXPECT_EQ(ipc->invoke("get_favorites").value, (nlohmann::json{"/home/me/写真/a.jpg"}));

  struct Case {
    const char* cmd;
    nlohmann::json args;
    std::string error;
  };
  const Case failures[] = {
      {"add_favorite", {{"path", " \t "}}, "path is empty"},
      {"toggle_favorite", {{"path", ""}}, "path is empty"},
      {"add_favorite", nlohmann::json::object(),
       "invalid args `path` for command `add_favorite`: command add_favorite missing required key path"},
      {"is_favorite",
       {{"path", 1}},
       "invalid args `path` for command `is_favorite`: invalid type: integer `1`, expected a string"},
      {"reorder_favorites",
       {{"paths", "/a.jpg"}},
       "invalid args `paths` for command `reorder_favorites`: invalid type: string \"/a.jpg\", expected a sequence"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.cmd);
    auto answer = ipc->invoke(c.cmd, c.args);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error, c.error);
  }
  EXPECT_EQ(ipc->invoke("get_favorites").value, (nlohmann::json{"/home/me/写真/a.jpg"}));
}

}  // namespace
}  // namespace test
}  // namespace lumora
