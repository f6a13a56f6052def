// The viewer's folder scan, the probe, child folders, plain image files and the navigation rows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "library/library_fixtures.hpp"
#include "library/library_internal.hpp"

namespace lumora::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Outer blanks and trailing slashes go, but a root must keep its slash: "///" becomes "/" and not
// an empty path, and "C:" gains one to become "C:/".
TEST(NormalizeFolder, Table) {
  const struct {
    const char* raw;
    const char* normalized;
  } cases[] = {
      {"/data/Photos///", "/data/Photos"}, {"  /data/Photos  ", "/data/Photos"}, {"/", "/"},
      {"///", "/"},                         {"a/", "a"},                          {"C:", "C:/"},
      {"C:/", "C:/"},                       {"dir\\name", "dir\\name"},  // a backslash is a name character
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_folder_path(c.raw), c.normalized) << c.raw;
}

// The app is built on the same list object that the tests hold, so a test sets up the app's image
// list by writing to list->entries directly. dir stands first because data is built from its path
// and must be undone before the folder goes.
class ViewerFolders : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<ImageList> list = std::make_shared<ImageList>();
  shell::App app = library_app(list);
  // Moves the local data folder into the temporary folder, so the thumbnail cache that the scan
  // leaves out is dir/data/com.user.lumora/thumbs.
  ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
  std::string p(const std::string& rest) const { return (dir / rest).string(); }

  static std::vector<std::string> names(const std::vector<ImageEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
  }
};

TEST_F(ViewerFolders, DirectFilesNewestFirstWithTheListsSortTimes) {
  write_file(dir / "album" / "old.jpg");
  // The time is set after the write, since writing would set it to the present again.
  set_mtime(dir / "album" / "old.jpg", 100);
  write_file(dir / "album" / "new.jpg");
  set_mtime(dir / "album" / "new.jpg", 300);
  write_file(dir / "album" / "dated.jpg");  // its photo date from the list puts it first
  set_mtime(dir / "album" / "dated.jpg", 200);
  write_file(dir / "album" / "notes.txt");
  write_file(dir / "album" / "sub" / "deep.jpg");
  set_mtime(dir / "album" / "sub" / "deep.jpg", 50);
  // Has a media name but no target: it must appear neither among the entries nor, in this shallow
  // scan, among the walk errors.
  fs::create_symlink(dir / "nowhere.jpg", dir / "album" / "dangling.jpg");
  ImageEntry listed;
  listed.path = p("album/dated.jpg");
  // Sorting by file time alone would give new (300), dated (200), old (100). The listed 999
  // replaces the 200 and moves dated.jpg to the front.
  listed.timeline_sort_ts = 999;
  list->entries = {listed};

  const auto result = scan_folder_media_for_viewer(app, p("album") + "/", false);
  EXPECT_THAT(names(result.entries), ElementsAre("dated.jpg", "new.jpg", "old.jpg"));
  EXPECT_EQ(result.entries[0].timeline_sort_ts, 999u);
  EXPECT_EQ(result.normalized_folder, p("album"));
  EXPECT_EQ(result.resolved_folder, p("album"));
  EXPECT_FALSE(result.used_canonicalize_fallback);
  EXPECT_TRUE(result.root_exists && result.root_is_dir_before_resolve && result.root_is_dir_after_resolve);
  EXPECT_THAT(result.walk_errors, IsEmpty());
  const auto json = nlohmann::ordered_json(result);
  EXPECT_FALSE(json.contains("shallowPathViolations"));
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  // ordered_json keeps insertion order, so this pins the order of the keys as well as their names.
  EXPECT_THAT(keys, ElementsAre("entries", "normalizedFolder", "resolvedFolder", "usedCanonicalizeFallback", "rootExists",
                                "rootIsDirBeforeResolve", "rootIsDirAfterResolve", "walkErrors"));

  // The recursive scan sorts all depths as one list: deep.jpg comes last for its time of 50, not
  // for lying in a subfolder.
  const auto deep = scan_folder_media_for_viewer(app, p("album"), true);
  EXPECT_THAT(names(deep.entries), ElementsAre("dated.jpg", "new.jpg", "old.jpg", "deep.jpg"));
  EXPECT_FALSE(nlohmann::ordered_json(deep).contains("shallowPathViolations"));
}

