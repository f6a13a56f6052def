// The recycle bin of the real program over IPC: files and folders land in the freedesktop trash
// of its private profile with their info files, and delete_to_trash drops the library entries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "library/library_fixtures.hpp"
#include "support/lumora_process.hpp"

namespace lumora::test {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using nlohmann::json;

// Runs the real program once for the suite, on a temporary home with ten photos, and drives it
// through one IPC connection. Each test sends a command, then compares the answer with the photos
// on disk, the trash folder and the library list. Moves are never undone, so a test that trashes
// something has photos or a folder of its own, while kept.jpg and Trip2 have to survive. The event
// queue is shared too: a test whose delete succeeds reads its event, so that none is left for the
// next one.
const std::string kIdeographicSpace = "\xE3\x80\x80";

std::string read_text(const fs::path& path) {
  // Opened as binary so that line ends arrive unchanged. A file that can't be opened gives an
  // empty string, which then fails the caller's text checks.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class TrashIpc : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home = std::make_shared<TempHome>();
    pictures = home->home / "Pictures";
    // Trip2 shares its first letters with Trip, so deleting Trip shows whether entries are matched
    // by whole folder names or by a bare text prefix.
    for (const char* name : {"Trip/a.jpg", "Trip/day2/b.jpg", "Trip2/c.jpg", "single.jpg", "gone.jpg",
                             "Album/x.jpg", "Album/deep/y.jpg", "row/one.jpg", "row/three.jpg", "kept.jpg"})
      write_jpeg(pictures / name);
    // The static raw pointers take ownership here, and TearDownTestSuite deletes them.
    process = LumoraProcess::start({.home = home}).release();
    ipc = IpcClient::connect(*process).release();
    // Subscribed before the scan, so the scan's own events reach this queue and can be drained
    // below.
    ASSERT_TRUE(ipc->listen("images_updated"));
    const auto scanned = ipc->wait(ipc->send("scan_all_images"), 30s);
    ASSERT_TRUE(scanned.ok) << scanned.error;
    // One for each name in the list above; a photo added there changes this number as well.
    ASSERT_EQ(scanned.value, 10);
    // Empties the queue without waiting, so that the first images_updated a test reads comes from
    // a delete and not from this scan.
    while (ipc->next_event("images_updated", 0s)) {
    }
  }
  static void TearDownTestSuite() {
    // The connection goes before the process it talks to, and the suite's hold on the home goes
    // last.
    delete ipc;
    delete process;
    home.reset();
  }

  static fs::path trash() { return home->data / "Trash"; }
  /// The names in Trash/files.
  static std::vector<std::string> trashed_names() {
    std::vector<std::string> out;
    std::error_code ec;
    // With an error code, a folder that doesn't exist yet gives an empty range instead of an
    // exception, so the list is simply empty before the first move.
    for (const auto& e : fs::directory_iterator(trash() / "files", ec)) out.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting lets two listings be compared with ==.
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::vector<std::string> library_paths() {
    const auto all = ipc->invoke("get_all_images");
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value.
    EXPECT_TRUE(all.ok) << all.error;
    std::vector<std::string> out;
    for (const auto& entry : all.value) out.push_back(entry.at("path").get<std::string>());
    return out;
  }
  static void expect_trash_info(const std::string& name, const fs::path& original) {
    const auto info = read_text(trash() / "info" / (name + ".trashinfo"));
    EXPECT_THAT(info, HasSubstr("[Trash Info]\n"));
    // The path is compared as plain text although the trash format percent-encodes it, so callers
    // need paths without spaces or other characters that would be escaped.
    EXPECT_THAT(info, HasSubstr("\nPath=" + original.string() + "\n"));
    EXPECT_THAT(info, testing::ContainsRegex("\nDeletionDate=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"));
  }

  static inline std::shared_ptr<TempHome> home;
  static inline fs::path pictures;
  static inline LumoraProcess* process = nullptr;
  static inline IpcClient* ipc = nullptr;
};

TEST_F(TrashIpc, MoveToTrashPutsATrimmedFileInTheTrashWithItsInfoAndLeavesTheList) {
  const auto file = pictures / "single.jpg";
  // The padding mixes ASCII blanks with the three-byte ideographic space, so trimming only ASCII
  // would leave a path that names no file.
  const auto answer =
      ipc->invoke("move_to_trash", {{"paths", json::array({" \t" + kIdeographicSpace + file.string() + "\n "})}});
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_TRUE(answer.value.is_null());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::is_regular_file(trash() / "files" / "single.jpg"));
  expect_trash_info("single.jpg", file);
  // the caller of move_to_trash updates its own view: the library list keeps the entry
  EXPECT_THAT(library_paths(), Contains(file.string()));
}

TEST_F(TrashIpc, MoveToTrashTakesAFolderWithEverythingInIt) {
  const auto folder = pictures / "Album";
  const auto answer = ipc->invoke("move_to_trash", {{"paths", json::array({folder.string()})}});
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::is_regular_file(trash() / "files" / "Album" / "x.jpg"));
  EXPECT_TRUE(fs::is_regular_file(trash() / "files" / "Album" / "deep" / "y.jpg"));
  // The folder is one trash entry: its info file is named after Album, and the photos inside keep
  // their places below it.
  expect_trash_info("Album", folder);
}

