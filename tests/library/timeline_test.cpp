// Timeline sort times from EXIF dates and the day groups, in the machine's local time zone.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "library/library_fixtures.hpp"
#include "library/library_internal.hpp"
#include "core/command_table.hpp"
#include "main/startup.hpp"
#include "metadata/metadata.hpp"
#include "support/time_scale.hpp"

namespace lumora::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* tokyo = "Asia/Tokyo";
constexpr const char* new_york = "America/New_York";

std::uint64_t u(std::int64_t seconds) { return static_cast<std::uint64_t>(seconds); }

TEST(TimelineDays, CutAtLocalMidnight) {
  const struct {
    const char* zone;
    std::int64_t seconds;
    const char* day;
  } cases[] = {
      {tokyo, utc_seconds(2021, 3, 3, 14, 59, 59), "2021/03/03"},
      {tokyo, utc_seconds(2021, 3, 3, 15, 0, 0), "2021/03/04"},
      {tokyo, 0, "1970/01/01"},
      {new_york, utc_seconds(2021, 3, 3, 4, 59, 59), "2021/03/02"},
      {new_york, utc_seconds(2021, 3, 3, 5, 0, 0), "2021/03/03"},
      {new_york, utc_seconds(2021, 7, 3, 3, 59, 59), "2021/07/02"},  // summer time: UTC-4
      {new_york, utc_seconds(2021, 7, 3, 4, 0, 0), "2021/07/03"},
      {"UTC", utc_seconds(2021, 3, 3, 23, 59, 59), "2021/03/03"},
  };
  for (const auto& c : cases) {
    ScopedEnv tz("TZ", c.zone);
    EXPECT_EQ(timeline_day_text(u(c.seconds)), c.day) << c.zone << " " << c.seconds;
  }
}

ImageEntry timed_entry(std::string path, std::uint64_t ts, std::uint64_t modified = 0) {
  ImageEntry e;
  e.path = std::move(path);
  e.name = fs::path(e.path).filename().string();
  e.modified = modified;
  e.timeline_sort_ts = ts;
  return e;
}

class DateGroups : public ::testing::Test {
 protected:
  ScopedEnv tz{"TZ", tokyo};
  TempDir dir;
  std::string gone(const char* name) const { return (dir / "gone" / name).string(); }
};

TEST_F(DateGroups, DaysNewestFirstWithTheirPaths) {
  EXPECT_THAT(build_date_groups({}), IsEmpty());

  const auto t = [](int d, int h) { return u(utc_seconds(2021, 3, d, h, 0, 0)); };
  const auto groups = build_date_groups({
      timed_entry(gone("a.jpg"), t(3, 10)),  // 2021/03/03 19:00 in Tokyo
      timed_entry(gone("b.jpg"), t(3, 15)),  // 2021/03/04 00:00
      timed_entry(gone("c.jpg"), t(3, 14)),  // 2021/03/03 23:00
      timed_entry(gone("d.jpg"), t(3, 14)),  // a tie keeps list order
      timed_entry(gone("e.jpg"), t(5, 1)),
  });
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(nlohmann::ordered_json(groups[0]).dump(),
            R"({"date":"2021/03/05","paths":[")" + gone("e.jpg") + R"("],"total":1})");
  EXPECT_EQ(groups[1].date, "2021/03/04");
  EXPECT_EQ(groups[2].date, "2021/03/03");
  EXPECT_THAT(groups[2].paths, ElementsAre(gone("c.jpg"), gone("d.jpg"), gone("a.jpg")));
  EXPECT_EQ(groups[2].total, 3u);
}

