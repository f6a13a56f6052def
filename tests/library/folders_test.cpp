// The album tree and the folder listings, from the list only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "library/library_fixtures.hpp"
#include "library/library_internal.hpp"

namespace lumora::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks the folder tree built from hand-made image entries, the two folder listings, and how a
// path is classified on disk. The tree tests pass entries, roots and a folder predicate straight
// to build_folder_tree, so their made-up paths need no files. The listing tests go through an App
// that shares one ImageList with the fixture and use real files in a temporary folder. Entries
// come from one helper that takes the name from the path and, when ts is 0, reuses the modified
// time as the timeline time.
ImageEntry entry(std::string path, std::uint64_t modified, std::uint64_t ts = 0) {
  ImageEntry e;
  e.path = std::move(path);
  e.name = fs::path(e.path).filename().string();
  e.modified = modified;
  e.timeline_sort_ts = ts == 0 ? modified : ts;
  return e;
}

// Serialises the tree as ordered JSON, so a comparison pins the order of the fields as well as
// their values. The predicate answers true only for paths listed in folders, and by default for
// none.
std::string tree_json(const std::vector<ImageEntry>& entries, const std::vector<std::string>& roots,
                      const std::vector<std::string>& folders = {}) {
  const auto trees = build_folder_tree(entries, roots, [&](const std::string& path) {
    return std::find(folders.begin(), folders.end(), path) != folders.end();
  });
  return nlohmann::ordered_json(trees).dump();
}

std::vector<std::string> names(const FolderTreeNode& node) {
  std::vector<std::string> out;
  for (const auto& child : node.children) out.push_back(child.name);
  return out;
}

// The predicate accepts /home/u/OneDrive/Pictures, which is not among the roots, yet it is
// expected twice: as a child of OneDrive and as a top-level tree. /data/Photos holds no images and
// is left out, while the equally empty /home/u/Pictures stays with zero counts.
TEST(FolderTree, OneDrivePicturesAndProfileRootsShownByName) {
  const std::string a = "/home/u/OneDrive/Pictures/a.jpg";
  const std::string pictures_node =
      R"({"name":"Pictures","path":"/home/u/OneDrive/Pictures","children":[],"image_count":1,"direct_image_count":1,)"
      R"("direct_latest_image":")" + a + R"(","latest_image":")" + a + R"("})";
  EXPECT_EQ(tree_json({entry(a, 10)}, {"/home/u/Pictures", "/home/u/OneDrive", "/data/Photos"},
                      {"/home/u/OneDrive/Pictures"}),
            "[" R"({"name":"OneDrive","path":"/home/u/OneDrive","children":[)" + pictures_node +
                R"(],"image_count":1,"direct_image_count":0,"direct_latest_image":null,"latest_image":")" + a +
                R"("},)" + pictures_node +
                R"(,{"name":"Pictures","path":"/home/u/Pictures","children":[],"image_count":0,)"
                R"("direct_image_count":0,"direct_latest_image":null,"latest_image":null}])");
}

TEST(FolderTree, CountsAlongAChainWithoutDirectImages) {
  // Both images lie two levels below the root, so /r and 2021 each count 2 through their
  // descendants, and b.jpg (time 2) must rise as the cover through both.
  const auto trees = build_folder_tree({entry("/r/2021/trip/a.jpg", 1), entry("/r/2021/trip/b.jpg", 2)}, {"/r"},
                                       [](const std::string&) { return false; });
  ASSERT_EQ(trees.size(), 1u);  // shown because it holds media
  const auto& r = trees[0];
  EXPECT_EQ(r.direct_image_count, 0u);
  EXPECT_EQ(r.image_count, 2u);
  ASSERT_EQ(r.children.size(), 1u);
  EXPECT_EQ(r.children[0].name, "2021");
  EXPECT_EQ(r.children[0].image_count, 2u);
  ASSERT_EQ(r.children[0].children.size(), 1u);
  const auto& trip = r.children[0].children[0];
  EXPECT_EQ(trip.path, "/r/2021/trip");
  EXPECT_EQ(trip.direct_image_count, 2u);
  EXPECT_EQ(trip.latest_image, "/r/2021/trip/b.jpg");
  EXPECT_EQ(r.latest_image, "/r/2021/trip/b.jpg");
}

