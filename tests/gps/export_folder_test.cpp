// The export folder's helpers: replacing a file whole, the photo and thumbnail names, the copy of a
// library tree and the page's form of the document.
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "gps/export_internal.hpp"
#include "library/library_fixtures.hpp"
#include "metadata/exif_fixtures.hpp"

namespace lumora::test {
namespace {

// Exercises the export helpers on real temporary folders and compares exact names, bytes and error
// texts, so a change of wording or numbering shows up here. This helper lists a folder sorted,
// because directory order is unspecified, and includes leftovers such as temporary files, which
// the replacement test relies on.
std::vector<std::string> names_with_temps(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ExportFolder, ReplacingAFileWholeOrNotAtAll) {
  TempDir dir;
  const fs::path file = dir / "map_data.json";
  ASSERT_TRUE(write_file_replacing(file, "old"));
  ASSERT_TRUE(write_file_replacing(file, "new"));
  EXPECT_EQ(read_file(file), "new");

  // A write cut short (the file size limit of the process): the old file stays, no temporary one.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process; ignored, the oversized write fails with error 27 instead.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered, so the process may raise it again afterwards. The 1000 bytes
  // written below run past these 100.
  small.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto failed = write_file_replacing(file, std::string(1000, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  // Checked only after the limit and handler are back, since a failed ASSERT leaves the test at
  // once and later tests would inherit them.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "File too large (os error 27)");
  EXPECT_EQ(read_file(file), "new");
  EXPECT_EQ(names_with_temps(dir.path), std::vector<std::string>{"map_data.json"});

  // The parent folder is not created on the way; its absence is reported as an error.
  const auto missing = write_file_replacing(dir / "no" / "x.kml", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(ExportFolder, PhotoAndThumbnailNames) {
  const struct {
    std::string path, file_name;
  } names[] = {{"/trip/IMG_0001.JPG", "IMG_0001.JPG"}, {"/trip/", "photo"}, {"/trip/a\xff.jpg", "photo"}, {"旅.jpg", "旅.jpg"}};
  // A path with no last part and a name that is not valid UTF-8 both fall back to "photo".
  for (const auto& c : names) EXPECT_EQ(file_name_or_photo(c.path), c.file_name) << c.path;

  TempDir dir;
  const fs::path thumbs = dir / "thumbs";
  fs::create_directories(thumbs);
  // Names are compared without regard to case, so img_0001 after IMG_0001 becomes img_0001-2, and
  // the later IMG_0001-2 then clashes with that and becomes IMG_0001-2-2. A source lying in the
  // thumbs folder keeps its own name reserved, so its thumbnail is keep-2.jpg and the next keep
  // gets 3.
  const auto got = thumbnail_names({"/a/IMG_0001.JPG", "/b/img_0001.heic", "/c/a.b.jpg", "/d/.hidden", "/e/x\xff.jpg",
                                    (thumbs / "keep.jpg").string(), "/f/keep.png", "/g/IMG_0001-2.jpg"},
                                   thumbs);
  EXPECT_EQ(got, (std::vector<std::string>{"IMG_0001.jpg", "img_0001-2.jpg", "a.b.jpg", ".hidden.jpg", "photo.jpg",
                                           "keep-2.jpg", "keep-3.jpg", "IMG_0001-2-2.jpg"}));
}

TEST(ExportFolder, CopyOfALibraryTree) {
  TempDir dir;
  write_file(dir / "from" / "leaflet.js", "L");
  write_file(dir / "from" / "images" / "marker.png", "png");
  write_file(dir / "to" / "leaflet.js", "older");
  write_file(dir / "to" / "mine.txt", "stays");
  // The copy merges into an existing folder: files of the same name are overwritten, others stay.
  ASSERT_TRUE(copy_dir_recursive(dir / "from", dir / "to"));
  EXPECT_EQ(read_file(dir / "to" / "leaflet.js"), "L");
  EXPECT_EQ(read_file(dir / "to" / "images" / "marker.png"), "png");
  EXPECT_EQ(read_file(dir / "to" / "mine.txt"), "stays");

  const auto missing = copy_dir_recursive(dir / "nothing", dir / "to2");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "読み込み: No such file or directory (os error 2)");
  write_file(dir / "a-file", "x");
  // A regular file stands where a parent folder is needed, so creating the target fails before
  // anything is copied.
  const auto blocked = copy_dir_recursive(dir / "from", dir / "a-file" / "sub");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().rfind("ディレクトリ作成: ", 0), 0u) << blocked.error();
}

TEST(ExportFolder, DocumentForms) {
  const nlohmann::json doc = {{"photos", nlohmann::json::array({{{"fileName", "</script><b>.jpg"}}})}, {"mode", "gpsLog"},
                              {"stats", {{"photoCount", 1}, {"durationSec", 12.0}}}, {"tracks", nlohmann::json::array()}};
  // Escaping "<" keeps a file name from closing the script element around the data. Members come
  // out sorted by name, whatever order they were given in.
  EXPECT_EQ(map_data_for_page(doc),
            R"({"mode":"gpsLog","photos":[{"fileName":"\u003c/script>\u003cb>.jpg"}],"stats":{"durationSec":12.0,"photoCount":1},"tracks":[]})");
  EXPECT_EQ(nlohmann::json::parse(map_data_for_page(doc)), doc);
  // The indented form leaves "<" as it is.
  EXPECT_EQ(map_data_pretty(doc),
            "{\n  \"mode\": \"gpsLog\",\n  \"photos\": [\n    {\n      \"fileName\": \"</script><b>.jpg\"\n    }\n  ],\n"
            "  \"stats\": {\n    \"durationSec\": 12.0,\n    \"photoCount\": 1\n  },\n  \"tracks\": []\n}");
}

}  // namespace
}  // namespace lumora::test