TEST_F(DateGroups, OneFileListedOnce) {
  // the same file under several names: the same path twice, a link, a path with "//"
  write_file(dir / "p" / "same.jpg", "12345");
  set_mtime(dir / "p" / "same.jpg", 1600000000);
  fs::create_symlink(dir / "p" / "same.jpg", dir / "p" / "link.jpg");
  // a copy with equal size and time, and a different file that happens to match them
  write_file(dir / "q" / "copy.jpg", "12345");
  set_mtime(dir / "q" / "copy.jpg", 1600000000);
  write_file(dir / "q" / "other.jpg", "abcde");
  set_mtime(dir / "q" / "other.jpg", 1600000000);
  // a file with its own size and time
  write_file(dir / "q" / "own.jpg", "123");
  set_mtime(dir / "q" / "own.jpg", 1600000500);

  const std::string same = (dir / "p" / "same.jpg").string();
  const auto groups = build_date_groups({
      timed_entry(same, 100),
      timed_entry(same, 200),  // the newer of the two names is kept
      timed_entry((dir / "p" / "link.jpg").string(), 150),
      timed_entry((dir / "p").string() + "//same.jpg", 150),
      timed_entry((dir / "q" / "copy.jpg").string(), 120),
      timed_entry((dir / "q" / "other.jpg").string(), 110),
      timed_entry((dir / "q" / "own.jpg").string(), 90),
      timed_entry(gone("one.jpg"), 80),  // deleted files are never merged with each other
      timed_entry(gone("two.jpg"), 80),
  });
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_THAT(groups[0].paths, ElementsAre(same, (dir / "q" / "other.jpg").string(), (dir / "q" / "own.jpg").string(),
                                           gone("one.jpg"), gone("two.jpg")));
}

TEST_F(DateGroups, FilesOfOneSizeAndSecondAreOneOnlyWhenTheirBytesAre) {
  // Bitmaps of one fixed size written in one second: each case lists its files newest first,
  // with the bytes of each ("=" a link to a folder named after it), and the ones listed.
  struct File {
    const char* path;
    const char* bytes;
  };
  const struct {
    const char* name;
    std::vector<File> files;
    std::vector<const char*> listed;
  } cases[] = {
      {"different, one folder", {{"a/1.bmp", "BM one"}, {"a/2.bmp", "BM two"}, {"a/3.bmp", "BM six"}}, {"a/1.bmp", "a/2.bmp", "a/3.bmp"}},
      {"different, two folders", {{"a/1.bmp", "BM one"}, {"b/1.bmp", "BM two"}, {"b/2.bmp", "BM six"}}, {"a/1.bmp", "b/1.bmp", "b/2.bmp"}},
      {"copies, two folders", {{"a/1.bmp", "BM one"}, {"b/1.bmp", "BM one"}}, {"a/1.bmp"}},
      {"two pairs of copies", {{"a/1.bmp", "BM one"}, {"b/1.bmp", "BM two"}, {"b/2.bmp", "BM one"}, {"a/2.bmp", "BM two"}},
       {"a/1.bmp", "b/1.bmp"}},
      {"one file through a linked folder, beside a different one",
       {{"a/1.bmp", "BM one"}, {"c", "=a"}, {"c/1.bmp", nullptr}, {"a/2.bmp", "BM two"}}, {"a/1.bmp", "a/2.bmp"}},
  };
  int at = 0;
  for (const auto& c : cases) {
    const fs::path root = dir / std::to_string(at++);
    std::vector<ImageEntry> entries;
    std::uint64_t ts = 2000;
    for (const File& f : c.files) {
      if (f.bytes != nullptr && f.bytes[0] == '=') {
        fs::create_directory_symlink(root / (f.bytes + 1), root / f.path);
        continue;
      }
      if (f.bytes != nullptr) {
        write_file(root / f.path, f.bytes);
        set_mtime(root / f.path, 1600000000);
      }
      entries.push_back(timed_entry((root / f.path).string(), ts--, 1600000000));
    }
    std::vector<std::string> expected;
    for (const char* p : c.listed) expected.push_back((root / p).string());
    const auto groups = build_date_groups(entries);
    ASSERT_EQ(groups.size(), 1u) << c.name;
    EXPECT_EQ(groups[0].paths, expected) << c.name;
    EXPECT_EQ(groups[0].total, expected.size()) << c.name;
  }
}