// The direct image has time 100, but the cover comes from the subfolders: a offers 10, b offers 20
// from mid.jpg, so b wins. The count still takes in everything: 1 direct + 1 in a + 2 in b = 4.
TEST(FolderTree, SubfolderCoverBeatsANewerDirectImage) {
  const auto trees = build_folder_tree(
      {entry("/r/new.jpg", 100), entry("/r/a/old.jpg", 10), entry("/r/b/older.jpg", 5), entry("/r/b/mid.jpg", 20)},
      {"/r"}, [](const std::string&) { return false; });
  ASSERT_EQ(trees.size(), 1u);
  EXPECT_EQ(trees[0].direct_latest_image, "/r/new.jpg");
  EXPECT_EQ(trees[0].latest_image, "/r/b/mid.jpg");
  EXPECT_EQ(trees[0].image_count, 4u);
}

TEST(FolderTree, ChildrenInByteOrderAndUnshownRoots) {
  const auto trees =
      build_folder_tree({entry("/r/Holiday/a.jpg", 1), entry("/r/2021/b.jpg", 1), entry("/r/holiday/c.jpg", 1),
                         entry("/r/写真/d.jpg", 1), entry("/elsewhere/e.jpg", 1)},
                        {"/r", "/empty", "/home/u/Downloads", "/home/u/ピクチャ"}, [](const std::string&) { return false; });
  // /empty is dropped, the Downloads and ピクチャ roots stay without images, and /elsewhere/e.jpg lies
  // under no root and makes no tree. The trees come out sorted by path, although /r was given
  // first.
  ASSERT_EQ(trees.size(), 3u);
  EXPECT_EQ(trees[0].path, "/home/u/Downloads");
  EXPECT_EQ(trees[1].path, "/home/u/ピクチャ");
  EXPECT_EQ(trees[2].path, "/r");
  // Upper case sorts before lower case, and the two names stay separate folders. By first byte:
  // '2' is 0x32, 'H' 0x48, 'h' 0x68 and 写 starts with 0xE5.
  EXPECT_THAT(names(trees[2]), ElementsAre("2021", "Holiday", "holiday", "写真"));
}

// With no entries and a predicate that rejects every path, the last part of the root decides:
// Pictures stays, Photos does not.
TEST(FolderTree, EmptyListShowsOnlyRootsKeptByName) {
  EXPECT_EQ(tree_json({}, {"/data/Photos", "/home/u/Pictures"}),
            R"([{"name":"Pictures","path":"/home/u/Pictures","children":[],"image_count":0,"direct_image_count":0,)"
            R"("direct_latest_image":null,"latest_image":null}])");
  EXPECT_EQ(tree_json({}, {}), "[]");
}

// The trailing slash stays in the root's path but not in its name, and the child path must not get
// a doubled slash. "/" has no last part, so its name is the path itself.
TEST(FolderTree, RootWithTrailingSlashAndRootFolder) {
  const auto trees = build_folder_tree({entry("/data/Photos/x/a.jpg", 1), entry("/top.jpg", 2)}, {"/data/Photos/", "/"},
                                       [](const std::string&) { return false; });
  ASSERT_EQ(trees.size(), 2u);
  EXPECT_EQ(trees[0].path, "/");
  EXPECT_EQ(trees[0].name, "/");
  EXPECT_EQ(trees[0].direct_image_count, 1u);
  EXPECT_EQ(trees[1].path, "/data/Photos/");
  EXPECT_EQ(trees[1].name, "Photos");
  EXPECT_EQ(trees[1].image_count, 1u);
  ASSERT_EQ(trees[1].children.size(), 1u);
  EXPECT_EQ(trees[1].children[0].path, "/data/Photos/x");
}

