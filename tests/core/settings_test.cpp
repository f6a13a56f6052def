// Settings: the reader's rules, the exact bytes of settings.json, the time-keyed cache, failed
// writes that keep the old file, an unreadable file kept aside, and the two commands of the program.
#include "core/settings.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/lumora_process.hpp"
#include "support/scoped_env.hpp"
#include "support/test_files.hpp"

namespace lumora::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;


/// Sets the file's last-write time to exactly `seconds`.`nanos`.
void set_mtime(const fs::path& path, time_t seconds, long nanos) {
  // utimensat takes the access time first and the last-write time second, so both slots get the
  // same value. A failed ASSERT here ends just this helper; the calling test goes on with the
  // wrong time.
  const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}


// Fills the record by position, in field order. The two trailing defaults are the values the
// reader gives a file that leaves out `scan_folders` and `thumbnail_backfill_threads`, so a
// three-argument call describes a three-key file.
AppSettings make_settings(std::uint8_t quality, std::string format, std::uint64_t threads,
                          std::vector<std::string> folders = {}, std::string backfill = "auto") {
  return AppSettings{quality, std::move(format), threads, std::move(folders), std::move(backfill)};
}

/// A private profile (so the built-in scan roots are known) and a configuration folder.
class SettingsFiles : public ::testing::Test {
 protected:
  // `dirs` must stay first: members are initialised in the order of declaration, and both
  // environment values and `folder` are built from it. Destruction runs the other way, so the
  // environment objects go before the folders they name.
  TempHome dirs;
  ScopedEnv home_env{"HOME", dirs.home.string()};
  ScopedEnv config_env{"XDG_CONFIG_HOME", dirs.config.string()};
  // These are path values and nothing is created for them. A test that needs the folder or the
  // file makes it, which lets other tests check that a load leaves the disk untouched.
  fs::path folder = dirs.config / "com.user.lumora";
  fs::path file = folder / "settings.json";
  // gtest builds a new fixture for each test, so each one starts with an unused cache. Loads and
  // saves inside one test share it, unless the test declares a cache of its own.
  SettingsCache cache;
};

// ---------------------------------------------------------------------------------------------
// The reader