TEST_F(DateGroups, OneFileThroughTwoScanRootsIsListedOnce) {
  // A folder of three different same-size same-second files, scanned as a root and again
  // through a link to it that is another root.
  for (const char* name : {"1.bmp", "2.bmp", "3.bmp"}) {
    write_file(dir / "lib" / "scans" / name, std::string("BM ") + name);
    set_mtime(dir / "lib" / "scans" / name, 1600000000);
  }
  fs::create_directory_symlink(dir / "lib" / "scans", dir / "linked");
  std::vector<std::string> errors;
  auto entries = collect_scan_entries(dir / "lib", kUnlimitedDepth, errors);
  auto again = collect_scan_entries(dir / "linked", kUnlimitedDepth, errors);
  ASSERT_EQ(entries.size(), 3u);
  ASSERT_EQ(again.size(), 3u);
  entries.insert(entries.end(), again.begin(), again.end());
  const auto groups = build_date_groups(entries);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].total, 3u);
  std::set<std::string> names;
  for (const auto& p : groups[0].paths) names.insert(fs::path(p).filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"1.bmp", "2.bmp", "3.bmp"}));
}

TEST_F(DateGroups, AFileThatCannotBeReadIsListed) {
  // Two copies and a third of their bytes that cannot be read: nothing says it is a copy.
  // The groups read once before are not read again: a copy that turns unreadable stays one.
  const auto open_to_all = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec;
  fs::permissions(dir.path, open_to_all);
  for (const char* folder : {"a", "b", "c"}) {
    write_file(dir / folder / "1.bmp", "BM one");
    set_mtime(dir / folder / "1.bmp", 1600000000);
    fs::permissions(dir / folder, open_to_all);
    fs::permissions(dir / folder / "1.bmp", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  }
  fs::permissions(dir / "c" / "1.bmp", fs::perms::none);
  const std::vector<ImageEntry> entries = {timed_entry((dir / "a" / "1.bmp").string(), 300),
                                           timed_entry((dir / "b" / "1.bmp").string(), 200),
                                           timed_entry((dir / "c" / "1.bmp").string(), 100)};
  const auto listed_as_plain_user = [&] {
    AsPlainUser plain;
    const auto groups = build_date_groups(entries);
    return groups.size() == 1 ? groups[0].paths : std::vector<std::string>{};
  };
  EXPECT_THAT(listed_as_plain_user(), ElementsAre(entries[0].path, entries[2].path));

  fs::permissions(dir / "b" / "1.bmp", fs::perms::none);
  EXPECT_THAT(listed_as_plain_user(), ElementsAre(entries[0].path, entries[2].path));
}

TEST_F(DateGroups, TheScansRecordsGiveTheGroupsTheFilesGive) {
  // Equal copies, a file that only shares the time, a link to a copy and a folder reached
  // through a link: the groups from what the scan recorded must be those read from the disk.
  write_file(dir / "lib" / "a" / "one.jpg", "12345");
  write_file(dir / "lib" / "b" / "copy.jpg", "12345");
  write_file(dir / "lib" / "b" / "other.jpg", "123456");
  write_file(dir / "lib" / "b" / "later.jpg", "1");
  for (const char* name : {"a/one.jpg", "b/copy.jpg", "b/other.jpg"}) set_mtime(dir / "lib" / name, 1600000000);
  set_mtime(dir / "lib" / "b" / "later.jpg", 1600003600);
  write_file(dir / "elsewhere" / "shared.jpg", "abc");
  set_mtime(dir / "elsewhere" / "shared.jpg", 1600007200);
  fs::create_symlink(dir / "lib" / "b" / "copy.jpg", dir / "lib" / "a" / "link.jpg");
  fs::create_symlink(dir / "elsewhere", dir / "lib" / "via");

  std::vector<std::string> errors;
  auto scanned = collect_scan_entries(dir / "lib", kUnlimitedDepth, errors);
  ASSERT_GE(scanned.size(), 4u);
  EXPECT_TRUE(std::any_of(scanned.begin(), scanned.end(), [](const ImageEntry& e) { return e.scanned_plain_file; }));
  auto read_again = scanned;
  for (auto& e : read_again) e.scanned_plain_file = false;
  const auto text = [](std::vector<ImageEntry> entries) { return nlohmann::ordered_json(build_date_groups(std::move(entries))).dump(); };
  const auto count = [](std::vector<ImageEntry> entries) {
    std::size_t n = 0;
    for (const auto& group : build_date_groups(std::move(entries))) n += group.paths.size();
    return n;
  };
  EXPECT_EQ(text(scanned), text(read_again));
  const std::size_t before = count(read_again);

  // A file rewritten into a copy after the scan, its entry marked as the watcher marks it:
  // read again, and listed once with the copies.
  write_file(dir / "lib" / "b" / "later.jpg", "12345");
  set_mtime(dir / "lib" / "b" / "later.jpg", 1600000000);
  for (auto& e : scanned)
    if (e.path.ends_with("later.jpg")) e.scanned_plain_file = false;
  EXPECT_EQ(text(scanned), text(read_again));
  EXPECT_EQ(count(scanned), before - 1);
}

TEST_F(DateGroups, ADayOfAHundredFiles) {
  std::vector<ImageEntry> entries;
  for (int i = 0; i < 100; ++i) entries.push_back(timed_entry(gone(("f" + std::to_string(i) + ".jpg").c_str()), 1000 + i));
  const auto groups = build_date_groups(entries);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].total, 100u);
  EXPECT_EQ(groups[0].paths.front(), gone("f99.jpg"));
}