// Members are initialised in declaration order, so list must stay above app, whose initialiser
// uses it. SetUp fills the entries after app exists, and the listings see them because both hold
// the same ImageList.
class FolderListings : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<ImageList> list = std::make_shared<ImageList>();
  shell::App app = library_app(list);
  std::string p(const char* rest) const { return (dir / rest).string(); }

  void SetUp() override {
    // P2 begins with the same letter as P, so a prefix match that ignored the separator would
    // wrongly take in P2/c.jpg. The files exist on disk so that a link to P can be resolved to
    // them.
    for (const char* f : {"P/a.jpg", "P/2020/b.jpg", "P2/c.jpg", "P/tie1.jpg", "P/tie2.jpg"}) write_file(dir / f);
    list->entries = {entry(p("P/a.jpg"), 30), entry(p("P/2020/b.jpg"), 40), entry(p("P2/c.jpg"), 50),
                     entry(p("P/tie1.jpg"), 20), entry(p("P/tie2.jpg"), 20)};
  }
  static std::vector<std::string> paths(const std::vector<ImageEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.path);
    return out;
  }
};

// Results run from newest to oldest: 40, 30, 20, 20. The two ties come out as tie1 then tie2,
// which is both their list order and their path order. The direct listing drops only 2020/b.jpg.
TEST_F(FolderListings, AtOrUnderAndDirectlyIn) {
  // A trailing slash and surrounding white space, including the ideographic space U+3000, must not
  // change the result.
  for (const std::string& folder : {p("P"), p("P") + "/", " " + p("P") + "\u3000"}) {
    EXPECT_THAT(paths(get_images_in_folder(app, folder)),
                ElementsAre(p("P/2020/b.jpg"), p("P/a.jpg"), p("P/tie1.jpg"), p("P/tie2.jpg")))
        << folder;
    EXPECT_THAT(paths(get_images_directly_in_folder(app, folder)),
                ElementsAre(p("P/a.jpg"), p("P/tie1.jpg"), p("P/tie2.jpg")))
        << folder;
  }
  EXPECT_THAT(paths(get_images_in_folder(app, p("p"))), IsEmpty());  // names keep their case here

  // a link to the folder finds the same entries through the canonical forms
  fs::create_symlink(dir / "P", dir / "L");
  EXPECT_EQ(paths(get_images_in_folder(app, p("L"))).size(), 4u);
  EXPECT_EQ(paths(get_images_directly_in_folder(app, p("L"))).size(), 3u);
}

// With the folder gone there is nothing on disk to resolve, so matching rests on the path text.
// The listings also keep entries whose files no longer exist.
TEST_F(FolderListings, DeletedFolderStillMatchesByKey) {
  fs::remove_all(dir / "P");
  EXPECT_EQ(get_images_in_folder(app, p("P")).size(), 4u);
  EXPECT_THAT(paths(get_images_directly_in_folder(app, p("P/2020"))), ElementsAre(p("P/2020/b.jpg")));
}

// Links are followed: one to a folder counts as a directory, and one whose target is absent counts
// as missing although the link itself exists. White space around the path is trimmed, and an empty
// path is missing.
TEST(PathEntryKind, Table) {
  TempDir dir;
  write_file(dir / "f.jpg");
  fs::create_directories(dir / "d");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  fs::create_symlink(dir / "d", dir / "link-to-d");
  const struct {
    std::string path;
    const char* kind;
  } cases[] = {
      {(dir / "d").string(), "directory"}, {" " + (dir / "d").string() + " ", "directory"},
      {(dir / "link-to-d").string(), "directory"}, {(dir / "f.jpg").string(), "file"},
      {(dir / "missing").string(), "missing"},     {(dir / "dangling").string(), "missing"},
      {"", "missing"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_entry_kind(c.path), c.kind) << c.path;
}

}  // namespace
}  // namespace lumora::test