TEST(SettingsReader, TextOfTheFile) {
  const AppSettings defaults = default_settings();
  struct Case {
    const char* name;
    std::string text;
    std::optional<AppSettings> expected;  ///< nothing: the reading fails
  };
  const Case cases[] = {
      // valid
      {"the three required keys", R"({"quality":70,"format":"webp","threads":2})", make_settings(70, "webp", 2)},
      {"all five keys", R"({"quality":0,"format":"png","threads":0,"scan_folders":["/a"],"thumbnail_backfill_threads":"8"})",
       make_settings(0, "png", 0, {"/a"}, "8")},
      {"the array form", R"([90,"png",8])", make_settings(90, "png", 8)},
      {"the array form with all five", R"([1,"gif",3,["/x"],"2"])", make_settings(1, "gif", 3, {"/x"}, "2")},
      {"an unknown key of any type is skipped", R"({"extra":{"deep":[1,null]},"quality":5,"format":"jpg","threads":1,"Quality":"x"})",
       make_settings(5, "jpg", 1)},
      {"an unknown key given twice is skipped", R"({"quality":5,"format":"jpg","threads":1,"x":1,"x":2})",
       make_settings(5, "jpg", 1)},
      {"quality 255 and the largest threads", R"({"quality":255,"format":"","threads":18446744073709551615})",
       make_settings(255, "", 18446744073709551615ull)},
      {"white space around the value", " \t\r\n{\"quality\":85,\"format\":\"auto\",\"threads\":4}\n\r\t ", defaults},
      {"format is stored whatever it says", R"({"quality":85,"format":"Ｊ\u0000PEG","threads":4})",
       make_settings(85, std::string("Ｊ\0PEG", 7), 4)},
      // invalid
      {"quality 85.0", R"({"quality":85.0,"format":"auto","threads":4})", std::nullopt},
      {"quality 256", R"({"quality":256,"format":"auto","threads":4})", std::nullopt},
      {"quality -1", R"({"quality":-1,"format":"auto","threads":4})", std::nullopt},
      {"quality 1e2", R"({"quality":1e2,"format":"auto","threads":4})", std::nullopt},
      {"threads one above the largest", R"({"quality":85,"format":"auto","threads":18446744073709551616})", std::nullopt},
      {"threads missing", R"({"quality":85,"format":"auto"})", std::nullopt},
      {"quality null", R"({"quality":null,"format":"auto","threads":4})", std::nullopt},
      {"scan_folders null", R"({"quality":85,"format":"auto","threads":4,"scan_folders":null})", std::nullopt},
      {"a number among the scan folders", R"({"quality":85,"format":"auto","threads":4,"scan_folders":["/a",1]})",
       std::nullopt},
      {"backfill as a number", R"({"quality":85,"format":"auto","threads":4,"thumbnail_backfill_threads":4})",
       std::nullopt},
      {"a key given twice", R"({"quality":85,"format":"auto","threads":4,"quality":85})", std::nullopt},
      {"a key in other letter case does not count", R"({"Quality":85,"format":"auto","threads":4})", std::nullopt},
      {"a byte-order mark", "\xEF\xBB\xBF{\"quality\":85,\"format\":\"auto\",\"threads\":4}", std::nullopt},
      {"text after the object", R"({"quality":85,"format":"auto","threads":4} x)", std::nullopt},
      {"a second value", R"({"quality":85,"format":"auto","threads":4}{})", std::nullopt},
      {"not UTF-8", "{\"quality\":85,\"format\":\"\xff\",\"threads\":4}", std::nullopt},
      {"two elements", R"([90,"png"])", std::nullopt},
      {"six elements", R"([90,"png",8,[],"auto",1])", std::nullopt},
      {"a string", R"("settings")", std::nullopt},
      {"null", "null", std::nullopt},
      {"empty", "", std::nullopt},
      {"a comment", "// x\n{\"quality\":85,\"format\":\"auto\",\"threads\":4}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = parse_settings_text(c.text);
    // A failing case checks just that there is no value. The wording of the errors is tested
    // separately through `settings_from_json`.
    if (!c.expected) {
      EXPECT_FALSE(read.has_value());
      continue;
    }
    // The ASSERT guards the dereference below: reading the value of a failed result would be
    // undefined. It also ends the whole test, so later cases do not run after such a failure.
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, *c.expected);
  }
}