TEST_F(DateGroups, ManyRecordedEntriesKeepTheFirstOfEachKey) {
  // 20,000 entries as the scan records them, in 16 folders: names given twice, files sharing a
  // size and time (copies of one of two bytes, or different), files gone since the scan, and
  // empty files, whose content key holds their path. What is kept must be the first entry of
  // each identity, and of those sharing a content key each one whose bytes are new to the key
  // (a gone file is never a copy), in list order.
  const fs::path base = fs::canonical(dir.path);
  for (int f = 0; f < 16; ++f) fs::create_directories(base / ("f" + std::to_string(f)));
  const std::uint64_t noon = u(utc_seconds(2021, 3, 3, 3, 0, 0));  // 12:00 in Tokyo
  const auto gone_file = [](int name) { return name % 5 == 1; };
  const auto byte_of = [](int name) { return name % 3 == 0 ? 'b' : 'a'; };
  std::vector<ImageEntry> entries;
  std::vector<int> names;
  for (int i = 0; i < 20000; ++i) {
    const int name = i % 7 == 3 ? i - 3 : i;  // every seventh entry repeats an earlier name
    ImageEntry e = timed_entry((base / ("f" + std::to_string(name % 16)) / ("n" + std::to_string(name) + ".jpg")).string(),
                               noon - u(i));
    e.size = i % 5 == 0 ? 0 : 1 + u(i % 97);
    e.modified = 1600000000 + u(i % 29);
    e.scanned_plain_file = true;
    if (name == i && !gone_file(name)) {
      write_file(e.path, std::string(e.size, byte_of(name)));
      set_mtime(e.path, static_cast<std::int64_t>(e.modified));
    }
    entries.push_back(std::move(e));
    names.push_back(name);
  }
  std::set<std::string> identities;
  std::set<std::tuple<std::uint64_t, std::uint64_t, std::string>> contents;
  std::set<std::pair<std::uint64_t, std::uint64_t>> keys_listed;
  std::vector<std::string> expected;
  std::size_t copies = 0, look_alikes = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (!identities.insert(e.path).second) continue;
    const bool read = e.size != 0 && !gone_file(names[i]);
    if (read && !contents.insert({e.size, e.modified, std::string(1, byte_of(names[i]))}).second) {
      ++copies;
      continue;
    }
    if (e.size != 0 && !keys_listed.insert({e.size, e.modified}).second) ++look_alikes;
    expected.push_back(e.path);
  }
  ASSERT_GT(copies, 1000u);
  ASSERT_GT(look_alikes, 1000u);
  const auto groups = build_date_groups(std::move(entries));
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].date, "2021/03/03");
  EXPECT_EQ(groups[0].total, expected.size());
  EXPECT_EQ(groups[0].paths, expected);
}

TEST(DateGroupsZone, DaysOfAnotherZone) {
  ScopedEnv tz("TZ", new_york);
  const auto groups = build_date_groups({timed_entry("/gone/a.jpg", u(utc_seconds(2021, 3, 3, 4, 59, 59))),
                                         timed_entry("/gone/b.jpg", u(utc_seconds(2021, 3, 3, 5, 0, 0)))});
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].date, "2021/03/03");
  EXPECT_EQ(groups[1].date, "2021/03/02");
}

