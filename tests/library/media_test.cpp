// Media kinds, image entries, the removal rule, the thumbnail-folder test and the folder walker.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "library/library_fixtures.hpp"
#include "library/library_internal.hpp"
#include "core/command_table.hpp"
#include "main/startup.hpp"

namespace lumora::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Keeps the order of the entries, so comparing the result checks their order too.
std::vector<std::string> paths_of(const std::vector<ImageEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.path);
  return out;
}

// None of these paths has to exist. Only the last component counts, its last extension decides,
// and case is ignored: a.jpg.txt is no media and neither is /dir.jpg/file. A name that is only a
// dot and letters, such as .jpg, has no extension, and notes.pdf. has an empty one.
TEST(MediaKinds, ByNameOnly) {
  const struct {
    const char* path;
    bool media;
  } cases[] = {
      {"IMG_0001.JPG", true}, {"clip.MoV", true},      {"scan.Pdf", true},        {"movie.m4v", true},
      {"sticker.webp", true}, {"a.jpeg", true},        {"b.png", true},           {"c.bmp", true},
      {"d.gif", true},        {"e.svg", true},         {"f.tiff", true},          {"g.heic", true},
      {"h.HEIF", true},       {"i.avif", true},        {"j.mp4", true},           {"k.webm", true},
      {"/x/y/holiday.jpg", true},  // a folder of that name passes too: callers test the type
      {"/x/a.jpg/", true},         // the trailing slash is ignored
      {"..jpg", true},             // the stem is "."
      {"photo.TIF", true},    {"archive.tar.gz", false}, {"README", false},      {".jpg", false},
      {"notes.pdf.", false},  {"/x/..", false},          {"", false},            {"/", false},
      {"a.jpg.txt", false},   {"a.mp3", false},          {"/dir.jpg/file", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_media_path(c.path), c.media) << c.path;
  }
}

TEST(ImageEntries, FromMetadataAndAsJson) {
  TempDir dir;
  write_file(dir / "a.jpg", std::string(12345, 'x'));
  // Set after writing, since the write itself gives the file the current time.
  set_mtime(dir / "a.jpg", 1700000000);
  const auto entry = make_image_entry(dir / "a.jpg");
  ASSERT_TRUE(entry);
  // The ordered type keeps the keys in the order in which the conversion adds them, so this fixes
  // the order as well as the values.
  EXPECT_EQ(nlohmann::ordered_json(*entry).dump(),
            R"({"path":")" + (dir / "a.jpg").string() +
                R"(","name":"a.jpg","modified":1700000000,"size":12345,"timeline_sort_ts":1700000000})");

  // before 1970: 0 for both times
  write_file(dir / "old.png");
  // One day before the start of 1970. The entry must hold 0 and not a negative number or one
  // wrapped round to a huge value.
  set_mtime(dir / "old.png", -86400);
  const auto old = make_image_entry(dir / "old.png");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->modified, 0u);
  EXPECT_EQ(old->timeline_sort_ts, 0u);

  // folders, FIFOs and missing files are no entries, whatever their names
  fs::create_directories(dir / "album.jpg");
  // Opening a FIFO for reading blocks until a writer comes, so the type has to be found from the
  // metadata, without opening the file.
  ASSERT_EQ(::mkfifo((dir / "pipe.jpg").c_str(), 0600), 0);
  EXPECT_FALSE(make_image_entry(dir / "album.jpg"));
  EXPECT_FALSE(make_image_entry(dir / "pipe.jpg"));
  EXPECT_FALSE(make_image_entry(dir / "gone.jpg"));

  // a link counts as its target and keeps its own path
  fs::create_symlink(dir / "a.jpg", dir / "link.jpg");
  const auto linked = make_image_entry(dir / "link.jpg");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->path, (dir / "link.jpg").string());
  // The size of the target, not the length of the link's own text.
  EXPECT_EQ(linked->size, 12345u);
}