TEST(SettingsReader, ArgumentErrorsSayWhatWasExpected) {
  struct Case {
    Json value;
    std::string error;
  };
  // The array form is read by position, so its length is checked against all five fields even
  // though three are enough. The object form names the missing key instead. These texts reach the
  // caller of `save_settings` behind a prefix that names the argument and the command.
  const Case cases[] = {
      {Json::array({90, "png"}), "invalid length 2, expected struct AppSettings with 5 elements"},
      {Json::parse(R"({"format":"auto","threads":4})"), "missing field `quality`"},
      {Json::parse(R"({"quality":85.0,"format":"auto","threads":4})"), "invalid type: floating point `85.0`, expected u8"},
      {Json::parse(R"({"quality":256,"format":"auto","threads":4})"), "invalid value: integer `256`, expected u8"},
      {Json("x"), "invalid type: string \"x\", expected struct AppSettings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto read = settings_from_json(c.value);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.error);
  }
}

TEST(SettingsCleaning, BackfillThreads) {
  // The value is trimmed first, including the ideographic space U+3000, and then compared as text,
  // not as a number. That is why "04" and "Auto" fall back to "auto" although they look close to
  // accepted values.
  const std::pair<const char*, const char*> cases[] = {
      {" 4 ", "4"}, {"1", "1"}, {"2", "2"}, {"8", "8"}, {"auto", "auto"}, {"\u30004\t", "4"},
      {"3", "auto"}, {"16", "auto"}, {"Auto", "auto"}, {"", "auto"}, {"04", "auto"},
  };
  for (const auto& [given, expected] : cases) EXPECT_EQ(normalize_backfill_threads(given), expected) << given;
}

TEST_F(SettingsFiles, ScanFoldersDropBlanksAndBuiltInRoots) {
  // Creating Pictures makes it a built-in root that exists, so entries equal to it or below it are
  // dropped. Downloads is left out on purpose: `downloads + "/trip"` then has no existing root
  // above it and stays.
  fs::create_directories(dirs.home / "Pictures");  // Downloads does not exist on this machine
  const std::string pictures = (dirs.home / "Pictures").string();
  const std::string downloads = (dirs.home / "Downloads").string();
  // Eleven entries go in and six come out. The two blanks, Pictures itself, its form with a final
  // slash and its subfolder 2024 disappear. "Pictures2" shares the leading text of the root but
  // not a whole path component, so a plain prefix comparison would wrongly drop it.
  const std::vector<std::string> given = {
      "", "   ", "D:\\Photos\\", "d:/photos",              // separators turned, both forms kept
      pictures, pictures + "/", pictures + "/2024",         // the built-in root and what lies under it
      " " + pictures + "2 ", downloads + "/trip",           // a sibling with a longer name; a missing root
      dirs.home.string() + "/pictures",                     // letter case counts on Linux
      "/写真/a\\b",
  };
  // The survivors keep their given order, and a final separator stays: `D:\Photos\` becomes
  // `D:/Photos/`. The two spellings of that folder count as different entries because letter case
  // is respected.
  const std::vector<std::string> expected = {
      "D:/Photos/", "d:/photos", pictures + "2", downloads + "/trip", dirs.home.string() + "/pictures", "/写真/a/b",
  };
  EXPECT_EQ(normalize_scan_folders(given), expected);
}

TEST_F(SettingsFiles, ScanFoldersThatExistAsGivenKeepEveryByte) {
  // Each existing folder has a sibling that a trimmed or slash-turned form of its name reaches.
  const fs::path base = dirs.home / "roots";
  const std::string b = base.string();
  // Both members of each pair must exist. If "trail" were missing, a result that had lost its
  // blank would name nothing; here it would silently point at another real folder, which is the
  // mistake the cases look for.
  for (const char* name : {"trail ", "trail", "wide\u3000", "wide", "a\\b", "a", "tab\t", "tab"}) fs::create_directories(base / name);
  // This is where the slash-turned form of `a\b` leads, so the backslash case has a real sibling
  // as well.
  fs::create_directories(base / "a" / "b");
  struct Case {
    std::string given, expected;
  };
  const Case cases[] = {
      {b + "/trail ", b + "/trail "},    // exists with its blank: not the sibling "trail"
      {b + "/wide\u3000", b + "/wide\u3000"},
      {b + "/a\\b", b + "/a\\b"},      // a backslash names a folder of its own here
      {b + "/tab\t", b + "/tab\t"},
      {" " + b + "/trail ", b + "/trail"},  // names nothing as given: trimmed
      {b + "/missing\\x ", b + "/missing/x"},
  };
  // Each path goes in alone, so the result must be a list with exactly that one entry, neither
  // dropped nor joined by a second form.
  for (const auto& c : cases) EXPECT_EQ(normalize_scan_folders({c.given}), std::vector<std::string>{c.expected}) << c.given;
}

// ---------------------------------------------------------------------------------------------
// The file's bytes

TEST_F(SettingsFiles, SavedFileHoldsTheFiveKeysInOrderWithNoFinalLineFeed) {
  // The old file carries an unknown key, `extra`. Its absence from the bytes below shows that a
  // save writes the record anew and does not merge it into what was there.
  write_bytes(file, R"({"extra":true,"quality":1,"format":"auto","threads":1})");
  // The folder and the backfill value have outer blanks that the save trims, while the format
  // holds a quote, a backslash and a control byte that must be kept and escaped.
  const auto saved = save_settings_at(file, cache,
                                      make_settings(70, "we\"b\\p\x01", 2, {" /photos/写真 ", "/a\tb"}, " 4 "));
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(read_file(file),
            "{\n"
            "  \"quality\": 70,\n"
            "  \"format\": \"we\\\"b\\\\p\\u0001\",\n"
            "  \"threads\": 2,\n"
            "  \"scan_folders\": [\n"
            "    \"/photos/写真\",\n"
            "    \"/a\\tb\"\n"
            "  ],\n"
            "  \"thumbnail_backfill_threads\": \"4\"\n"
            "}");
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"settings.json"});  // no temporary file left

  // The second save covers the empty list, which is printed as `[]` on its own line with no break
  // inside.
  ASSERT_TRUE(save_settings_at(file, cache, default_settings()).has_value());
  EXPECT_EQ(read_file(file),
            "{\n  \"quality\": 85,\n  \"format\": \"auto\",\n  \"threads\": 4,\n  \"scan_folders\": [],\n"
            "  \"thumbnail_backfill_threads\": \"auto\"\n}");
  // What is written reads back as the same record.
  EXPECT_EQ(parse_settings_text(read_file(file)), default_settings());
}