class Hydration : public ::testing::Test {
 protected:
  void SetUp() override { set_capture_time_reader(read_exif_capture_time); }
  TempDir dir;
  ImageList list;
  std::string add(const fs::path& path, std::uint64_t modified) {
    set_mtime(path, static_cast<std::int64_t>(modified));
    auto e = make_image_entry(path);
    if (!e) ADD_FAILURE() << path;
    list.entries.push_back(*e);
    return path.string();
  }
  std::map<std::string, std::uint64_t> sort_times() {
    std::map<std::string, std::uint64_t> out;
    for (const auto& e : list.entries) out[fs::path(e.path).filename().string()] = e.timeline_sort_ts;
    return out;
  }
};

TEST_F(Hydration, CaptureDatesReplaceModificationTimes) {
  ScopedEnv tz("TZ", tokyo);
  write_jpeg(dir / "original.jpg", {{"Exif.Photo.DateTimeOriginal", "2021:03:04 05:06:07"},
                                     {"Exif.Image.DateTime", "2022:01:01 00:00:00"}});
  write_jpeg(dir / "only-datetime.jpg", {{"Exif.Image.DateTime", "2019:05:06 07:08:09"}});
  write_jpeg(dir / "digitized.jpg", {{"Exif.Photo.DateTimeDigitized", "2018:01:02 03:04:05"}});
  write_jpeg(dir / "malformed.jpg", {{"Exif.Photo.DateTimeOriginal", "2021:03:04"},
                                      {"Exif.Image.DateTime", "2022:01:01 00:00:00"}});
  write_jpeg(dir / "early.jpg", {{"Exif.Photo.DateTimeOriginal", "1969:12:31 23:00:00"}});
  write_jpeg(dir / "plain.jpg");
  write_jpeg(dir / "scan.PDF", {{"Exif.Photo.DateTimeOriginal", "2000:01:01 00:00:00"}});  // never opened
  write_file(dir / "clip.mp4", "not a real video");

  // distinct times: files of equal size and time would count as copies of one another
  std::uint64_t modified = 1650000000;
  for (const char* name : {"original.jpg", "only-datetime.jpg", "digitized.jpg", "malformed.jpg", "early.jpg",
                           "plain.jpg", "scan.PDF", "clip.mp4"}) {
    add(dir / name, modified++);
  }
  list.entries.push_back(timed_entry((dir / "deleted.jpg").string(), 1660000000, 1660000000));
  hydrate_timeline_task(list);

  EXPECT_THAT(sort_times(), ::testing::UnorderedElementsAreArray(std::map<std::string, std::uint64_t>{
                                {"original.jpg", u(utc_seconds(2021, 3, 3, 20, 6, 7))},
                                {"only-datetime.jpg", u(utc_seconds(2019, 5, 5, 22, 8, 9))},
                                {"digitized.jpg", u(utc_seconds(2018, 1, 1, 18, 4, 5))},
                                {"malformed.jpg", 1650000003},
                                {"early.jpg", 0},
                                {"plain.jpg", 1650000005},
                                {"scan.PDF", 1650000006},
                                {"clip.mp4", 1650000007},
                                {"deleted.jpg", 1660000000},
                            }));
  // newest first
  std::vector<std::string> order;
  for (const auto& e : list.entries) order.push_back(fs::path(e.path).filename().string());
  EXPECT_THAT(order, ElementsAre("deleted.jpg", "clip.mp4", "scan.PDF", "plain.jpg", "malformed.jpg", "original.jpg",
                                 "only-datetime.jpg", "digitized.jpg", "early.jpg"));

  const auto groups = build_date_groups(list.entries);
  ASSERT_FALSE(groups.empty());
  EXPECT_EQ(groups.back().date, "1970/01/01");
  const auto day = std::find_if(groups.begin(), groups.end(), [](const DateGroup& g) { return g.date == "2021/03/04"; });
  ASSERT_NE(day, groups.end());
  EXPECT_THAT(day->paths, ElementsAre((dir / "original.jpg").string()));
}