TEST(ImageEntries, ImagesUpdatedPayloadAlwaysHasItsKey) {
  // With nothing removed the key still carries an empty list, so a receiver can read it without
  // testing for it.
  EXPECT_EQ(nlohmann::json(ImagesUpdatedPayload{}).dump(), R"({"removed_paths":[]})");
  EXPECT_EQ(nlohmann::json(ImagesUpdatedPayload{{"/p/a.jpg"}}).dump(), R"({"removed_paths":["/p/a.jpg"]})");
}

TEST(ImageEntries, RemoveEntriesAtOrUnder) {
  // Makes a fresh list for every case, because the removal changes the list in place.
  const auto list = [] {
    std::vector<ImageEntry> v;
    for (const char* p : {"/p/a.jpg", "/p/sub/b.jpg", "/p2/c.jpg", "/p/sub/deeper/d.jpg", "/P/e.jpg"}) v.push_back({p});
    return v;
  };
  // A path matches an entry that equals it or lies below it at a slash. So /p takes /p/sub/b.jpg
  // but not /p2/c.jpg, and /p/su takes nothing although /p/sub/b.jpg begins with the same letters.
  const struct {
    const char* removed;
    std::vector<std::string> left;
  } cases[] = {
      {"/p", {"/p2/c.jpg", "/P/e.jpg"}},  // a folder takes everything below, keeps /p2 and the other case
      {"/p/", {"/p2/c.jpg", "/P/e.jpg"}},
      {"/p/sub", {"/p/a.jpg", "/p2/c.jpg", "/P/e.jpg"}},
      {"/p/a.jpg", {"/p/sub/b.jpg", "/p2/c.jpg", "/p/sub/deeper/d.jpg", "/P/e.jpg"}},
      {"/p/su", {"/p/a.jpg", "/p/sub/b.jpg", "/p2/c.jpg", "/p/sub/deeper/d.jpg", "/P/e.jpg"}},
      {"/nothing", {"/p/a.jpg", "/p/sub/b.jpg", "/p2/c.jpg", "/p/sub/deeper/d.jpg", "/P/e.jpg"}},
  };
  for (const auto& c : cases) {
    auto entries = list();
    remove_entries_for_path(entries, c.removed);
    EXPECT_EQ(paths_of(entries), c.left) << c.removed;
  }
}

TEST(ImageEntries, RenamedInPlace) {
  std::vector<ImageEntry> entries;
  // Every entry starts with the name "x", so an entry that was really renamed shows by its name,
  // which is then taken from the new path.
  for (const char* p : {"/p/a.jpg", "/p/b.jpg", "/p/c.jpg", "/p/new-c.jpg", "/p/A.jpg"}) entries.push_back({p, "x"});
  // The third pair names a file that is not listed; it must not add an entry for /p/y.jpg. Five
  // entries become four, because c.jpg gives way to the new-c.jpg already there.
  rename_entries(entries, {{"/p/a.jpg", "/p/z.jpg"}, {"/p/c.jpg", "/p/new-c.jpg"}, {"/p/gone.jpg", "/p/y.jpg"}});
  // a.jpg keeps its place under the new name; c.jpg's new name was listed already (the watcher
  // saw it first), so its old entry goes; A.jpg is another file here.
  std::vector<std::string> got;
  for (const auto& e : entries) got.push_back(e.path + "|" + e.name);
  EXPECT_EQ(got, (std::vector<std::string>{"/p/z.jpg|z.jpg", "/p/b.jpg|x", "/p/new-c.jpg|x", "/p/A.jpg|x"}));
}

// An absent value and an empty text mean different things here: a.jpg has the empty text as its
// parent, while / has no parent at all.
TEST(PathTexts, ComponentsAndParents) {
  EXPECT_EQ(last_component("/a/b.jpg"), "b.jpg");
  EXPECT_EQ(last_component("/a/b/"), "b");
  EXPECT_EQ(last_component("/"), std::nullopt);
  EXPECT_EQ(last_component("/a/.."), std::nullopt);
  EXPECT_EQ(parent_text("/a/b.jpg"), "/a");
  EXPECT_EQ(parent_text("/a.jpg"), "/");
  EXPECT_EQ(parent_text("a.jpg"), "");
  EXPECT_EQ(parent_text("/"), std::nullopt);
  EXPECT_EQ(join_text("/a/", "b"), "/a/b");
  EXPECT_EQ(join_text("/a", "b"), "/a/b");
  // The name must be OneDrive itself or go on with a separator, as in the next two lines;
  // OneDriveTemp goes on with a letter and is refused.
  EXPECT_TRUE(is_onedrive_folder_name("/h/OneDrive"));
  EXPECT_TRUE(is_onedrive_folder_name("/h/OneDrive - Personal"));
  EXPECT_TRUE(is_onedrive_folder_name("/h/OneDrive-Team"));
  EXPECT_FALSE(is_onedrive_folder_name("/h/OneDriveTemp"));
}