TEST_F(TrashIpc, MoveToTrashStopsAtTheFirstFailure) {
  // The missing path stands between two real ones: one.jpg is already in the trash when the
  // failure comes and isn't brought back, and three.jpg is never tried.
  const auto one = pictures / "row" / "one.jpg", three = pictures / "row" / "three.jpg";
  const auto missing = pictures / "row" / "two.jpg";
  const auto answer =
      ipc->invoke("move_to_trash", {{"paths", json::array({one.string(), missing.string(), three.string()})}});
  ASSERT_FALSE(answer.ok);
  EXPECT_THAT(answer.error, Not(IsEmpty()));
  EXPECT_FALSE(fs::exists(one));
  EXPECT_TRUE(fs::exists(trash() / "files" / "one.jpg"));
  EXPECT_TRUE(fs::exists(three));
  EXPECT_THAT(trashed_names(), Not(Contains("three.jpg")));
}

TEST_F(TrashIpc, MoveToTrashWithNothingToMoveAnswersNull) {
  const auto before = trashed_names();
  // Blank entries are skipped here, so a list of blanks succeeds like an empty one, whereas
  // delete_to_trash refuses a blank path.
  for (const auto& paths : {json::array(), json::array({"", "  ", kIdeographicSpace + "\t"})}) {
    SCOPED_TRACE(paths.dump());
    const auto answer = ipc->invoke("move_to_trash", {{"paths", paths}});
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_TRUE(answer.value.is_null());
  }
  EXPECT_EQ(trashed_names(), before);
}

TEST_F(TrashIpc, DeleteToTrashRemovesTheFolderEntriesAndTellsThePage) {
  const auto folder = pictures / "Trip";
  const auto answer = ipc->invoke("delete_to_trash", {{"path", "  " + folder.string() + kIdeographicSpace}});
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_TRUE(answer.value.is_null());
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::is_regular_file(trash() / "files" / "Trip" / "day2" / "b.jpg"));
  expect_trash_info("Trip", folder);

  const auto event = ipc->next_event("images_updated");
  ASSERT_TRUE(event);
  // The event names the deleted folder alone, as an array of one string, and not the photos that
  // were below it.
  EXPECT_EQ(*event, json({{"removed_paths", {folder.string()}}}));

  const auto paths = library_paths();
  EXPECT_THAT(paths, Not(Contains((folder / "a.jpg").string())));
  EXPECT_THAT(paths, Not(Contains((folder / "day2" / "b.jpg").string())));
  EXPECT_THAT(paths, Contains((pictures / "Trip2" / "c.jpg").string()));
  EXPECT_TRUE(fs::exists(pictures / "Trip2" / "c.jpg"));
}

TEST_F(TrashIpc, DeleteToTrashOfABlankPathIsRefused) {
  for (const std::string blank : {std::string(), std::string("   "), kIdeographicSpace + "\t\n"}) {
    // Dumped as JSON so that tabs and newlines show as escapes in a failure message.
    SCOPED_TRACE(json(blank).dump());
    const auto answer = ipc->invoke("delete_to_trash", {{"path", blank}});
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.error, "path is empty");
  }
}

TEST_F(TrashIpc, ARelativePathIsRefused) {
  // The page names files by absolute paths; a relative one would mean the program's working folder.
  const auto before = trashed_names();
  const auto deleted = ipc->invoke("delete_to_trash", {{"path", "../kept.jpg"}});
  EXPECT_EQ(deleted.error, "絶対パスではありません (not an absolute path): ../kept.jpg");
  const auto moved = ipc->invoke("move_to_trash", {{"paths", {"kept.jpg"}}});
  EXPECT_EQ(moved.error, "絶対パスではありません (not an absolute path): kept.jpg");
  EXPECT_EQ(trashed_names(), before);
}

TEST_F(TrashIpc, AFailedDeleteKeepsTheListAndSendsNoEvent) {
  const auto before = library_paths();
  const auto missing = pictures / "never-there.jpg";
  const auto failed = ipc->invoke("delete_to_trash", {{"path", missing.string()}});
  ASSERT_FALSE(failed.ok);
  // Ruling out the blank-path message shows that the path got past that check and failed later.
  EXPECT_THAT(failed.error, AllOf(Not(IsEmpty()), Not(HasSubstr("path is empty"))));
  EXPECT_EQ(library_paths(), before);

  // events arrive in order: the first one after the failure belongs to the next delete
  const auto file = pictures / "gone.jpg";
  ASSERT_TRUE(ipc->invoke("delete_to_trash", {{"path", file.string()}}).ok);
  // Had the failed delete sent an event, it would be read here first and its path would not match
  // gone.jpg.
  const auto event = ipc->next_event("images_updated");
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, json({{"removed_paths", {file.string()}}}));
  EXPECT_THAT(library_paths(), Not(Contains(file.string())));
}

TEST_F(TrashIpc, MistypedArgumentsFailBeforeAnythingMoves) {
  struct Case {
    const char* command;
    json args;
    const char* key;
  };
  const auto kept = (pictures / "kept.jpg").string();
  // The cases are a missing key, a number, a string in place of an array, and an array with one
  // bad element. In the last, the valid kept.jpg comes first, so it would be gone if paths were
  // moved while the rest were still being checked.
  for (const auto& c : std::vector<Case>{{"delete_to_trash", json::object(), "path"},
                                         {"delete_to_trash", {{"path", 5}}, "path"},
                                         {"move_to_trash", {{"paths", kept}}, "paths"},
                                         {"move_to_trash", {{"paths", json::array({kept, 1})}}, "paths"}}) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    const auto answer = ipc->invoke(c.command, c.args);
    ASSERT_FALSE(answer.ok);
    EXPECT_THAT(answer.error, HasSubstr(std::string("invalid args `") + c.key + "` for command `" + c.command + "`"));
  }
  EXPECT_TRUE(fs::exists(kept));
}

}  // namespace
}  // namespace lumora::test