TEST(SettingsReply, CompactObjectInFieldOrder) {
  // `ordered_json` keeps the keys in the order they were inserted. The plain `json` type sorts
  // them, which would put `format` ahead of `quality`.
  nlohmann::ordered_json reply = make_settings(90, "png", 8, {"/a"}, "2");
  EXPECT_EQ(reply.dump(),
            R"({"quality":90,"format":"png","threads":8,"scan_folders":["/a"],"thumbnail_backfill_threads":"2"})");
}

// ---------------------------------------------------------------------------------------------
// The cache

TEST_F(SettingsFiles, NoFileGivesTheDefaultsAndCreatesNothing) {
  EXPECT_EQ(load_settings_at(file, cache), default_settings());
  EXPECT_FALSE(fs::exists(folder));
  // A missing file is still a finished load: `loaded` is set while the time stays empty. The two
  // fields together tell this state from a cache that has not been used yet.
  EXPECT_TRUE(cache.loaded);
  EXPECT_FALSE(cache.file_mtime_ns.has_value());

  // The first save creates the folder and the file.
  ASSERT_TRUE(save_settings_at(file, cache, make_settings(60, "jpg", 3)).has_value());
  EXPECT_TRUE(fs::is_regular_file(file));
  EXPECT_EQ(load_settings_at(file, cache), make_settings(60, "jpg", 3));
}