TEST_F(ViewerFolders, MissingFileAndThumbnailFolders) {
  // A folder that is not there is a normal result with every flag false, not a walk error.
  const auto missing = scan_folder_media_for_viewer(app, p("missing"), false);
  EXPECT_FALSE(missing.root_exists || missing.root_is_dir_before_resolve || missing.root_is_dir_after_resolve ||
               missing.used_canonicalize_fallback);
  EXPECT_THAT(missing.entries, IsEmpty());
  EXPECT_THAT(missing.walk_errors, IsEmpty());

  write_file(dir / "file.jpg");
  // A file given as the root exists but is no folder, so even a recursive scan returns nothing,
  // not the file itself.
  const auto file = scan_folder_media_for_viewer(app, p("file.jpg"), true);
  EXPECT_TRUE(file.root_exists);
  EXPECT_FALSE(file.root_is_dir_before_resolve || file.root_is_dir_after_resolve);
  EXPECT_THAT(file.entries, IsEmpty());

  // the thumbnail cache never appears, also when it is the folder scanned
  const fs::path thumbs = dir / "data" / "com.user.lumora" / "thumbs";
  write_file(thumbs / "ab.jpg");
  write_file(dir / "data" / "com.user.lumora" / "kept.jpg");
  EXPECT_THAT(scan_folder_media_for_viewer(app, thumbs.string(), false).entries, IsEmpty());
  // The scan starts two levels above the cache. kept.jpg lies right beside thumbs, so only the
  // cache folder is skipped and not the application's folder around it.
  EXPECT_THAT(names(scan_folder_media_for_viewer(app, (dir / "data").string(), true).entries), ElementsAre("kept.jpg"));
}

TEST_F(ViewerFolders, WalkErrorsOfARecursiveScan) {
  const fs::path root = dir / "OneDrive" / "Photos";
  write_file(root / "a.jpg");
  fs::create_symlink(dir / "nowhere", root / "dangling");
  // This link leads back to its own ancestor. The walk must end, list a.jpg once and count two
  // errors for the two bad links.
  fs::create_symlink(root, root / "loop");
  const auto result = scan_folder_media_for_viewer(app, root.string(), true);
  EXPECT_THAT(names(result.entries), ElementsAre("a.jpg"));
  EXPECT_EQ(result.walk_errors.size(), 2u);
}

TEST_F(ViewerFolders, Probe) {
  fs::create_directories(dir / "Photos");
  const auto probe = probe_directory_scan_path(" " + p("Photos") + "/ ");
  EXPECT_EQ(probe.normalized_folder, p("Photos") + "/");  // trailing slash kept, unlike the scan
  EXPECT_EQ(probe.resolved_folder, p("Photos"));
  EXPECT_TRUE(probe.root_exists && probe.root_is_dir_before_resolve && probe.root_is_dir_after_resolve);
  EXPECT_THAT(probe.entries, IsEmpty());
  EXPECT_FALSE(nlohmann::ordered_json(probe).contains("shallowPathViolations"));
  EXPECT_FALSE(probe_directory_scan_path(p("gone")).root_exists);
}

TEST_F(ViewerFolders, Subfolders) {
  // "c/d" makes c with a folder inside it: only c may be returned, since the answer holds direct
  // children.
  for (const char* f : {"b", "A", "a", "c/d"}) fs::create_directories(dir / "top" / f);
  write_file(dir / "top" / "file.jpg");
  // A link to a folder counts as a subfolder and is returned under its own path, not its target's.
  fs::create_symlink(dir / "top" / "c", dir / "top" / "link");
  EXPECT_THAT(get_subfolders(" " + p("top") + " "),
              ElementsAre(p("top/A"), p("top/a"), p("top/b"), p("top/c"), p("top/link")));
  EXPECT_THAT(get_subfolders(""), IsEmpty());
  EXPECT_THAT(get_subfolders("   "), IsEmpty());
  // A missing folder gives an empty list here, whereas get_image_paths_in_folder returns an error
  // for it.
  EXPECT_THAT(get_subfolders(p("missing")), IsEmpty());
}

