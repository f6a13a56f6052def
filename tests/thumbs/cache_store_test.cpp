// Reading, writing and removing thumbnail cache files: the 100-byte rule, atomic writes, failure
// markers and their ages, the start-up purge, clearing one path and the staleness rule.
#include <gtest/gtest.h>

#include <functional>

#include "core/path_keys.hpp"
#include "render_fixtures.hpp"

namespace lumora::test {
namespace {

// Calls the store's functions directly on files in a temporary environment and checks both what
// they return and what is left on disk. A generic cache file is tied to its source by a record
// inside the JPEG, so the tests write the source, set its time and only then build the cache bytes
// with recorded_for; a later change to the source makes that record disagree. Ages and versions
// are steered through file times, without waiting. The view returned here owns nothing, so the
// string behind it must outlive the call that uses it.
std::span<const std::uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(CacheStore, HundredBytesOrLessIsCorruptEverywhere) {
  ThumbEnv env;
  const fs::path source = env / "a.jpg";
  write_bytes(source, std::string(2000, 's'));
  // The time is set before any record is made, because the record must match the source as the
  // readers will find it.
  set_mtime_ns(source, now_ns() - 3600 * one_second_ns);
  const fs::path file = thumb_cache_path(env.app, source.string(), 200);

  struct Case {
    std::size_t length;
    bool served;
  };
  // 100 and 101 are the two sides of the limit: a file of exactly 100 bytes still counts as
  // corrupt.
  for (const Case c : {Case{0, false}, Case{1, false}, Case{100, false}, Case{101, true}, Case{5000, true}}) {
    SCOPED_TRACE(c.length);
    // Files long enough carry the record of the source, so only their length decides.
    const std::string content = c.length < 64 ? std::string(c.length, 'j') : recorded_for(source, fake_jpeg(c.length - 34));
    // The record adds 34 bytes, so for 101 the JPEG is made 67 bytes long. Lengths under 64 are
    // plain filler without a record.
    ASSERT_EQ(content.size(), c.length);
    // Each reader on its own copy of the file.
    write_bytes(file, content);
    // Reading is not passive: a reader that finds a corrupt file also deletes it, which is why the
    // file is written anew before the next reader.
    EXPECT_EQ(read_cache_file(file).has_value(), c.served);
    EXPECT_EQ(fs::exists(file), c.served);
    write_bytes(file, content);
    EXPECT_EQ(lookup_thumb_cache(env.app, source.string(), 200).has_value(), c.served);
    EXPECT_EQ(fs::exists(file), c.served);
    write_bytes(file, content);
    EXPECT_EQ(thumb_is_cached(env.app, source.string(), 200), c.served);
    EXPECT_EQ(fs::exists(file), c.served);
    write_bytes(file, content);
    // The return value tells whether a file was removed, so it is true just for the lengths that
    // are not served.
    EXPECT_EQ(purge_tiny_cache_file(file), !c.served);
    EXPECT_EQ(fs::exists(file), c.served);
    fs::remove(file);
  }
  EXPECT_FALSE(purge_tiny_cache_file(file));
  EXPECT_FALSE(read_cache_file(file));
}

TEST(CacheStore, LookupFallsBackToOtherCandidateSizes) {
  ThumbEnv env;
  const fs::path source = env / "b.jpg";
  write_bytes(source, std::string(2000, 's'));
  set_mtime_ns(source, now_ns() - 3600 * one_second_ns);
  const std::string at180 = recorded_for(source, fake_jpeg(300, '1'));
  write_bytes(thumb_cache_path(env.app, source.string(), 180), at180);
  const std::string at300 = recorded_for(source, fake_jpeg(300, '3'));

  // Size 300 is tried first and is missing; 180, the next candidate, is served in its place.
  EXPECT_EQ(bytes_text(*lookup_thumb_cache(env.app, source.string(), 300)), at180);
  write_bytes(thumb_cache_path(env.app, source.string(), 300), at300);
  EXPECT_EQ(bytes_text(*lookup_thumb_cache(env.app, source.string(), 300)), at300);
  fs::remove(thumb_cache_path(env.app, source.string(), 180));
  // Only the asked size and the fixed list are tried, and 300 is not in that list. The file for
  // 300 is still there but cannot be reached from 180.
  EXPECT_FALSE(lookup_thumb_cache(env.app, source.string(), 180)) << "180 never tries 300";
}

TEST(CacheStore, ACacheFileIsFreshOnlyForTheVersionItWasMadeFrom) {
  ThumbEnv env;
  const fs::path source = env / "edited.jpg";
  const fs::path file = thumb_cache_path(env.app, source.string(), 200);
  const std::int64_t now = now_ns();
  const std::int64_t made_at = now - 100 * one_second_ns;

  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;  // what happens to the source after the thumbnail
    bool served;
  };
  // Any difference from the recorded version makes the file stale, in either direction and by as
  // little as 1 ns. A plain "source newer than thumbnail" test would miss the older replacement
  // and the changed size.
  const std::vector<Case> cases = {
      {"unchanged", [](const fs::path&) {}, true},
      {"edited later", [&](const fs::path& p) { set_mtime_ns(p, made_at + 50 * one_second_ns); }, false},
      {"edited 1 ns later", [&](const fs::path& p) { set_mtime_ns(p, made_at + 1); }, false},
      {"replaced by an older file", [&](const fs::path& p) { set_mtime_ns(p, made_at - 3600 * one_second_ns); }, false},
      {"1 ns older", [&](const fs::path& p) { set_mtime_ns(p, made_at - 1); }, false},
      {"same time, other size", [&](const fs::path& p) {
         write_bytes(p, std::string(2100, 's'));
         // Writing moved the time, so it is put back; the length, 2100 instead of 2000, is then
         // the only difference.
         set_mtime_ns(p, made_at);
       }, false},
      {"dated in the future, unchanged since", [&](const fs::path& p) {
         set_mtime_ns(p, now + 3600 * one_second_ns);
       }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(source, std::string(2000, 's'));
    set_mtime_ns(source, made_at);
    write_bytes(file, recorded_for(source, fake_jpeg(500)));
    // The cache file's own time says nothing: the record does.
    set_mtime_ns(file, now - 3600 * 24 * one_second_ns);
    c.change(source);
    // Four functions must agree on one verdict: the staleness check itself, the lookup, the cached
    // query and the reader that is given the source.
    EXPECT_EQ(cache_file_is_stale(file, source), !c.served);
    EXPECT_EQ(lookup_thumb_cache(env.app, source.string(), 200).has_value(), c.served);
    EXPECT_EQ(thumb_is_cached(env.app, source.string(), 200), c.served);
    EXPECT_EQ(read_cache_file_for_source(file, source).has_value(), c.served);
    EXPECT_TRUE(fs::exists(file)) << "a stale file stays until it is replaced";
  }
  // A source dated in the future keeps the thumbnail made of it.
  set_mtime_ns(source, now + 3600 * one_second_ns);
  // The record has to be made again after the time was moved, or the file would be stale as in the
  // last case above.
  write_bytes(file, recorded_for(source, fake_jpeg(500)));
  EXPECT_TRUE(lookup_thumb_cache(env.app, source.string(), 200));

  // A file stored without the record (as earlier builds stored them) is stale, however new.
  write_bytes(file, fake_jpeg(500));
  set_mtime_ns(file, now);
  EXPECT_TRUE(cache_file_is_stale(file, source));
  EXPECT_FALSE(lookup_thumb_cache(env.app, source.string(), 200));

  // A missing source or cache file is never stale.
  EXPECT_FALSE(cache_file_is_stale(file, env / "missing.jpg"));
  // With one side missing there is nothing to compare, and the answer is false. Callers that need
  // the source to exist must check that themselves; drop_if_source_changed treats a vanished
  // source differently.
  EXPECT_FALSE(cache_file_is_stale(env / "missing.jpg", source));
}

TEST(CacheStore, TheSourceRecordSitsAmongTheHeaderSegments) {
  const SourceStamp stamp{1, 2, 123456, 1'700'000'000'123'456'789};
  // The two stamps differ in the last field alone, so a record that was replaced can be told from
  // the old one by that value.
  const SourceStamp other{1, 2, 123456, 1'600'000'000'000'000'000};
  const auto span_of_text = [](const std::string& t) {
    return std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size());
  };
  // A JFIF segment stays first; the record follows it.
  const std::string jfif = std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20) +
                           std::string("\xFF\xDB\x00\x04\x00\x00\xFF\xDA\x00\x02scan\xFF\xD9", 16);
  const auto recorded = with_source_record(span_of_text(jfif), stamp);
  // The 36 bytes of the sample grow to 70: the record is one segment of 34 bytes.
  ASSERT_EQ(recorded.size(), jfif.size() + 34);
  // The JFIF part ends at byte 20: two bytes for the start marker, two for the segment marker and
  // 16 counted by the segment's own length field.
  EXPECT_EQ(std::string(recorded.begin(), recorded.begin() + 20), jfif.substr(0, 20));
  EXPECT_EQ(recorded[20], 0xFF);
  // FF EF is the APP15 marker, an application segment that JPEG decoders skip, so the picture
  // itself is unaffected.
  EXPECT_EQ(recorded[21], 0xEF);
  EXPECT_EQ(source_record_of(recorded), source_version_of(stamp));
  // Recording again replaces the record instead of adding one.
  const auto again = with_source_record(recorded, other);
  EXPECT_EQ(again.size(), recorded.size());
  EXPECT_EQ(source_record_of(again), source_version_of(other));
  // No record: before the scan, in bytes that are not a JPEG, or in a cut header.
  EXPECT_FALSE(source_record_of(span_of_text(jfif)));
  EXPECT_FALSE(source_record_of(span_of_text("not a jpeg at all")));
  // The record fills bytes 20 to 53, so a cut at 30 leaves ten of its 34 bytes. A partial record
  // counts as none.
  EXPECT_FALSE(source_record_of(std::span(recorded).first(30)));
  // The same 34 bytes are placed behind the scan marker FF DA. The search covers the header
  // segments only and must not find them there.
  const std::string after_scan = std::string("\xFF\xD8\xFF\xDA\x00\x02", 6) +
                                 std::string(recorded.begin() + 20, recorded.begin() + 54) + "\xFF\xD9";
  EXPECT_FALSE(source_record_of(span_of_text(after_scan)));
  // Bytes that are not a JPEG are kept as they are.
  const std::string text = "plain";
  // No record can be added to such bytes, so a file stored from them would have none.
  EXPECT_EQ(with_source_record(span_of_text(text), stamp), ThumbBytes(text.begin(), text.end()));
}