TEST_F(SettingsFiles, TheFileIsReadAgainOnlyWhenItsTimeChanges) {
  write_bytes(file, R"({"quality":70,"format":"webp","threads":2})");
  set_mtime(file, 1'700'000'000, 123'456'789);
  EXPECT_EQ(load_settings_at(file, cache), make_settings(70, "webp", 2));
  // The cast comes before the product so that the arithmetic is done in `FileTimeNs`; an int times
  // an unsigned int would wrap at 32 bits. The expected value is 1700000000123456789 nanoseconds.
  EXPECT_EQ(cache.file_mtime_ns, FileTimeNs(1'700'000'000) * 1'000'000'000u + 123'456'789u);

  // Rewritten with the very same time: served from memory.
  write_bytes(file, R"({"quality":10,"format":"png","threads":1})");
  // The time has to be set after the write, because writing gives the file a new time. The answer
  // stays at quality 70 although the disk now says 10, which proves that the time alone decides.
  set_mtime(file, 1'700'000'000, 123'456'789);
  EXPECT_EQ(load_settings_at(file, cache), make_settings(70, "webp", 2));

  // One nanosecond later: read again.
  set_mtime(file, 1'700'000'000, 123'456'790);
  EXPECT_EQ(load_settings_at(file, cache), make_settings(10, "png", 1));

  // A time before 1970 is no time; the first load after it reads the file.
  set_mtime(file, -5, 0);
  // The cache still holds the time from the previous load, so an absent time counts as a change
  // and the next load goes to the disk and finds quality 11.
  EXPECT_FALSE(settings_file_time(file).has_value());
  write_bytes(file, R"({"quality":11,"format":"png","threads":1})");
  set_mtime(file, -5, 0);
  EXPECT_EQ(load_settings_at(file, cache), make_settings(11, "png", 1));
}

TEST_F(SettingsFiles, ALoadRightAfterASaveIsServedFromMemory) {
  // The save must leave both the record and the new file's time in the cache; the load at the end
  // depends on the two being in step.
  ASSERT_TRUE(save_settings_at(file, cache, make_settings(70, "webp", 2, {}, "8")).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Another program's bytes under the very time of the save are not read.
  write_bytes(file, R"({"quality":1,"format":"gif","threads":1})");
  // Both parts of the time are carried over. Dropping the nanoseconds would give the file a
  // different time, and the load would then read the foreign bytes.
  set_mtime(file, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  EXPECT_EQ(load_settings_at(file, cache), make_settings(70, "webp", 2, {}, "8"));
}

TEST_F(SettingsFiles, ACleanedRecordIsStoredAndAnswered) {
  fs::create_directories(dirs.home / "Pictures");
  // In the raw literal `C:\\x` is JSON for `C:\x`, which cleaning turns into `C:/x`. The blank
  // folder goes away and "16" becomes "auto", so a load cleans the record just as a save does.
  write_bytes(file, R"({"quality":85,"format":"auto","threads":4,"scan_folders":[" ","C:\\x"],"thumbnail_backfill_threads":"16"})");
  EXPECT_EQ(load_settings_at(file, cache), make_settings(85, "auto", 4, {"C:/x"}, "auto"));
  ASSERT_TRUE(save_settings_at(file, cache, make_settings(85, "auto", 4, {(dirs.home / "Pictures").string()}, " 2"))
                  .has_value());
  // Pictures exists and is a built-in root, so the list ends up empty. The cache and the file must
  // hold the same cleaned record, or the answer would change once the file is read again.
  EXPECT_EQ(cache.settings, make_settings(85, "auto", 4, {}, "2"));
  EXPECT_EQ(parse_settings_text(read_file(file)), make_settings(85, "auto", 4, {}, "2"));
}

// ---------------------------------------------------------------------------------------------
// An unreadable file is kept aside

TEST_F(SettingsFiles, AFileThatIsNotSettingsIsKeptAsBad) {
  const std::string cases[] = {
      "{\"quality\":85,\"format\":\"auto\",\"scan_folders\":[\"/my/photos\"]}",  // threads missing
      "\xEF\xBB\xBF{\"quality\":85,\"format\":\"auto\",\"threads\":4}",
      "{\"quality\":85,\"format\":\"auto\",\"threads\":4,\"scan_folders\":[\"/my/photos\"",  // cut short
  };
  for (const auto& bytes : cases) {
    SCOPED_TRACE(bytes);
    // Each round needs its own cache. With a shared one, the record and time left by the previous
    // round could answer the load in place of the new bytes.
    SettingsCache fresh;
    // An older kept file is already there, so the round also shows that the newer unreadable file
    // takes its place.
    write_bytes(folder / "settings.json.bad", "an older bad file");
    write_bytes(file, bytes);
    EXPECT_EQ(load_settings_at(file, fresh), default_settings());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(read_file(folder / "settings.json.bad"), bytes);
    // The defaults now stand; the next save writes a fresh file and leaves the kept one alone.
    ASSERT_TRUE(save_settings_at(file, fresh, make_settings(50, "png", 2)).has_value());
    EXPECT_EQ(load_settings_at(file, fresh), make_settings(50, "png", 2));
    EXPECT_EQ(read_file(folder / "settings.json.bad"), bytes);
    fs::remove(file);
  }
}

// A FIFO nobody writes into would hold the reader, and the synchronous command with it, for ever.
TEST_F(SettingsFiles, AFifoReadsAsMissingAndTheSaveReplacesItWithoutOpeningIt) {
  fs::create_directories(folder);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(load_settings_at(file, cache), default_settings());
  // The load leaves the FIFO where it stands. It is treated as a missing file, not as bad
  // settings, so no `.bad` file appears either.
  EXPECT_EQ(fs::status(file).type(), fs::file_type::fifo);
  EXPECT_FALSE(fs::exists(folder / "settings.json.bad"));
  ASSERT_TRUE(save_settings_at(file, cache, make_settings(40, "png", 3)).has_value());
  EXPECT_TRUE(fs::is_regular_file(file));
  // An empty cache forces this load to the disk, which proves that the saved record is in the new
  // regular file and not just in memory.
  SettingsCache fresh;
  EXPECT_EQ(load_settings_at(file, fresh), make_settings(40, "png", 3));
}

TEST_F(SettingsFiles, SomethingThatCannotBeReadIsLeftWhereItIs) {
  // A folder stands at the settings path, so there is no text to judge. Unlike a file with bad
  // content it is not moved aside, and the defaults are answered.
  fs::create_directories(file / "inside");
  EXPECT_EQ(load_settings_at(file, cache), default_settings());
  EXPECT_TRUE(fs::is_directory(file / "inside"));
  EXPECT_FALSE(fs::exists(folder / "settings.json.bad"));
}

// ---------------------------------------------------------------------------------------------
// Writes that cannot succeed

/// Limits the size of files this process may write; root cannot write past it either.
class ScopedFileSizeLimit {
 public:
  // The limit and the signal handler belong to the whole process, so other threads and the test's
  // own output to files are bound by them too; keep the scope short. Lowering the soft limit and
  // leaving the hard one lets the destructor raise it again without special rights.
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG instead of a signal
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // The limit is restored before the handler. In the other order, a write in between could still
  // hit the limit and end the process through SIGXFSZ.
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_ = SIG_DFL;
};

TEST_F(SettingsFiles, AWriteThatFailsKeepsTheOldFileWhole) {
  ASSERT_TRUE(save_settings_at(file, cache, make_settings(70, "webp", 2, {"/my/photos"})).has_value());
  const std::string old_bytes = read_file(file);
  const auto old_time = settings_file_time(file);

  // Declared outside the block so that the result outlives the limit. The checks and any failure
  // messages then run with normal file sizes allowed.
  std::expected<void, std::string> saved;
  {
    // Sixteen bytes are too few for any record: the opening brace line takes 2 bytes and the line
    // with quality 10 takes 17, which makes 19 before the other keys.
    ScopedFileSizeLimit limit(16);  // the temporary file cannot take the record
    saved = save_settings_at(file, cache, make_settings(10, "png", 1));
  }
  ASSERT_FALSE(saved.has_value());
  EXPECT_NE(saved.error().find("File too large"), std::string::npos) << saved.error();
  EXPECT_EQ(read_file(file), old_bytes);
  EXPECT_EQ(settings_file_time(file), old_time);
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"settings.json"});
  // The record is the process's setting all the same, served while the old file keeps its time.
  EXPECT_EQ(load_settings_at(file, cache), make_settings(10, "png", 1));
}

TEST_F(SettingsFiles, WhatStandsInTheWayMakesTheSaveAnswerAnError) {
  struct Case {
    const char* name;
    // The obstacle is built when the loop calls this, not when the table is set up. The lambdas
    // capture the fixture by reference and use its `folder`.
    std::function<fs::path()> arrange;  ///< answers the settings path to save to
  };
  const Case cases[] = {
      {"a folder where the file must go",
       [&] {
         fs::create_directories(folder / "a" / "settings.json" / "kept");
         return folder / "a" / "settings.json";
       }},
      {"a file where the folder must go",
       [&] {
         write_bytes(folder / "b", "a file");
         return folder / "b" / "settings.json";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = c.arrange();
    SettingsCache fresh;
    auto saved = save_settings_at(target, fresh, make_settings(10, "png", 1));
    ASSERT_FALSE(saved.has_value());
    EXPECT_FALSE(saved.error().empty());
  }
  // The obstacles must survive the failed saves. The listing of `a` also shows that no temporary
  // file stays behind beside the target.
  EXPECT_TRUE(fs::is_directory(folder / "a" / "settings.json" / "kept"));
  EXPECT_EQ(read_file(folder / "b"), "a file");
  EXPECT_EQ(names_in(folder / "a"), std::vector<std::string>{"settings.json"});

  // An empty path stands for having no configuration folder at all. The save then fails with this
  // fixed text before there is any file to name.
  SettingsCache no_folder;
  auto saved = save_settings_at(std::nullopt, no_folder, default_settings());
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "config dir");
}

TEST_F(SettingsFiles, ALinkedFileStaysALink) {
  // The target lies outside the settings folder. A save that simply renamed a new file over `file`
  // would replace the link and leave this one with its old content.
  const fs::path real = dirs.root / "dotfiles" / "lumora-settings.json";
  write_bytes(real, R"({"quality":70,"format":"webp","threads":2})");
  fs::create_directories(folder);
  fs::create_symlink(real, file);
  ASSERT_TRUE(save_settings_at(file, cache, make_settings(20, "gif", 2)).has_value());
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(parse_settings_text(read_file(real)), make_settings(20, "gif", 2));
}

// ---------------------------------------------------------------------------------------------
// The commands of the running program

TEST(SettingsCommands, LoadSaveAndTheScanRootsThroughTheProgram) {
  // The program runs as a separate process with its own home, so the paths come from
  // `process->home()` and its cache can be observed just through the commands and the files.
  auto process = LumoraProcess::start();
  const fs::path config = process->home().config / "com.user.lumora";
  const fs::path photos = process->home().root / "photos";
  fs::create_directories(photos);
  auto ipc = IpcClient::connect(*process);

  auto loaded = ipc->invoke("load_settings");
  ASSERT_TRUE(loaded.ok) << loaded.error;
  // The raw frame is searched because the parsed `value` would not show the key order; the text
  // must match the compact form with the fields in their fixed order.
  EXPECT_NE(loaded.frame.find(
                R"({"quality":85,"format":"auto","threads":4,"scan_folders":[],"thumbnail_backfill_threads":"auto"})"),
            std::string::npos)
      << loaded.frame;
  EXPECT_FALSE(fs::exists(config / "settings.json"));

  // A missing or unreadable argument changes nothing.
  auto bad = ipc->invoke("save_settings", {{"settings", Json::array({90, "png"})}});
  ASSERT_FALSE(bad.ok);
  EXPECT_EQ(bad.error,
            "invalid args `settings` for command `save_settings`: invalid length 2, expected struct AppSettings with 5 "
            "elements");
  auto missing = ipc->invoke("save_settings", Json::object());
  EXPECT_FALSE(missing.ok);
  EXPECT_FALSE(fs::exists(config / "settings.json"));

  // The argument uses the array form, with the backfill value in blanks. The file must then hold
  // "2", so the command cleans the record the same way as `save_settings_at`.
  auto saved = ipc->invoke("save_settings", {{"settings", Json::array({90, "png", 8, {photos.string()}, " 2 "})}});
  ASSERT_TRUE(saved.ok) << saved.error;
  EXPECT_TRUE(saved.value.is_null());
  EXPECT_EQ(parse_settings_text(read_file(config / "settings.json")),
            make_settings(90, "png", 8, {photos.string()}, "2"));
  auto roots = ipc->invoke("get_effective_scan_roots");
  ASSERT_TRUE(roots.ok) << roots.error;
  EXPECT_EQ(roots.value, Json::array({photos.string()}));

  // Another program edits the file: the scan roots follow it without a load_settings call.
  const fs::path other = process->home().root / "other";
  fs::create_directories(other);
  write_bytes(config / "settings.json",
              Json({{"quality", 90}, {"format", "png"}, {"threads", 8}, {"scan_folders", {other.string()}}}).dump());
  // An explicit time makes the edit visible however quickly it follows the save. With the clock's
  // own time, two writes close together could share a value, and the cache would answer with the
  // old folder.
  set_mtime(config / "settings.json", 1'800'000'000, 0);
  roots = ipc->invoke("get_effective_scan_roots");
  ASSERT_TRUE(roots.ok) << roots.error;
  EXPECT_EQ(roots.value, Json::array({other.string()}));

  // A save that cannot be written answers an error, so the screen never confirms it.
  fs::remove(config / "settings.json");
  fs::create_directories(config / "settings.json" / "in-the-way");
  auto failed = ipc->invoke("save_settings", {{"settings", {{"quality", 1}, {"format", "jpg"}, {"threads", 1}}}});
  ASSERT_FALSE(failed.ok);
  EXPECT_NE(failed.error.find("settings.json"), std::string::npos) << failed.error;
  EXPECT_NE(process->stderr_text().find("[settings] save write FAILED: "), std::string::npos);
}

}  // namespace
}  // namespace lumora::test