TEST_F(Hydration, WallClockOfTheLocalZone) {
  ScopedEnv tz("TZ", new_york);
  write_jpeg(dir / "a.jpg", {{"Exif.Photo.DateTimeOriginal", "2021:03:04 23:30:00"}});
  add(dir / "a.jpg", 1);
  hydrate_timeline_task(list);
  EXPECT_EQ(list.entries[0].timeline_sort_ts, u(utc_seconds(2021, 3, 5, 4, 30, 0)));
  EXPECT_EQ(build_date_groups(list.entries).at(0).date, "2021/03/04");
}

TEST_F(Hydration, ChangesMadeMeanwhileAreKept) {
  ScopedEnv tz("TZ", tokyo);
  write_jpeg(dir / "base.jpg", {{"Exif.Photo.DateTimeOriginal", "2021:03:04 05:06:07"}});
  for (int i = 0; i < 1500; ++i) {
    const fs::path copy = dir / ("p" + std::to_string(i) + ".jpg");
    fs::copy_file(dir / "base.jpg", copy);
    add(copy, 1000);
  }
  const std::string removed = list.entries.back().path;

  std::thread run([this] { hydrate_timeline_task(list); });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  {
    // what a watcher or a delete does while the run reads the files
    std::lock_guard lock(list.mutex);
    list.entries.pop_back();
    list.entries.push_back(timed_entry((dir / "new.jpg").string(), 7, 7));
  }
  run.join();

  std::lock_guard lock(list.mutex);
  ASSERT_EQ(list.entries.size(), 1500u);
  EXPECT_EQ(list.entries.back().path, (dir / "new.jpg").string());
  EXPECT_EQ(list.entries.back().timeline_sort_ts, 7u);
  for (const auto& e : list.entries) EXPECT_NE(e.path, removed);
  EXPECT_EQ(list.entries.front().timeline_sort_ts, u(utc_seconds(2021, 3, 3, 20, 6, 7)));
}

/// A capture-date reader that holds every caller until the test lets them all go.
struct HeldReader {
  static inline std::mutex mutex;
  static inline std::condition_variable changed;
  static inline bool released = false;
  static inline std::size_t waiting = 0;

  static std::optional<std::uint64_t> read(const fs::path&) {
    std::unique_lock lock(mutex);
    ++waiting;
    changed.notify_all();
    changed.wait(lock, [] { return released; });
    return 1234;
  }
  static void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

TEST(HydrationRuntime, RunsLeaveTheSharedTaskRuntimeFree) {
  using namespace std::chrono_literals;
  HeldReader::released = false;
  HeldReader::waiting = 0;
  set_capture_time_reader(HeldReader::read);
  auto list = std::make_shared<ImageList>();
  list->entries.push_back(timed_entry("/nowhere/a.jpg", 5, 5));
  auto app = library_app(list);

  // As many runs as the shared runtime has threads, each held in its EXIF pass.
  const unsigned runs = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < runs; ++i) hydrate_timeline_sort_timestamps(app);
  EXPECT_TRUE(poll_until(10s, 5ms, [&] {
    std::lock_guard lock(HeldReader::mutex);
    return HeldReader::waiting == runs;
  }));
  // A short task of another command still runs while every run waits.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  app.spawn([ran] { *ran = true; });
  EXPECT_TRUE(poll_until(5s, 5ms, [&] { return ran->load(); }));

  HeldReader::release();
  EXPECT_TRUE(poll_until(10s, 5ms, [&] {
    std::lock_guard lock(list->mutex);
    return list->entries.at(0).timeline_sort_ts == 1234u;
  }));
  set_capture_time_reader(read_exif_capture_time);
}

TEST(CommandTable, LibraryWaitsRunOnTheWaitPool) {
  // The scan's command task waits for the whole walk; the hydration answers at once.
  const auto& table = command_table();
  EXPECT_EQ(table.task_pool_of("scan_all_images"), TaskPool::wait);
  EXPECT_EQ(table.kind_of("hydrate_timeline_sort_timestamps"), CommandKind::sync);
  // The update check waits for its HTTP request on the blocking pool.
  EXPECT_EQ(table.task_pool_of("check_github_latest_release"), TaskPool::wait);
}

}  // namespace
}  // namespace lumora::test