TEST(CacheStore, AThumbnailOfASourceThatChangedWhileItWasReadIsDropped) {
  ThumbEnv env;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;  // what happens to the source meanwhile
    bool kept;
  };
  // Each change happens between taking the stamp and judging the finished file. A source that has
  // vanished counts as changed here, although cache_file_is_stale calls a missing source not
  // stale.
  const std::vector<Case> cases = {
      {"unchanged", [](const fs::path&) {}, true},
      {"deleted", [](const fs::path& p) { fs::remove(p); }, false},
      {"moved away", [](const fs::path& p) { fs::rename(p, p.string() + ".moved"); }, false},
      {"rewritten, same size", [](const fs::path& p) { write_bytes(p, std::string(2000, 't')); set_mtime_ns(p, now_ns() + one_second_ns); }, false},
      {"replaced by another file", [](const fs::path& p) {
         // The new file is renamed over the old one, so the path never stops existing; its length,
         // 3000 instead of 2000, differs as well.
         write_bytes(p.string() + ".new", std::string(3000, 'n'));
         fs::rename(p.string() + ".new", p);
       }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name goes into the path, so each case has its own source and its own cache file and
    // nothing carries over.
    const fs::path source = env / (std::string(c.name) + ".jpg");
    write_bytes(source, std::string(2000, 's'));
    set_mtime_ns(source, now_ns() - 100 * one_second_ns);
    // The stamp must be taken before the source is read: taken afterwards, it would describe the
    // changed file and hide the change.
    const auto before = source_stamp(source);
    ASSERT_TRUE(before);
    c.change(source);
    const fs::path file = thumb_cache_path(env.app, source.string(), 180);
    // The cache file carries no record here, so the verdict rests on the earlier stamp against the
    // source as it is now.
    write_bytes(file, fake_jpeg(500));
    EXPECT_EQ(drop_if_source_changed(file, source, before), !c.kept);
    EXPECT_EQ(fs::exists(file), c.kept);
  }
  // A source that could not be read before is left to the other checks.
  const fs::path file = env / "no-stamp.jpg";
  write_bytes(file, fake_jpeg(500));
  // Without an earlier stamp there is nothing to compare; the function returns false and leaves
  // the file alone.
  EXPECT_FALSE(drop_if_source_changed(file, env / "missing.jpg", std::nullopt));
  EXPECT_TRUE(fs::exists(file));
}

