// The folder walker and the library scan against a plain walk of the same tree by one thread:
// the same entries, byte for byte, in the same order, with the same walk errors, for odd names,
// links, an unreadable folder, big folders and many equal times.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "library/library_fixtures.hpp"
#include "library/library_internal.hpp"
#include "core/path_keys.hpp"
#include "shell/json_text.hpp"

namespace lumora::test {
namespace {

using ::testing::ElementsAre;

/// The walk done plainly: depth first in listing order, one lstat per name, links skipped.
void plain_walk(const std::string& folder, std::vector<ImageEntry>& out, std::vector<std::string>& errors) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    errors.push_back(lossy_utf8(folder) + ": " + os_error_text(errno));
    return;
  }
  while (const dirent* item = ::readdir(dir)) {
    const std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = folder + (folder.ends_with('/') ? "" : "/") + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      plain_walk(path, out, errors);
    } else if (S_ISREG(st.st_mode) && is_media_path(path)) {
      const auto seconds = static_cast<std::uint64_t>(std::max<std::int64_t>(st.st_mtim.tv_sec, 0));
      out.push_back({.path = path, .name = name, .modified = seconds,
                     .size = static_cast<std::uint64_t>(st.st_size), .timeline_sort_ts = seconds,
                     .scanned_plain_file = true});
    }
  }
  ::closedir(dir);
}

/// The list the scan must leave: newest first, equal times in walk order, no path twice in a row.
std::vector<ImageEntry> scan_order(std::vector<ImageEntry> entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.modified > b.modified; });
  entries.erase(std::unique(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path == b.path; }),
                entries.end());
  return entries;
}

/// Every field, the record flag included, one line per entry.
std::string text_of_list(const std::vector<ImageEntry>& entries) {
  std::string out;
  for (const auto& e : entries) out += shell::json_text(nlohmann::ordered_json(e)) + (e.scanned_plain_file ? " plain\n" : "\n");
  return out;
}

/// Permissions do not hold back the superuser: while this lives, a superuser's files are
/// reached as a plain user's (every thread of the process follows the change).
struct AsPlainUser {
  const bool superuser = ::geteuid() == 0;
  AsPlainUser() {
    if (superuser && ::setresuid(-1, kPlainUser, 0) != 0) ADD_FAILURE() << "setresuid";
  }
  ~AsPlainUser() {
    if (superuser && ::setresuid(-1, 0, 0) != 0) ADD_FAILURE() << "setresuid back";
  }
};

class WalkLikeOneThread : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path root = dir / "Library";
  ScopedEnv home{"HOME", (dir / "home").string()};
  ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
  ScopedEnv extra{"LUMORA_EXTRA_SCAN", std::nullopt};

  /// Writes a file of `bytes` bytes with the given time.
  void file(const fs::path& path, std::size_t bytes, std::int64_t seconds) {
    write_file(path, std::string(bytes, 'x'));
    set_mtime(path, seconds);
  }

  /// Walks the root with both walkers and scans it as the only scan root; all must agree.
  void expect_same_as_plain_walk() {
    std::vector<ImageEntry> plain;
    std::vector<std::string> plain_errors;
    plain_walk(root.string(), plain, plain_errors);
    ASSERT_FALSE(plain.empty());

    std::vector<std::string> errors;
    const auto walked = collect_scan_entries(root, kUnlimitedDepth, errors);
    EXPECT_EQ(text_of_list(walked), text_of_list(plain));
    EXPECT_EQ(errors, plain_errors);

    auto list = std::make_shared<ImageList>();
    shell::App app = library_app(list, {root.string()});
    EXPECT_EQ(run_library_scan(app), scan_order(plain).size());
    std::lock_guard lock(list->mutex);
    EXPECT_EQ(text_of_list(list->entries), text_of_list(scan_order(plain)));
  }
};

TEST_F(WalkLikeOneThread, OddNamesLinksAndTimes) {
  const std::int64_t t = 1600000000;
  const std::string long_name = std::string(251, 'n') + ".jpg";  // 255 bytes, the longest name
  const struct {
    const char* path;
    std::int64_t seconds;
  } files[] = {
      {"it's \"quoted\".jpg", t},      {"line\nbreak.JPG", t + 1},      {"-dash.png", t},
      {"bad\xff\xfe name.jpg", t + 2}, {"bad\xc3 folder/in.jpg", t},    {"trailing blank.jpg ", t},
      {"trip /x.jpeg", t + 3},         {"nested/a/b/c/deep.mp4", t},    {"nested/a/b.heic", t - 1},
      {"before-1970.jpg", -5000},      {"日本語/写真.jpg", t + 3},      {"notes.txt", t},
      {"folder.jpg/inside.webp", t},   {"Backslash\\name.gif", t},      {".hidden.jpg", t + 4},
      {".hidden-folder/seen.jpg", t},
  };
  std::size_t bytes = 1;
  for (const auto& f : files) file(root / f.path, bytes++, f.seconds);
  file(root / long_name, 7, t);
  file(dir / "outside" / "o.jpg", 3, t + 9);
  fs::create_symlink(dir / "outside" / "o.jpg", root / "link.jpg");
  fs::create_symlink(dir / "outside", root / "linked-folder");
  fs::create_symlink(dir / "nowhere.jpg", root / "dangling.jpg");
  fs::create_symlink(root, root / "nested" / "loop");
  ASSERT_EQ(::mkfifo((root / "fifo.jpg").c_str(), 0600), 0);
  expect_same_as_plain_walk();

  // and through a root given with a trailing slash
  const fs::path given = root;
  root = root.string() + "/";
  expect_same_as_plain_walk();
  root = given;
}

TEST_F(WalkLikeOneThread, WideDeepAndBigFoldersWithEqualTimes) {
  // Big folders are read in pieces on several threads, subfolders walked as tasks: ties of
  // time must still come out in walk order.
  for (int top = 0; top < 12; ++top) {
    for (int sub = 0; sub < 6; ++sub) {
      const fs::path folder = root / std::to_string(top) / ("s" + std::to_string(sub));
      for (int i = 0; i < 20; ++i) file(folder / ("f" + std::to_string(i) + ".jpg"), i, 1600000000 + (i % 3));
      fs::create_directories(folder / "empty");
    }
    file(root / std::to_string(top) / "top.png", 1, 1600000001);
  }
  for (int i = 0; i < 2500; ++i) file(root / "big" / ("IMG_" + std::to_string(i) + ".jpg"), i % 5, 1600000000 + (i % 7));
  expect_same_as_plain_walk();
}

TEST_F(WalkLikeOneThread, UnreadableFolderIsOneWalkError) {
  file(root / "a.jpg", 1, 1600000000);
  file(root / "locked" / "hidden.jpg", 1, 1600000000);
  file(root / "locked" / "sub" / "hidden.jpg", 1, 1600000000);
  file(root / "z" / "b.jpg", 1, 1600000001);
  fs::permissions(root / "locked", fs::perms::none);
  fs::permissions(dir.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  {
    const AsPlainUser plain;
    expect_same_as_plain_walk();
    std::vector<std::string> errors;
    (void)collect_scan_entries(root, kUnlimitedDepth, errors);
    EXPECT_THAT(errors, ElementsAre((root / "locked").string() + ": " + os_error_text(EACCES)));
  }
  fs::permissions(root / "locked", fs::perms::owner_all);
}

}  // namespace
}  // namespace lumora::test
