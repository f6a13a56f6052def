// preview_bulk_rename through the real program, in Tokyo and in New York: the listing, the new
// names token by token, the counters, the three orders, the conflicts, the dates and the errors.
// Plus format_rename_date on its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <date/tz.h>

#include "batch/rename.hpp"
#include "library/library_fixtures.hpp"
#include "support/lumora_process.hpp"

namespace lumora::test {
namespace {

using nlohmann::json;

/// One program per zone, shared by every test of the file.
class RenamePreview : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tokyo = LumoraProcess::start({.env = {{"TZ", "Asia/Tokyo"}}}).release();
    new_york = LumoraProcess::start({.env = {{"TZ", "America/New_York"}}}).release();
    tokyo_ipc = IpcClient::connect(*tokyo).release();
    new_york_ipc = IpcClient::connect(*new_york).release();
  }
  static void TearDownTestSuite() {
    delete tokyo_ipc;
    delete new_york_ipc;
    delete tokyo;
    delete new_york;
  }

  static IpcClient::Answer preview(IpcClient& ipc, const fs::path& folder, const std::string& pattern,
                                   std::uint32_t start = 1, const std::string& sort = "name") {
    return ipc.invoke("preview_bulk_rename",
                      {{"folder", folder.string()}, {"pattern", pattern}, {"startIndex", start}, {"sortBy", sort}});
  }
  /// The new names of a successful preview.
  static std::vector<std::string> names(const IpcClient::Answer& answer) {
    EXPECT_TRUE(answer.ok) << answer.error;
    std::vector<std::string> out;
    for (const auto& row : answer.value) out.push_back(row.at("newName").get<std::string>());
    return out;
  }
  /// The file names of the rows' originals, in row order.
  static std::vector<std::string> originals(const IpcClient::Answer& answer) {
    EXPECT_TRUE(answer.ok) << answer.error;
    std::vector<std::string> out;
    for (const auto& row : answer.value) out.push_back(fs::path(row.at("original").get<std::string>()).filename());
    return out;
  }
  static std::vector<bool> conflicts(const IpcClient::Answer& answer) {
    std::vector<bool> out;
    for (const auto& row : answer.value) out.push_back(row.at("conflict").get<bool>());
    return out;
  }

  static inline LumoraProcess* tokyo = nullptr;
  static inline LumoraProcess* new_york = nullptr;
  static inline IpcClient* tokyo_ipc = nullptr;
  static inline IpcClient* new_york_ipc = nullptr;
};

TEST_F(RenamePreview, ListsTheMediaFilesDirectlyInTheFolder) {
  TempDir dir;
  const fs::path album = dir / "album";
  for (const char* name : {"a.jpg", "b.TIFF", "c.mp4", "d.pdf", "e.svg", "f.tif", "g.txt", "noext"}) write_file(album / name);
  write_file(album / "sub" / "deep.jpg");
  fs::create_directory(album / "folder.jpg");
  write_file(dir / "elsewhere.png");
  fs::create_symlink(dir / "elsewhere.png", album / "link.png");
  fs::create_symlink(dir / "nowhere.jpg", album / "dangling.jpg");
  fs::create_directory_symlink(album / "sub", album / "sublink.jpg");

  // Blanks around the folder text are trimmed.
  auto answer = preview(*tokyo_ipc, "  " + album.string() + "\t", "{name}");
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_THAT(originals(answer), ::testing::ElementsAre("a.jpg", "b.TIFF", "c.mp4", "d.pdf", "e.svg", "f.tif", "link.png"));
  // Records keep their field order, and originals are the folder joined with the name.
  EXPECT_EQ(answer.frame.find(fmt::format("[{{\"original\":\"{}\",\"newName\":\"a.jpg\",\"conflict\":false}}",
                                          (album / "a.jpg").string())),
            answer.frame.find("[{"));
  EXPECT_EQ(names(answer), (std::vector<std::string>{"a.jpg", "b.tiff", "c.mp4", "d.pdf", "e.svg", "f.tif", "link.png"}));

  fs::create_directory(dir / "nothing");
  auto none = preview(*tokyo_ipc, dir / "nothing", "{date}_{counter3}");
  ASSERT_TRUE(none.ok) << none.error;
  EXPECT_EQ(none.value, json::array());
}