TEST(CacheStore, AtomicWriteReplacesWholeAndLeavesNoTemporaryFile) {
  ThumbEnv env;
  const fs::path target = env / "nested" / "deeper" / "t.jpg";
  // The two missing parent folders are created by the write itself.
  ASSERT_TRUE(write_cache_file_atomic(target, span_of("first version")));
  EXPECT_EQ(read_text(target), "first version");
  ASSERT_TRUE(write_cache_file_atomic(target, span_of("second")));
  EXPECT_EQ(read_text(target), "second");
  std::vector<fs::path> names;
  for (const auto& e : fs::directory_iterator(target.parent_path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<fs::path>{"t.jpg"});

  // A parent that is a file: the temporary file cannot be created.
  write_bytes(env / "plain", "x");
  auto failed = write_cache_file_atomic(env / "plain" / "t.jpg", span_of("x"));
  ASSERT_FALSE(failed);
  // The message names the temporary file, not the target. The check stops at ".tmp." because the
  // process id and the number after it vary.
  EXPECT_TRUE(failed.error().starts_with("cache write failed: " + (env / "plain" / "t.jpg.tmp.").string()))
      << failed.error();
  EXPECT_NE(failed.error().find("(os error "), std::string::npos);

  // A folder where the target should be: the rename fails and the temporary file goes.
  fs::create_directories(env / "busy" / "t.jpg" / "inside");
  failed = write_cache_file_atomic(env / "busy" / "t.jpg", span_of("x"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("cache rename failed: ")) << failed.error();
  EXPECT_NE(failed.error().find(" -> " + (env / "busy" / "t.jpg").string() + " ("), std::string::npos);
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(env / "busy")) ++count;
  // The one entry left is the folder t.jpg itself, so the temporary file was removed after the
  // failed rename.
  EXPECT_EQ(count, 1u);
}

TEST(CacheStore, FailureMarkerAges) {
  ThumbEnv env;
  const fs::path cache_file = env.cache() / "0123abcd.jpg";
  write_fail_marker(cache_file, "thumb open failed: x");
  const fs::path marker = env.cache() / "0123abcd.fail";
  ASSERT_EQ(fail_marker_path(cache_file), marker);
  EXPECT_EQ(read_text(marker), "thumb open failed: x");

  // The fixed clock has a quarter second on purpose. For the age of 86,400.9 s, cutting both times
  // to whole seconds first would give 86,401 and a stale marker; taking the difference first and
  // then cutting it gives 86,400, still fresh.
  const std::int64_t now = 1'800'000'000LL * one_second_ns + 250'000'000;
  struct Case {
    const char* name;
    std::int64_t age_ns;
    bool fresh;
  };
  // The limit is 86,400 whole seconds, itself included. A marker from the future is not fresh even
  // by 1 ns, so the sign must be tested before the age is cut to seconds, where -1 ns would become
  // 0.
  const std::vector<Case> cases = {
      {"just written", 0, true},
      {"one hour", 3600 * one_second_ns, true},
      {"86,400 s", 86'400 * one_second_ns, true},
      {"86,400.9 s", 86'400 * one_second_ns + 900'000'000, true},
      {"86,401 s", 86'401 * one_second_ns, false},
      {"two days", 2 * 86'400 * one_second_ns, false},
      {"1 s in the future", -one_second_ns, false},
      {"1 ns in the future", -1, false},
  };
  for (const auto& c : cases) {
    set_mtime_ns(marker, now - c.age_ns);
    EXPECT_EQ(fail_marker_is_fresh_at(cache_file, fail_marker_limit_secs, now), c.fresh) << c.name;
  }
  // This form reads the real clock, so the age of 10 s keeps well away from both limits used
  // below.
  set_mtime_ns(marker, now_ns() - 10 * one_second_ns);
  EXPECT_TRUE(fail_marker_is_fresh(cache_file, fail_marker_limit_secs));
  EXPECT_FALSE(fail_marker_is_fresh(cache_file, 5));
  fs::remove(marker);
  EXPECT_FALSE(fail_marker_is_fresh(cache_file, fail_marker_limit_secs));
}

TEST(CacheStore, StartupPurgeRemovesMarkersAndTinyFiles) {
  ThumbEnv env;
  const fs::path dir = env.cache();
  // A marker goes whatever its length; 5000 bytes rule out the tiny-file rule as the cause.
  write_bytes(dir / "a.fail", std::string(5000, 'f'));
  write_bytes(dir / "b.FAIL", "x");
  write_bytes(dir / "tiny.jpg", std::string(100, 't'));
  write_bytes(dir / "empty.jpg", "");
  write_bytes(dir / "good.jpg", std::string(101, 'g'));
  // The temporary file of a write that a killed run cut short goes too; names that only look alike stay.
  write_bytes(dir / "good.jpg.tmp.1.2", std::string(4000, 'p'));
  // A temporary name needs two numbers after ".tmp."; here x is no number, and the next name has
  // only one.
  write_bytes(dir / "other.jpg.tmp.x.2", std::string(4000, 'p'));
  write_bytes(dir / "other.tmp.12", std::string(4000, 'p'));
  fs::create_directories(dir / "sub");
  write_bytes(dir / "sub" / "c.fail", "x");
  // A link is judged by what it leads to, and only the link goes.
  write_bytes(env / "outside-tiny.jpg", "t");
  write_bytes(env / "outside-good.jpg", std::string(500, 'g'));
  fs::create_symlink(env / "outside-tiny.jpg", dir / "to-tiny.jpg");
  fs::create_symlink(env / "outside-good.jpg", dir / "to-good.jpg");
  // A link that leads nowhere is removed as well, as its absence from the expected names shows.
  fs::create_symlink(env / "nowhere.jpg", dir / "dangling.jpg");
  // A name whose only dot leads it has no extension: a big ".fail" is a cache file like any other.
  write_bytes(dir / ".fail", std::string(500, 'f'));

  purge_thumb_cache_on_startup(env.app);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{".fail", "good.jpg", "other.jpg.tmp.x.2", "other.tmp.12", "sub", "to-good.jpg"}));
  EXPECT_TRUE(fs::exists(env / "outside-tiny.jpg"));

  // A filled cache is judged by several threads: every tiny file and marker goes, nothing else.
  std::set<std::string> kept;
  // Every 13th file is tiny and every 97th is a marker. So 010013.jpg goes for its 40 bytes,
  // 010097.fail goes for its name despite 180 bytes, and 010014.jpg stays.
  for (int i = 0; i < 6000; ++i) {
    const std::string name = "0" + std::to_string(10000 + i) + (i % 97 == 0 ? ".fail" : ".jpg");
    const bool tiny = i % 13 == 0;
    write_bytes(dir / name, std::string(tiny ? 40 : 180, 'x'));
    if (!tiny && i % 97 != 0) kept.insert(name);
  }
  purge_thumb_cache_on_startup(env.app);
  std::set<std::string> after;
  for (const auto& e : fs::directory_iterator(dir)) {
    // The leading 0 separates these files from the survivors of the first purge, which are still
    // in the folder.
    if (e.path().filename().string().starts_with('0')) after.insert(e.path().filename().string());
  }
  EXPECT_EQ(after, kept);
  EXPECT_TRUE(fs::exists(dir / "sub" / "c.fail")) << "only the folder's own level";

  // A missing folder is created.
  fs::remove_all(dir);
  purge_thumb_cache_on_startup(env.app);
  EXPECT_TRUE(fs::is_directory(dir));
}

// Without HOME and the XDG folders there is no data folder, and so no disk cache: nothing in the
// working folder is created, written, read or purged (it once fell back to "./thumbs").
TEST(CacheStore, WithoutADataFolderTheWorkingFolderIsNeverTouched) {
  ThumbTempDir work;
  const fs::path cwd_cache = work.path / "thumbs";
  // One of each kind that a purge would remove, so a purge that reached the working folder would
  // show in the final listing.
  write_bytes(cwd_cache / "x.fail", "marker");
  write_bytes(cwd_cache / "tiny.jpg", std::string(50, 't'));
  write_bytes(cwd_cache / "small.jpg.tmp.1.2", "part");
  const fs::path photo = work.path / "a.jpg";
  write_bytes(photo, std::string(500, 'p'));
  ScopedCwd cwd(work.path);
  ThumbEnv env;
  // The variables are cleared once env exists, so the calls below have to resolve the data folder
  // without them.
  ScopedEnv no_data("XDG_DATA_HOME", std::nullopt), no_home("HOME", std::nullopt);

  // An empty path is the sign for "no disk cache"; it is passed on through the calls below, and
  // each has to accept it without touching the disk.
  EXPECT_TRUE(thumbs_dir(env.app).empty());
  EXPECT_TRUE(thumb_cache_path(env.app, photo.string(), 200).empty());
  purge_thumb_cache_on_startup(env.app);
  EXPECT_FALSE(write_cache_file_atomic(thumb_cache_path(env.app, photo.string(), 200), std::vector<std::uint8_t>(300, 1)));
  // A relative target is refused too, since it would land in whatever folder the process happens
  // to run in.
  EXPECT_FALSE(write_cache_file_atomic("thumbs/new.jpg", std::vector<std::uint8_t>(300, 1))) << "a relative cache file";
  write_fail_marker(thumb_cache_path(env.app, photo.string(), 200), "failed");
  EXPECT_FALSE(lookup_thumb_cache(env.app, photo.string(), 200));
  clear_thumb_cache_for(env.app, photo.string(), 200);

  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(work.path)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"a.jpg", "thumbs"}));
  std::set<std::string> cached;
  for (const auto& e : fs::directory_iterator(cwd_cache)) cached.insert(e.path().filename().string());
  EXPECT_EQ(cached, (std::set<std::string>{"small.jpg.tmp.1.2", "tiny.jpg", "x.fail"}));
}