TEST_F(ViewerFolders, PlainImageFiles) {
  // Extensions match in either case. GIF, video and PDF files are left out, and so is ".png",
  // which has nothing before its dot.
  for (const char* f : {"x.GIF", "y.mp4", "z.TIF", "a.jpeg", "b.HEIC", "c.pdf", ".png"}) write_file(dir / "photos" / f);
  // A folder with an image's name must not be returned as a file.
  fs::create_directories(dir / "photos" / "folder.jpg");
  const auto paths = get_image_paths_in_folder(p("photos"));
  ASSERT_TRUE(paths);
  EXPECT_THAT(*paths, ElementsAre(p("photos/a.jpeg"), p("photos/b.HEIC"), p("photos/z.TIF")));
  const auto with_slash = get_image_paths_in_folder(p("photos") + "/");
  ASSERT_TRUE(with_slash);
  // The slash given by the caller must not be doubled in the joined paths.
  EXPECT_EQ(with_slash->at(0), p("photos/a.jpeg"));

  const auto missing = get_image_paths_in_folder(p("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST_F(ViewerFolders, NavigationRows) {
  fs::create_directories(dir / "data" / "Photos");
  list->entries.clear();
  // None of these files is written to disk: rows and counts come from the list's paths. Photos
  // counts a, b and c, so 3, and its parent data counts all 5. Photos2 shares only the beginning
  // of the name and must not count for Photos.
  for (const char* f : {"data/Photos/a.jpg", "data/Photos/2024/b.jpg", "data/Photos/2024/x/c.jpg", "data/other/d.jpg",
                        "data/Photos2/e.jpg"}) {
    ImageEntry e;
    e.path = p(f);
    list->entries.push_back(e);
  }
  const auto nav = get_viewer_folder_nav_modal(app, " " + p("data/Photos") + " ");
  // The folder x gets no row of its own, as it is not a direct child; its c.jpg counts towards
  // 2024, which makes 2 with b.jpg.
  EXPECT_EQ(nlohmann::ordered_json(nav).dump(),
            nlohmann::ordered_json({{"currentFolder", p("data/Photos")},
                                    {"rows",
                                     {{{"rowKind", "current"}, {"label", "."}, {"path", p("data/Photos")}, {"imageCount", 3}},
                                      {{"rowKind", "parent"}, {"label", ".."}, {"path", p("data")}, {"imageCount", 5}},
                                      {{"rowKind", "subfolder"},
                                       {"label", "2024"},
                                       {"path", p("data/Photos/2024")},
                                       {"imageCount", 2}}}}})
                .dump());

  // no parent row when the parent is no folder; a folder the list does not hold still has its row
  const auto orphan = get_viewer_folder_nav_modal(app, p("gone/child"));
  // The size is asserted first because the next line reads rows[0].
  ASSERT_EQ(orphan.rows.size(), 1u);
  EXPECT_EQ(orphan.rows[0].image_count, 0u);
  const auto root = get_viewer_folder_nav_modal(app, "/");
  EXPECT_EQ(root.rows[0].row_kind, "current");
  // Every listed path lies under "/", so all 5 count. Appending another slash to the root to form
  // a prefix would match none of them.
  EXPECT_EQ(root.rows[0].image_count, 5u);
  EXPECT_TRUE(std::none_of(root.rows.begin(), root.rows.end(), [](const auto& r) { return r.row_kind == "parent"; }));
}

}  // namespace
}  // namespace lumora::test