TEST(ThumbCache, FolderAndBelowOnly) {
  TempDir dir;
  shell::App app = library_app();
  ScopedEnv data("XDG_DATA_HOME", dir.path.string());
  // Built while XDG_DATA_HOME points into the temporary folder, since the expected cache path is
  // that folder, the identifier given by library_app and then thumbs.
  const ThumbCacheFilter filter(app);
  const std::string cache = (dir / "com.user.lumora" / "thumbs").string();
  EXPECT_EQ(filter.folder(), cache);
  EXPECT_TRUE(filter.contains(cache));
  EXPECT_TRUE(filter.contains(cache + "/"));
  EXPECT_TRUE(filter.contains(cache + "/ab/cd.jpg"));
  // The sibling thumbs2 begins with the same text, so a bare prefix comparison would wrongly take
  // it for the cache.
  EXPECT_FALSE(filter.contains(cache + "2/x.jpg"));
  EXPECT_FALSE(filter.contains((dir / "com.user.lumora" / "Thumbs" / "x.jpg").string()));  // case is kept on Linux
}

// Gives each test a folder of its own and one error list, which the walks of that test share.
class Walker : public ::testing::Test {
 protected:
  TempDir dir;
  std::vector<std::string> errors;
  std::vector<ImageEntry> walk(const fs::path& root) { return collect_scan_entries(root, kUnlimitedDepth, errors); }
  // The order in which a folder is read is up to the file system, so the paths are sorted before
  // comparing. They are cut by text alone, so a path that leads through a link keeps the link's
  // name.
  std::vector<std::string> relative(const std::vector<ImageEntry>& entries, const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(fs::path(e.path).lexically_relative(root).string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(Walker, MediaFilesAtAnyDepthInPreOrder) {
  const fs::path root = dir / "Pictures";
  write_file(root / "a.jpg");
  write_file(root / "b.txt");
  write_file(root / "sub" / "c.MOV");
  write_file(root / "sub" / "deep" / "d.pdf");
  // The folder and the FIFO below have media names but are not regular files, so they must not
  // become entries or errors.
  fs::create_directories(root / "folder.jpg");
  ASSERT_EQ(::mkfifo((root / "fifo.png").c_str(), 0600), 0);
  const auto entries = walk(root);
  EXPECT_THAT(relative(entries, root), ElementsAre("a.jpg", "sub/c.MOV", "sub/deep/d.pdf"));
  EXPECT_THAT(errors, IsEmpty());

  // a subfolder's contents follow the subfolder directly: sub/c.MOV and sub/deep/d.pdf are neighbours
  const auto paths = paths_of(entries);
  const auto c = std::find(paths.begin(), paths.end(), (root / "sub" / "c.MOV").string());
  const auto d = std::find(paths.begin(), paths.end(), (root / "sub" / "deep" / "d.pdf").string());
  ASSERT_NE(c, paths.end());
  // Which of the two comes first depends on the file system. They must still be neighbours: a.jpg,
  // from the root, may come before or after both but not between them.
  EXPECT_EQ(std::abs(std::distance(c, d)), 1);

  // the root as given, a trailing slash included, prefixes every path once
  const auto again = walk(root.string() + "/");
  ASSERT_EQ(again.size(), 3u);
  // Joining a name to a root that already ends in a slash must not produce a second one.
  for (const auto& e : again) EXPECT_TRUE(e.path.starts_with(root.string() + "/") && e.path.find("//") == std::string::npos) << e.path;
}

TEST_F(Walker, LinksSkippedOutsideOneDriveFollowedInside) {
  // The first folder has no OneDrive name in its path, the second has one in a parent, and the
  // third is one itself, in lower case. So the rule looks beyond the last component and ignores
  // case.
  for (const char* folder : {"Pictures", "OneDrive - Team/Pictures", "onedrive-backup"}) {
    const fs::path root = dir / folder;
    write_file(dir / "outside" / "o.jpg");
    write_file(root / "own.jpg");
    fs::create_symlink(dir / "outside", root / "linked-folder");
    fs::create_symlink(dir / "outside" / "o.jpg", root / "linked.jpg");
    fs::create_symlink(dir / "nowhere.jpg", root / "dangling.jpg");
    fs::create_symlink(root, root / "loop");
    // Emptied for each folder, so that the counts below belong to this walk alone.
    errors.clear();
    const auto found = relative(walk(root), root);
    if (std::string(folder) == "Pictures") {
      EXPECT_THAT(found, ElementsAre("own.jpg")) << folder;
      EXPECT_THAT(errors, IsEmpty()) << folder;
    } else {
      // Files reached through a link are listed under the link's path, not under the folder
      // `outside`.
      EXPECT_THAT(found, ElementsAre("linked-folder/o.jpg", "linked.jpg", "own.jpg")) << folder;
      EXPECT_EQ(errors.size(), 2u) << folder;  // the dangling link and the loop
    }
  }
}

TEST_F(Walker, ErrorListHoldsAtMost24Texts) {
  const fs::path root = dir / "OneDrive";
  write_file(root / "kept.jpg");
  // Each of these 30 links points to nothing and is an error inside OneDrive, which is more than
  // the list holds. The walk must go on past the limit and still return kept.jpg.
  for (int i = 0; i < 30; ++i) fs::create_symlink(dir / ("missing" + std::to_string(i)), root / ("l" + std::to_string(i)));
  EXPECT_EQ(walk(root).size(), 1u);
  EXPECT_EQ(errors.size(), kMaxWalkErrors);
}

TEST_F(Walker, RootThatIsMissingOrALink) {
  EXPECT_THAT(walk(dir / "missing"), IsEmpty());
  // A root that cannot be read gives an empty result and one error text; nothing is thrown.
  EXPECT_EQ(errors.size(), 1u);

  // the root itself is entered also when it is a link
  write_file(dir / "real" / "x.jpg");
  fs::create_symlink(dir / "real", dir / "Pictures");
  // Links below this folder would be skipped, as its name is not a OneDrive one, yet the root is
  // followed. The entry keeps the path as asked for, not that of the target.
  EXPECT_THAT(paths_of(walk(dir / "Pictures")), ElementsAre((dir / "Pictures" / "x.jpg").string()));
}

// Ties each command name to the kind it is registered with: among these, the scan and the file
// watcher are async, the day groups are blocking and the rest are sync. A change of kind in the
// table has to be made here too.
TEST(CommandTable, LibraryCommandsWithTheirKinds) {
  const auto& table = command_table();
  const struct {
    const char* name;
    CommandKind kind;
  } cases[] = {
      {"get_effective_scan_roots", CommandKind::sync},
      {"scan_all_images", CommandKind::async},
      {"start_file_watcher", CommandKind::async},
      {"hydrate_timeline_sort_timestamps", CommandKind::sync},
      {"get_all_images", CommandKind::sync},
      {"get_date_groups", CommandKind::blocking},
      {"get_folder_tree", CommandKind::sync},
      {"get_images_in_folder", CommandKind::sync},
      {"get_images_directly_in_folder", CommandKind::sync},
      {"get_image_paths_in_folder", CommandKind::sync},
      {"path_entry_kind", CommandKind::sync},
      {"get_subfolders", CommandKind::sync},
      {"probe_directory_scan_path", CommandKind::sync},
      {"scan_folder_media_for_viewer", CommandKind::sync},
      {"get_viewer_folder_nav_modal", CommandKind::sync},
      {"get_media_extensions", CommandKind::sync},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(table.kind_of(c.name), c.kind) << c.name;
  }
}

}  // namespace
}  // namespace lumora::test