TEST(CacheStore, ClearRemovesEveryFamilyForItsSizes) {
  ThumbEnv env;
  const fs::path source = env / "clip.mp4";
  write_bytes(source, std::string(3000, 'm'));
  const std::string p = source.string();

  struct Case {
    std::uint32_t size;
    std::set<std::uint32_t> cleared;
  };
  // Cleared are the clamped size and, in each case, 200, 1920 and 4096. So 50 adds 64, while 9000
  // becomes 4096 and adds nothing.
  const std::vector<Case> cases = {
      {50, {64, 200, 1920, 4096}},
      {200, {200, 1920, 4096}},
      {9000, {200, 1920, 4096}},
      {300, {300, 200, 1920, 4096}},
  };
  // 180 and 220 are lookup candidates but are never cleared here, which shows that clearing does
  // not follow the candidate list.
  const std::vector<std::uint32_t> all = {64, 180, 200, 220, 300, 1920, 4096};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    for (const std::uint32_t s : all) {
      write_bytes(thumb_cache_path(env.app, p, s), fake_jpeg(200));
      write_fail_marker(thumb_cache_path(env.app, p, s), "failed");
      write_bytes(video_thumb_cache_path(env.app, p, s), fake_jpeg(200));
      write_bytes(imgff_cache_path(env.app, p, s), fake_jpeg(200));
    }
    const std::string key = thumb_identity_key(p);
    // One fixed time is used for storing and for reading, so no entry ages and an absence can only
    // come from the clearing.
    const std::uint64_t now = 1'000'000;
    for (const std::uint32_t s : all) {
      video_mem_cache_store(video_mem_cache_key(key, s), std::make_shared<const ThumbBytes>(10, 1), now);
    }
    clear_thumb_cache_for(env.app, p, c.size);
    for (const std::uint32_t s : all) {
      const bool gone = c.cleared.contains(s);
      SCOPED_TRACE(s);
      // Unequal means that the file exists exactly when its size was not cleared.
      EXPECT_NE(fs::exists(thumb_cache_path(env.app, p, s)), gone);
      EXPECT_NE(fs::exists(fail_marker_path(thumb_cache_path(env.app, p, s))), gone);
      EXPECT_NE(fs::exists(video_thumb_cache_path(env.app, p, s)), gone);
      EXPECT_NE(fs::exists(imgff_cache_path(env.app, p, s)), gone);
      // Memory is cleared more narrowly than the disk: the clamped size and 200 only. For 9000
      // that is 4096 and 200, so the entry for 1920 stays although its files are gone.
      const bool memory_gone = s == clamp_thumb_size(c.size) || s == 200;
      EXPECT_NE(video_mem_cache_get(video_mem_cache_key(key, s), now) != nullptr, memory_gone);
    }
  }
}