TEST_F(RenamePreview, NamesFromThePattern) {
  TempDir dir;
  const fs::path album = dir / "My Album";
  write_jpeg(album / "Photo.JPG", {{"Exif.Photo.DateTimeOriginal", "2024:05:01 10:00:00"}});
  const struct {
    std::string pattern;
    std::uint32_t start;
    std::string expected;
  } cases[] = {
      // The screen's default pattern on a photo taken 2024-05-01 10:00.
      {"{date}_{counter3}", 1, "20240501_001.jpg"},
      {"{datetime}", 1, "20240501_100000.jpg"},
      {"{name}-{folder}-{ext}", 1, "Photo-My Album-jpg.jpg"},
      {"{counter2}|{counter3}|{counter4}", 7, "07_007_0007.jpg"},
      {"{counter2}", 1234, "1234.jpg"},  // wider than its token: written in full
      {"{counter4}", 4294967295u, "4294967295.jpg"},
      // The extension: a pattern ending in ".{ext}" has it once; the source's .JPG arrives lower-cased.
      {"{name}.{ext}", 1, "Photo.jpg"},
      {"x.JPG", 1, "x.JPG"},
      {"plain", 1, "plain.jpg"},
      {"{Date}{ext }", 1, "{Date}{ext }.jpg"},  // tokens are matched exactly
      // The nine characters and NUL become "_"; other control characters stay.
      {"a:b", 1, "a_b.jpg"},
      {"\"*/:<>?\\|", 1, "_________.jpg"},
      {std::string("a\0b", 3), 1, "a_b.jpg"},
      {"tab\tin", 1, "tab\tin.jpg"},
      // Trailing dots and spaces go, then white space at both ends; nothing left is "file".
      {". . .", 1, "file.jpg"},
      {"", 1, "file.jpg"},
      {"  name. . ", 1, "name.jpg"},
      {"\u3000wide\u3000", 1, "wide.jpg"},
      {"{name}.", 1, "Photo.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_THAT(names(preview(*tokyo_ipc, album, c.pattern, c.start)), ::testing::ElementsAre(c.expected));
  }
}

TEST_F(RenamePreview, TokensAreReplacedInTheirOrder) {
  TempDir dir;
  const fs::path album = dir / "{name}";
  write_file(album / "a{ext}{date}.png");
  set_mtime(album / "a{ext}{date}.png", 0);
  // {name} comes after {date}, so a stem's "{date}" stays; {ext} comes after {name}, so a stem's
  // "{ext}" is replaced; the folder's "{name}" comes last and stays.
  EXPECT_THAT(names(preview(*tokyo_ipc, album, "{name}~{folder}")), ::testing::ElementsAre("apng{date}~{name}.png"));
  // "{ext}" inside the pattern and the extension appended after it.
  write_file(dir / "bare" / "x.png");
  EXPECT_THAT(names(preview(*tokyo_ipc, dir / "bare", "[{name}]{ext}")), ::testing::ElementsAre("[x]png.png"));
}

TEST_F(RenamePreview, CountersStopAtTheLargestNumber) {
  TempDir dir;
  for (const char* name : {"1.jpg", "2.jpg", "3.jpg"}) write_file(dir / "c" / name);
  const auto near_end = preview(*tokyo_ipc, dir / "c", "{counter2}", 4294967294u);
  EXPECT_EQ(names(near_end), (std::vector<std::string>{"4294967294.jpg", "4294967295.jpg", "4294967295.jpg"}));
  EXPECT_EQ(conflicts(near_end), (std::vector<bool>{false, true, true}));
  const auto at_end = preview(*tokyo_ipc, dir / "c", "n{counter3}", 4294967295u);
  EXPECT_EQ(names(at_end), (std::vector<std::string>(3, "n4294967295.jpg")));
  EXPECT_EQ(conflicts(at_end), (std::vector<bool>{true, true, true}));
}

TEST_F(RenamePreview, ThreeStableOrders) {
  TempDir dir;
  const fs::path album = dir / "s";
  // Listing order decides between equal keys, so it is read back from the folder.
  write_jpeg(album / "b.jpg", {{"Exif.Photo.DateTimeOriginal", "2020:01:01 00:00:00"}});
  write_jpeg(album / "A.jpg");
  write_file(album / "c.png");
  write_file(album / "Ä.png");
  set_mtime(album / "b.jpg", 500);
  set_mtime(album / "A.jpg", 100);
  set_mtime(album / "c.png", 100);
  set_mtime(album / "Ä.png", 300);
  std::vector<std::string> listing;
  for (const auto& e : fs::directory_iterator(album)) listing.push_back(e.path().filename());
  auto listed_first = [&](const std::string& x, const std::string& y) {
    return std::find(listing.begin(), listing.end(), x) < std::find(listing.begin(), listing.end(), y);
  };
  auto tie = [&](std::string x, std::string y) {
    if (!listed_first(x, y)) std::swap(x, y);
    return std::vector<std::string>{x, y};
  };
  const auto ac = tie("A.jpg", "c.png");
  const std::vector<std::string> by_name = {"A.jpg", "b.jpg", "c.png", "Ä.png"};  // "ä" sorts after ASCII
  const std::vector<std::string> by_modified = {ac[0], ac[1], "Ä.png", "b.jpg"};
  // b.jpg's capture time (2020) sorts it last; the others date by their modification times.
  const std::vector<std::string> by_capture = {ac[0], ac[1], "Ä.png", "b.jpg"};
  EXPECT_EQ(originals(preview(*tokyo_ipc, album, "{name}", 1, "name")), by_name);
  EXPECT_EQ(originals(preview(*tokyo_ipc, album, "{name}", 1, "modified")), by_modified);
  EXPECT_EQ(originals(preview(*tokyo_ipc, album, "{name}", 1, "exif_date")), by_capture);
  set_mtime(album / "b.jpg", 50);  // now only the capture time keeps it last
  EXPECT_EQ(originals(preview(*tokyo_ipc, album, "{name}", 1, "exif_date")), by_capture);
  EXPECT_EQ(originals(preview(*tokyo_ipc, album, "{name}", 1, "modified")).front(), "b.jpg");
  for (const char* other : {"EXIF_DATE", "Modified", "", "size"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(originals(preview(*tokyo_ipc, album, "{name}", 1, other)), by_name);
  }
}

TEST_F(RenamePreview, Conflicts) {
  TempDir dir;
  const fs::path album = dir / "k";
  for (const char* name : {"01.jpg", "02.jpg", "03.jpg"}) write_file(album / name);
  fs::create_directory(album / "06.jpg");
  // 01 to 02 while 02 goes to 03: each takes another file's current name.
  EXPECT_EQ(conflicts(preview(*tokyo_ipc, album, "{counter2}", 2)), (std::vector<bool>{true, true, false}));
  // Its own name is no conflict.
  EXPECT_EQ(conflicts(preview(*tokyo_ipc, album, "{counter2}", 1)), (std::vector<bool>{false, false, false}));
  // A folder of that name.
  EXPECT_EQ(conflicts(preview(*tokyo_ipc, album, "{counter2}", 4)), (std::vector<bool>{false, false, true}));
  // No token: every row has the same name.
  EXPECT_EQ(conflicts(preview(*tokyo_ipc, album, "same")), (std::vector<bool>{true, true, true}));
  // Names keep their case here: P.jpg is another name than p.jpg, and P.JPG another than P.jpg.
  write_file(dir / "case" / "P.JPG");
  write_file(dir / "case" / "p.jpg");
  const auto cased = preview(*tokyo_ipc, dir / "case", "{name}");
  EXPECT_THAT(names(cased), ::testing::UnorderedElementsAre("P.jpg", "p.jpg"));  // equal name keys: listing order
  EXPECT_EQ(conflicts(cased), (std::vector<bool>{false, false}));
  // A name over 255 bytes cannot be made.
  const auto too_long = preview(*tokyo_ipc, album, std::string(252, 'a') + "{counter2}", 1);
  EXPECT_EQ(names(too_long)[0].size(), 258u);
  EXPECT_EQ(conflicts(too_long), (std::vector<bool>{true, true, true}));
  EXPECT_EQ(conflicts(preview(*tokyo_ipc, album, std::string(249, 'a') + "{counter2}", 1)),
            (std::vector<bool>{false, false, false}));  // 255 bytes exactly
}

TEST_F(RenamePreview, ANameThatIsNotUtf8KeepsItsBytesBesideItsLookAlike) {
  TempDir dir;
  write_file(dir / "u" / "\xff\xfe.jpg");
  write_file(dir / "u" / "\uFFFD\uFFFD.jpg");  // the lossy text of the other name
  const auto answer = preview(*tokyo_ipc, dir / "u", "{name}_{counter2}");
  ASSERT_TRUE(answer.ok) << answer.error;
  ASSERT_EQ(answer.value.size(), 2u);
  // In name order: U+FFFD begins with the byte 0xEF, before 0xFF.
  EXPECT_EQ(answer.value[0]["original"], (dir / "u").string() + "/\uFFFD\uFFFD.jpg");
  EXPECT_EQ(answer.value[0]["newName"], "\uFFFD\uFFFD_01.jpg");
  EXPECT_EQ(answer.value[1]["original"], (dir / "u").string() + "/\xff\xfe.jpg");
  EXPECT_EQ(answer.value[1]["newName"], "\xff\xfe_02.jpg");
  EXPECT_FALSE(answer.value[0]["conflict"]);
  EXPECT_FALSE(answer.value[1]["conflict"]);
}

TEST_F(RenamePreview, DatesInTheLocalZone) {
  TempDir dir;
  const fs::path album = dir / "d";
  write_file(album / "a_zero.png");
  set_mtime(album / "a_zero.png", 0);
  write_file(album / "b_last_second.png");
  set_mtime(album / "b_last_second.png", utc_seconds(2024, 5, 1, 14, 59, 59));
  write_file(album / "c_midnight.png");
  set_mtime(album / "c_midnight.png", utc_seconds(2024, 5, 1, 15, 0, 0));
  // A capture time is a wall-clock time: the same text in every zone.
  write_jpeg(album / "d_captured.jpg", {{"Exif.Photo.DateTimeOriginal", "2024:05:01 23:30:00"}});
  set_mtime(album / "d_captured.jpg", 0);
  EXPECT_EQ(names(preview(*tokyo_ipc, album, "{datetime}")),
            (std::vector<std::string>{"19700101_090000.png", "20240501_235959.png", "20240502_000000.png",
                                      "20240501_233000.jpg"}));
  EXPECT_EQ(names(preview(*new_york_ipc, album, "{datetime}")),
            (std::vector<std::string>{"19691231_190000.png", "20240501_105959.png", "20240501_110000.png",
                                      "20240501_233000.jpg"}));
  EXPECT_EQ(names(preview(*new_york_ipc, album, "{date}")),
            (std::vector<std::string>{"19691231.png", "20240501.png", "20240501.png", "20240501.jpg"}));
}

TEST_F(RenamePreview, ErrorsAndArgumentErrors) {
  TempDir dir;
  write_file(dir / "file.jpg");
  for (const std::string& folder : {(dir / "missing").string(), (dir / "file.jpg").string(), std::string("  "),
                                   std::string()}) {
    SCOPED_TRACE(folder);
    auto answer = preview(*tokyo_ipc, folder, "{name}");
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.error, "フォルダが見つかりません");
  }
  const json good = {{"folder", dir.path.string()}, {"pattern", "x"}, {"startIndex", 1}, {"sortBy", "name"}};
  const struct {
    const char* key;
    json value;  // null: the key is left out
  } bad[] = {
      {"folder", nullptr}, {"folder", 3},         {"pattern", nullptr},     {"pattern", json::array()},
      {"startIndex", -1},  {"startIndex", 1.5},   {"startIndex", 4294967296u}, {"startIndex", "1"},
      {"sortBy", nullptr}, {"sortBy", false},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(fmt::format("{} = {}", c.key, c.value.dump()));
    json args = good;
    if (c.value.is_null()) args.erase(c.key);
    else args[c.key] = c.value;
    auto answer = tokyo_ipc->invoke("preview_bulk_rename", args);
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.error.rfind(fmt::format("invalid args `{}` for command `preview_bulk_rename`: ", c.key), 0), 0u)
        << answer.error;
  }
  EXPECT_TRUE(fs::exists(dir / "file.jpg"));
}

TEST(FormatRenameDate, FixedZonesAndTheEdgesOfTheRange) {
  const auto* tokyo = date::locate_zone("Asia/Tokyo");
  const auto* utc = date::locate_zone("UTC");
  const struct {
    std::int64_t seconds;
    const date::time_zone* zone;
    const char* date;
    const char* datetime;
  } cases[] = {
      {0, tokyo, "19700101", "19700101_090000"},
      {0, utc, "19700101", "19700101_000000"},
      {1714575600, tokyo, "20240502", "20240502_000000"},
      {-1, utc, "19691231", "19691231_235959"},
      {253402300799, utc, "99991231", "99991231_235959"},
      {253402300800, utc, "", ""},
      {-62167219200, utc, "00000101", "00000101_000000"},
      {-62167219201, utc, "", ""},
      {INT64_MAX, tokyo, "", ""},
      {INT64_MIN, tokyo, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(format_rename_date(c.seconds, false, c.zone), c.date);
    EXPECT_EQ(format_rename_date(c.seconds, true, c.zone), c.datetime);
  }
}

}  // namespace
}  // namespace lumora::test