TEST(CacheStore, ImgffKindsAreCachedOnlyInTheirFamily) {
  ThumbEnv env;
  const fs::path gif = env / "anim.GIF";
  write_bytes(gif, std::string(3000, 'g'));
  const std::string p = gif.string();
  write_bytes(thumb_cache_path(env.app, p, 200), fake_jpeg(500));
  EXPECT_FALSE(thumb_is_cached(env.app, p, 200));
  // This file needs no source record, because the imgff name already holds the time and length of
  // the source.
  write_bytes(imgff_cache_path(env.app, p, 256), fake_jpeg(500));
  EXPECT_TRUE(thumb_is_cached(env.app, p, 200)) << "candidate sizes apply";
  EXPECT_TRUE(thumb_is_cached(env.app, p, 256));
  write_bytes(imgff_cache_path(env.app, p, 256), fake_jpeg(90));
  EXPECT_FALSE(thumb_is_cached(env.app, p, 256));
  // The query itself deleted the file of 90 bytes, by the same 100-byte rule as for the other
  // cache files.
  EXPECT_FALSE(fs::exists(imgff_cache_path(env.app, p, 256)));
}

TEST(CacheStore, JpegCheck) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  // Only the ends are judged: FF D8 in front and FF D9 behind. Four bytes are enough, and what
  // lies between is not looked at.
  const std::vector<Case> cases = {
      {"\xFF\xD8\xD9", false},
      {"\xFF\xD8\xFF\xD9", true},
      {"\xFF\xD8xxxxx\xFF\xD9", true},
      {"\xFF\xD8xxxxx\xFF", false},
      {"\xFF\xD9xxxxx\xFF\xD9", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_thumb_jpeg("t", span_of(c.bytes)), c.valid);

  // With this variable set, a failed check also writes a report to stderr, which is captured from
  // the next line on.
  ScopedEnv validate("LUMORA_THUMB_VALIDATE", "1");
  testing::internal::CaptureStderr();
  std::string long_bytes = "\x01\x02";
  // Two bytes and the values 0 to 39 make 42. The head shows the first 16, up to 0d; the tail
  // shows the last 16, the values 24 to 39 or 18 to 27 in hex.
  for (int i = 0; i < 40; ++i) long_bytes.push_back(static_cast<char>(i));
  EXPECT_FALSE(validate_thumb_jpeg("pdf_disk_cache", span_of(long_bytes)));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[thumb] invalid jpeg bytes (pdf_disk_cache) len=42 "
                     "head=[01 02 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d] "
                     "tail=[18 19 1a 1b 1c 1d 1e 1f 20 21 22 23 24 25 26 27]"),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace lumora::test
