// The file watcher through a real `lumora --headless`: changes on disk reach the image list and "images_updated".
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "library/library.hpp"
#include "library/watcher.hpp"
#include "library/library_fixtures.hpp"
#include "support/lumora_process.hpp"
#include "support/time_scale.hpp"

namespace lumora::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

void write_filled(const fs::path& p, std::size_t n, char fill = 'x') {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << std::string(n, fill);
}

/// The number of inotify instances open in the program that runs with this HOME.
int inotify_instances(const fs::path& home) {
  const std::string marker = "HOME=" + home.string();
  for (const auto& proc : fs::directory_iterator("/proc")) {
    std::ifstream environ_file(proc.path() / "environ", std::ios::binary);
    std::string environ_text((std::istreambuf_iterator<char>(environ_file)), std::istreambuf_iterator<char>());
    bool ours = false;
    for (std::size_t at = 0; at < environ_text.size() && !ours;) {
      auto end = environ_text.find('\0', at);
      if (end == std::string::npos) end = environ_text.size();
      ours = environ_text.compare(at, end - at, marker) == 0;
      at = end + 1;
    }
    if (!ours) continue;
    std::error_code ec;
    // "lumora (deleted)" once the program file was rebuilt while it ran.
    if (!fs::read_symlink(proc.path() / "exe", ec).filename().string().starts_with("lumora")) continue;
    int count = 0;
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", ec))
      if (fs::read_symlink(fd.path(), ec).string() == "anon_inode:inotify") ++count;
    return count;
  }
  return -1;
}

/// The watches of the program's inotify instances, as their fdinfo lists them: a watch number
/// (a folder watched afresh gets a new one) and the watched folder's inode.
std::vector<std::pair<int, unsigned long>> inotify_entries(pid_t pid) {
  std::vector<std::pair<int, unsigned long>> out;
  std::error_code ec;
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  for (const auto& fd : fs::directory_iterator(proc / "fd", ec)) {
    if (fs::read_symlink(fd.path(), ec).string() != "anon_inode:inotify") continue;
    std::ifstream info(proc / "fdinfo" / fd.path().filename());
    for (std::string line; std::getline(info, line);) {
      if (!line.starts_with("inotify wd:")) continue;
      const auto at = line.find(" ino:");
      out.emplace_back(std::stoi(line.substr(11), nullptr, 16),
                       at == std::string::npos ? 0ul : std::stoul(line.substr(at + 5), nullptr, 16));
    }
  }
  return out;
}

/// The watch numbers of the program's inotify instances.
std::set<int> inotify_watches(pid_t pid) {
  std::set<int> out;
  for (const auto& [wd, ino] : inotify_entries(pid)) out.insert(wd);
  return out;
}

/// The folders (by inode) that the program's inotify instances watch.
std::set<unsigned long> inotify_inodes(pid_t pid) {
  std::set<unsigned long> out;
  for (const auto& [wd, ino] : inotify_entries(pid))
    if (ino != 0) out.insert(ino);
  return out;
}

class WatcherTest : public ::testing::Test {
 protected:
  /// A home with Pictures holding a.jpg, trip/b.jpg, trip/day1/c.png and a text file; scanned and watched.
  /// `prepare` runs after the tree is made and before the program starts; it may set `extra_env`.
  /// `after_scan` runs once the scan answered, before the watcher is started.
  void start(const std::function<void()>& prepare = {}, const std::function<void()>& after_scan = {}) {
    home = std::make_shared<TempHome>();
    pictures = home->home / "Pictures";
    write_filled(pictures / "a.jpg", 10);
    write_filled(pictures / "trip" / "b.jpg", 20);
    write_filled(pictures / "trip" / "day1" / "c.png", 30);
    write_filled(pictures / "trip" / "notes.txt", 5);
    if (prepare) prepare();
    LumoraProcess::Options options;
    options.env = extra_env;
    options.home = home;
    if (as_plain_user) {
      // The program's own folders become the plain user's, and a copy of it, which the plain user
      // can reach wherever the build lies, is started through setpriv.
      const fs::path copy = home->root / "bin" / "lumora";
      fs::create_directories(copy.parent_path());
      fs::copy_file(LUMORA_BIN, copy);
      const fs::path wrapper = home->root / "as-plain-user.sh";
      std::ofstream(wrapper) << "#!/bin/sh\nexec setpriv --reuid=" << kPlainUser << " --regid=" << kPlainUser
                             << " --clear-groups -- " << copy.string() << " \"$@\"\n";
      fs::permissions(wrapper, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
      ASSERT_EQ(::chown(home->root.c_str(), kPlainUser, kPlainUser), 0);
      for (const auto& item : fs::recursive_directory_iterator(home->root))
        ASSERT_EQ(::lchown(item.path().c_str(), kPlainUser, kPlainUser), 0) << item.path();
      options.program = wrapper;
    }
    process = LumoraProcess::start(options);
    ipc = IpcClient::connect(*process);
    ASSERT_TRUE(ipc->listen("images_updated"));
    auto scanned = ipc->wait(ipc->send("scan_all_images"), 30s);
    ASSERT_TRUE(scanned.ok) << scanned.error;
    if (after_scan) after_scan();
    inotify_before = inotify_instances(home->home);
    ASSERT_GE(inotify_before, 0);
    auto started = ipc->invoke("start_file_watcher");
    ASSERT_TRUE(started.ok) << started.error;
    EXPECT_TRUE(started.value.is_null());
    // The watches are set up in the background: they show in the program's inotify instance, and
    // a probe file shows that they are in place.
    watches_seen_at.reset();
    if (test::poll_until(5s, 10ms, [&] { return !inotify_watches(process->pid()).empty(); }))
      watches_seen_at = std::chrono::steady_clock::now();
    bool ready = false;
    for (int attempt = 0; attempt < 5 && !ready; ++attempt) {
      write_filled(pictures / ("probe-" + std::to_string(attempt) + ".jpg"), 1);
      ready = ipc->next_event("images_updated", 3s).has_value();
    }
    ASSERT_TRUE(ready) << "the watcher never reported the probe file";
    // Past the 1.5 s gap, so the next change is reported at once.
    std::this_thread::sleep_for(1600ms);
    drain_events();
  }

  void drain_events() {
    while (ipc->next_event("images_updated", 0ms)) {
    }
  }

  Json images() {
    auto answer = ipc->invoke("get_all_images");
    EXPECT_TRUE(answer.ok) << answer.error;
    return answer.value;
  }

  std::set<std::string> listed() {
    std::set<std::string> out;
    for (const auto& e : images()) out.insert(e["path"].get<std::string>());
    return out;
  }

  std::string p(const fs::path& relative) const { return (pictures / relative).string(); }

  /// Waits until the list satisfies `check`.
  bool eventually(const std::function<bool(const std::set<std::string>&)>& check,
                  std::chrono::milliseconds limit = 6s) {
    return test::poll_until(limit, 50ms, [&] { return check(listed()); });
  }

  /// The "images_updated" events that arrive within `window`.
  std::vector<Json> events_within(std::chrono::milliseconds window) {
    std::vector<Json> out;
    auto deadline = std::chrono::steady_clock::now() + window;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      if (auto event = ipc->next_event("images_updated", left)) out.push_back(*event);
    }
    return out;
  }

  std::shared_ptr<TempHome> home;
  std::map<std::string, std::string> extra_env;
  bool as_plain_user = false;  ///< set by `prepare`: the program runs as kPlainUser
  /// When the first watches were seen: the watcher had just set them all.
  std::optional<std::chrono::steady_clock::time_point> watches_seen_at;
  int inotify_before = -1;
  fs::path pictures;
  std::unique_ptr<LumoraProcess> process;
  std::unique_ptr<IpcClient> ipc;
};

const Json kReload = Json::parse(R"({"removed_paths":[]})");

TEST_F(WatcherTest, CopiedFileIsListedWhenComplete) {
  ASSERT_NO_FATAL_FAILURE(start());
  const fs::path target = pictures / "trip" / "day1" / "写真 new.JPG";
  {
    // Written in two parts with a pause: the entry must carry the finished size, not the empty file's.
    std::ofstream out(target, std::ios::binary);
    out << std::string(4096, 'a') << std::flush;
    std::this_thread::sleep_for(400ms);
    out << std::string(4096, 'b');
  }
  auto event = ipc->next_event("images_updated", 5s);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(*event, kReload);
  auto list = images();
  ASSERT_FALSE(list.empty());
  // A new entry goes to the end of the list.
  EXPECT_EQ(list.back()["path"], target.string());
  EXPECT_EQ(list.back()["name"], "写真 new.JPG");
  EXPECT_EQ(list.back()["size"], 8192);
  EXPECT_EQ(list.back()["modified"], list.back()["timeline_sort_ts"]);

  // Files that are not media change nothing and send nothing; a listed file that is rewritten
  // keeps its entry as it was.
  write_filled(pictures / "trip" / "readme.md", 3);
  write_filled(pictures / "a.jpg", 999);
  EXPECT_FALSE(ipc->next_event("images_updated", 2500ms).has_value());
  for (const auto& e : images()) {
    if (e["path"] == p("a.jpg")) {
      EXPECT_EQ(e["size"], 10);
    }
  }
}

TEST_F(WatcherTest, FilesMadeAfterTheScanAndBeforeTheWatchesAreListed) {
  // The page asks for the scan and the watcher at once: files can come after the scan walked
  // their folder and before the watcher's watches are in place, so no notification tells of them.
  ASSERT_NO_FATAL_FAILURE(start({}, [&] {
    write_filled(pictures / "late.jpg", 40);
    write_filled(pictures / "trip" / "day1" / "late.png", 41);
    fs::remove(pictures / "trip" / "b.jpg");
  }));
  EXPECT_TRUE(eventually([&](const auto& paths) {
    return paths.contains(p("late.jpg")) && paths.contains(p("trip/day1/late.png")) && !paths.contains(p("trip/b.jpg"));
  })) << "the files changed between the scan and the watches are not in the list";
  // Each once, and nothing else lost.
  auto list = images();
  std::set<std::string> unique;
  for (const auto& e : list) EXPECT_TRUE(unique.insert(e["path"].get<std::string>()).second) << e["path"];
  EXPECT_TRUE(unique.contains(p("a.jpg")));
  EXPECT_TRUE(unique.contains(p("trip/day1/c.png")));
}

TEST_F(WatcherTest, ARewrittenFileIsReadAgainByTheDayGroups) {
  // Two files of their own, then the second rewritten into a copy of the first (same size and
  // time): the day groups, which list one of equal copies, must see the file as it is now and
  // not as the scan found it.
  ASSERT_NO_FATAL_FAILURE(start([&] {
    write_filled(pictures / "twin" / "first.jpg", 64);
    write_filled(pictures / "twin" / "second.jpg", 32);
    set_mtime(pictures / "twin" / "first.jpg", 1600000000);
    set_mtime(pictures / "twin" / "second.jpg", 1600000100);
  }));
  const auto grouped = [&] {
    std::set<std::string> out;
    auto answer = ipc->invoke("get_date_groups", {{"query", Json::object()}});
    EXPECT_TRUE(answer.ok) << answer.error;
    for (const auto& day : answer.value)
      for (const auto& path : day["paths"]) out.insert(path.get<std::string>());
    return out;
  };
  ASSERT_TRUE(grouped().contains(p("twin/second.jpg")));

  write_filled(pictures / "twin" / "second.jpg", 64);
  set_mtime(pictures / "twin" / "second.jpg", 1600000000);
  const bool merged = test::poll_until(6s, 50ms, [&] {
    const auto paths = grouped();
    return paths.contains(p("twin/first.jpg")) != paths.contains(p("twin/second.jpg"));
  });
  EXPECT_TRUE(merged) << "the rewritten copy is still grouped as the file the scan found";
}

TEST_F(WatcherTest, RootsThatAppearOrComeBackAreWatched) {
  ASSERT_NO_FATAL_FAILURE(start());
  // A built-in root that did not exist at the start is watched after the next quiet pause.
  fs::create_directories(home->home / "Downloads");
  std::this_thread::sleep_for(3000ms);
  write_filled(home->home / "Downloads" / "saved.pdf", 50);
  EXPECT_TRUE(
      eventually([&](const auto& paths) { return paths.contains((home->home / "Downloads" / "saved.pdf").string()); }));

  // A root removed whole takes its entries; made again, it is watched again.
  fs::remove_all(pictures);
  EXPECT_TRUE(eventually([&](const auto& paths) {
    for (const auto& path : paths)
      if (path.starts_with(pictures.string() + "/")) return false;
    return true;
  }));
  fs::create_directories(pictures);
  std::this_thread::sleep_for(3000ms);
  write_filled(pictures / "back.jpg", 5);
  EXPECT_TRUE(eventually([&](const auto& paths) { return paths.contains(p("back.jpg")); }));
}

TEST_F(WatcherTest, ARootThatIsNotThereLeavesTheOthersWatchesAlone) {
  // Downloads and OneDrive do not exist: each idle pause looks for them, and only for them.
  ASSERT_NO_FATAL_FAILURE(start());
  const auto before = inotify_watches(process->pid());
  ASSERT_GE(before.size(), 3u);  // Pictures, trip, trip/day1
  std::this_thread::sleep_for(4500ms);  // two idle pauses without a change
  EXPECT_EQ(inotify_watches(process->pid()), before);
  EXPECT_FALSE(ipc->next_event("images_updated", 0ms));

  // The missing root that appears is watched at a later pause.
  write_filled(home->home / "Downloads" / "in" / "saved.jpg", 50);
  std::this_thread::sleep_for(2500ms);
  write_filled(home->home / "Downloads" / "in" / "later.jpg", 50);
  EXPECT_TRUE(eventually(
      [&](const auto& paths) { return paths.contains((home->home / "Downloads" / "in" / "later.jpg").string()); }));
}

TEST_F(WatcherTest, ARootThatCannotBeWatchedIsTriedAloneAtGrowingWaits) {
  // A root that exists but that the program may not read: its watch fails. It is tried again
  // alone 2 s after the watches were set, then 4 s and 8 s later: at about 2, 6 and 14 s. It is
  // made readable at a time of the table, and must be watched at the next try, not sooner (and
  // before the one after it: at about 6 and 30 s).
  struct Case {
    const char* name;
    std::chrono::milliseconds readable_at;  // after the watches were set
    std::chrono::milliseconds earliest, latest;
  };
  const Case cases[] = {
      {"readable before the first try", 300ms, 1500ms, 5000ms},
      {"readable between the second and the third try", 9000ms, 12500ms, 24000ms},
  };
  ASSERT_NE(::getuid(), kPlainUser);
  {
    const TempHome probe;
    ASSERT_EQ(::chown(probe.root.c_str(), kPlainUser, kPlainUser), 0);
    if (run_program({"setpriv", "--reuid=" + std::to_string(kPlainUser), "--regid=" + std::to_string(kPlainUser),
                     "--clear-groups", "--", "test", "-w", probe.root.string()}) != 0)
      GTEST_SKIP() << "the plain user cannot reach the temporary folder " << probe.root;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ipc.reset();
    process.reset();
    extra_env.clear();
    fs::path locked;
    ASSERT_NO_FATAL_FAILURE(start([&] {
      locked = home->home / "Locked";
      write_filled(locked / "old.jpg", 10);
      write_filled(locked / "sub" / "older.jpg", 10);
      fs::permissions(locked, fs::perms::none);
      extra_env["LUMORA_EXTRA_SCAN"] = locked.string();
      as_plain_user = true;
    }));
    struct stat st {};
    ASSERT_EQ(::stat(locked.c_str(), &st), 0);
    const unsigned long locked_inode = st.st_ino;
    const auto before = inotify_watches(process->pid());
    ASSERT_GE(before.size(), 3u);  // Pictures, trip, trip/day1
    ASSERT_FALSE(inotify_inodes(process->pid()).contains(locked_inode));
    ASSERT_TRUE(watches_seen_at);
    const auto set_at = *watches_seen_at;

    // Until it is readable the failed root is tried alone: the other watches stay as they are.
    const auto readable = set_at + c.readable_at;
    bool others_kept = true;
    while (std::chrono::steady_clock::now() < readable) {
      others_kept = others_kept && inotify_watches(process->pid()) == before;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(others_kept) << "a watch of another root was removed or added again";
    fs::permissions(locked, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    std::optional<std::chrono::steady_clock::duration> watched_after;
    const auto limit = set_at + scaled(c.latest + 3s);
    while (!watched_after && std::chrono::steady_clock::now() < limit) {
      const auto now = std::chrono::steady_clock::now();
      if (inotify_inodes(process->pid()).contains(locked_inode)) watched_after = now - set_at;
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(watched_after) << "the root was never watched once it could be read";
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*watched_after);
    EXPECT_GE(ms, c.earliest) << "tried again before its wait was over";
    EXPECT_LE(ms, scaled(c.latest)) << "not tried again when its wait was over";

    // The root and its folder below are watched beside the others' watches, which stay as they were.
    const auto after = inotify_watches(process->pid());
    EXPECT_TRUE(std::includes(after.begin(), after.end(), before.begin(), before.end()));
    EXPECT_EQ(after.size(), before.size() + 2);
    write_filled(locked / "sub" / "new.jpg", 20);
    EXPECT_TRUE(eventually([&](const auto& paths) { return paths.contains((locked / "sub" / "new.jpg").string()); }));
  }
}

TEST(WatcherRetryWait, DoublesFromTwoSecondsUpToFiveMinutes) {
  using std::chrono::seconds;
  const struct {
    seconds previous, next;
  } cases[] = {
      {0s, 2s}, {2s, 4s}, {4s, 8s}, {8s, 16s}, {128s, 256s}, {256s, 300s}, {300s, 300s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.previous.count());
    EXPECT_EQ(next_root_retry_wait(c.previous), c.next);
  }
}

/// A 320x240 JPEG of one of ffmpeg's test pictures.
void write_test_picture(const fs::path& path, const char* source) {
  fs::create_directories(path.parent_path());
  ASSERT_EQ(run_program({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                         std::string(source) + "=s=320x240", "-frames:v", "1", "-y", path.string()}),
            0);
}

TEST_F(WatcherTest, AChangedOrRemovedFileLeavesNoThumbnailOfItsOldPicture) {
  ASSERT_NO_FATAL_FAILURE(start());
  const fs::path photo = pictures / "edited.jpg";
  const fs::path aside = home->root / "aside.jpg";
  const Json thumb_args = {{"path", photo.string()}, {"size", 180}};
  const auto cached_hash = [&]() -> std::optional<std::string> {
    auto answer = ipc->invoke("get_thumbnail_binary_disk_cache_only", thumb_args);
    EXPECT_TRUE(answer.ok) << answer.error;
    if (!answer.value.is_object()) return std::nullopt;
    return answer.value.at("contentHash").get<std::string>();
  };
  const auto thumbnail_now = [&] {
    auto made = ipc->invoke("get_thumbnail_binary", thumb_args);
    EXPECT_TRUE(made.ok) << made.error;
    return made.ok ? made.value.at("contentHash").get<std::string>() : std::string();
  };
  ASSERT_TRUE(ipc->listen("thumb_force_refresh"));
  ASSERT_NO_FATAL_FAILURE(write_test_picture(photo, "testsrc"));
  ASSERT_TRUE(eventually([&](const auto& paths) { return paths.contains(photo.string()); }));

  // How a file gets another picture under the same name: written again in place, or replaced
  // by a file renamed over it.
  const struct {
    const char* name;
    const char* picture;
    bool renamed_over;
  } changes[] = {{"written in place", "testsrc2", false}, {"renamed over", "rgbtestsrc", true}};
  std::string before = thumbnail_now();
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(cached_hash(), before);
    if (c.renamed_over) {
      ASSERT_NO_FATAL_FAILURE(write_test_picture(aside, c.picture));
      fs::rename(aside, photo);
    } else {
      ASSERT_NO_FATAL_FAILURE(write_test_picture(photo, c.picture));
    }
    EXPECT_TRUE(poll_until(6s, 50ms, [&] { return cached_hash() != before; }));
    // The page is told to draw the file again, which a cell that ended without a picture needs.
    const auto refresh = ipc->next_event("thumb_force_refresh", 6s);
    ASSERT_TRUE(refresh.has_value());
    EXPECT_EQ(refresh->at("path"), photo.string());
    const std::string after = thumbnail_now();
    EXPECT_NE(after, before);
    before = after;
  }
  // A deleted file's thumbnails go with it.
  fs::remove(photo);
  EXPECT_TRUE(poll_until(6s, 50ms, [&] { return !cached_hash(); }));
}

TEST_F(WatcherTest, ANewOrReplacedPhotoIsDatedByItsCaptureDateAtOnce) {
  // An editor's saves: a new file under a new name, and a file renamed over a listed photo of
  // another day. Both carry the edited photo's capture date, and the list must sort them by it
  // before any hydration runs again, the day groups too.
  ASSERT_NO_FATAL_FAILURE(start([&] {
    extra_env["TZ"] = "UTC";
    write_jpeg(pictures / "saved" / "over.jpg", {{"Exif.Photo.DateTimeOriginal", "2002:07:13 15:58:28"}});
  }));
  ASSERT_TRUE(ipc->listen("timeline_hydrated"));
  ASSERT_TRUE(ipc->invoke("hydrate_timeline_sort_timestamps").ok);
  ASSERT_TRUE(ipc->next_event("timeline_hydrated", 20s));
  drain_events();
  const auto sort_time_of = [&](const std::string& path) -> std::optional<std::uint64_t> {
    for (const auto& e : images())
      if (e["path"] == path) return e["timeline_sort_ts"].get<std::uint64_t>();
    return std::nullopt;
  };
  const std::uint64_t taken = utc_seconds(2003, 12, 4, 6, 46, 52);
  ASSERT_EQ(sort_time_of(p("saved/over.jpg")), utc_seconds(2002, 7, 13, 15, 58, 28));

  const fs::path edited = home->root / "edited.jpg";
  write_jpeg(edited, {{"Exif.Photo.DateTimeOriginal", "2003:12:04 06:46:52"}});
  const struct {
    const char* name;
    const char* file;
    bool renamed_over;
  } saves[] = {{"written under a new name", "saved/copy.jpg", false},
               {"renamed over a listed photo", "saved/over.jpg", true}};
  for (const auto& save : saves) {
    SCOPED_TRACE(save.name);
    std::this_thread::sleep_for(1600ms);  // past the gap, so the change is reported at once
    drain_events();
    const fs::path target = pictures / save.file;
    if (save.renamed_over) {
      fs::copy_file(edited, home->root / "staged.jpg");
      fs::rename(home->root / "staged.jpg", target);
    } else {
      fs::copy_file(edited, target);
    }
    EXPECT_TRUE(ipc->next_event("images_updated", 5s).has_value()) << "the page is not told";
    EXPECT_TRUE(poll_until(6s, 50ms, [&] { return sort_time_of(target.string()) == taken; }))
        << "sorted by " << sort_time_of(target.string()).value_or(0) << " instead of its capture date " << taken;
  }

  auto groups = ipc->invoke("get_date_groups", {{"query", Json::object()}});
  ASSERT_TRUE(groups.ok) << groups.error;
  std::map<std::string, std::string> day_of;
  for (const auto& day : groups.value)
    for (const auto& path : day["paths"]) day_of[path.get<std::string>()] = day["date"].get<std::string>();
  EXPECT_EQ(day_of[p("saved/copy.jpg")], "2003/12/04");
  EXPECT_EQ(day_of[p("saved/over.jpg")], "2003/12/04");
}

TEST_F(WatcherTest, TenFilesQuicklyGiveAtMostTwoEvents) {
  ASSERT_NO_FATAL_FAILURE(start());
  for (int i = 0; i < 10; ++i) write_filled(pictures / "burst" / ("f" + std::to_string(i) + ".png"), 100 + i);
  EXPECT_TRUE(eventually([&](const auto& paths) {
    for (int i = 0; i < 10; ++i)
      if (!paths.contains(p("burst/f" + std::to_string(i) + ".png"))) return false;
    return true;
  }));
  // One event for the first change, at most one more once 2 s pass without changes.
  auto events = events_within(5s);
  EXPECT_GE(events.size(), 1u);
  EXPECT_LE(events.size(), 2u);
  for (const auto& e : events) EXPECT_EQ(e, kReload);
  EXPECT_EQ(listed().size(), 3u + 1u + 10u);  // the fixture, its probe file and the burst, each once
}

TEST_F(WatcherTest, DeletedFolderTakesItsEntries) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(listed().contains(p("trip/day1/c.png")));
  fs::remove_all(pictures / "trip");
  EXPECT_TRUE(eventually(
      [&](const auto& paths) { return !paths.contains(p("trip/b.jpg")) && !paths.contains(p("trip/day1/c.png")); }));
  EXPECT_TRUE(listed().contains(p("a.jpg")));
  auto event = ipc->next_event("images_updated", 5s);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(*event, kReload);

  // A folder made again under the same name is watched afresh.
  write_filled(pictures / "trip" / "again.jpg", 7);
  EXPECT_TRUE(eventually([&](const auto& paths) { return paths.contains(p("trip/again.jpg")); }));
}

TEST_F(WatcherTest, RenamesAndMovesOutLeaveNoGhosts) {
  ASSERT_NO_FATAL_FAILURE(start());
  fs::rename(pictures / "a.jpg", pictures / "renamed.jpg");
  EXPECT_TRUE(
      eventually([&](const auto& paths) { return paths.contains(p("renamed.jpg")) && !paths.contains(p("a.jpg")); }));

  // A renamed folder: its entries move with it, and the watches follow the new name.
  fs::rename(pictures / "trip", pictures / "journey");
  EXPECT_TRUE(eventually([&](const auto& paths) {
    return paths.contains(p("journey/b.jpg")) && paths.contains(p("journey/day1/c.png")) &&
           !paths.contains(p("trip/b.jpg")) && !paths.contains(p("trip/day1/c.png"));
  }));
  write_filled(pictures / "journey" / "day1" / "later.jpg", 9);
  EXPECT_TRUE(eventually([&](const auto& paths) {
    return paths.contains(p("journey/day1/later.jpg")) && !paths.contains(p("trip/day1/later.jpg"));
  }));

  // Moved out of every root: gone from the list.
  fs::create_directories(home->root / "elsewhere");
  fs::rename(pictures / "renamed.jpg", home->root / "elsewhere" / "renamed.jpg");
  fs::rename(pictures / "journey" / "day1", home->root / "elsewhere" / "day1");
  EXPECT_TRUE(eventually([&](const auto& paths) {
    return !paths.contains(p("renamed.jpg")) && !paths.contains(p("journey/day1/c.png")) &&
           !paths.contains(p("journey/day1/later.jpg")) && paths.contains(p("journey/b.jpg"));
  }));
  // Changes in the folder that left are not followed any more.
  write_filled(home->root / "elsewhere" / "day1" / "outside.jpg", 4);
  std::this_thread::sleep_for(1500ms);
  for (const auto& path : listed()) EXPECT_EQ(path.find("outside.jpg"), std::string::npos) << path;
}

TEST_F(WatcherTest, FoldersMovedInOrMadeAreListedAndWatched) {
  ASSERT_NO_FATAL_FAILURE(start());
  const fs::path outside = home->root / "outside" / "album";
  write_filled(outside / "x.jpg", 11);
  write_filled(outside / "deep" / "deeper" / "y.webp", 12);
  write_filled(outside / "z.txt", 13);
  fs::rename(outside, pictures / "album");
  EXPECT_TRUE(eventually([&](const auto& paths) {
    return paths.contains(p("album/x.jpg")) && paths.contains(p("album/deep/deeper/y.webp"));
  }));
  EXPECT_FALSE(listed().contains(p("album/z.txt")));
  write_filled(pictures / "album" / "deep" / "deeper" / "later.mp4", 14);
  EXPECT_TRUE(eventually([&](const auto& paths) { return paths.contains(p("album/deep/deeper/later.mp4")); }));

  // A folder made and filled at once: files written before its watch was set are found by the walk.
  for (int i = 0; i < 5; ++i) write_filled(pictures / "fresh" / "inner" / ("n" + std::to_string(i) + ".gif"), 5);
  EXPECT_TRUE(eventually([&](const auto& paths) {
    for (int i = 0; i < 5; ++i)
      if (!paths.contains(p("fresh/inner/n" + std::to_string(i) + ".gif"))) return false;
    return true;
  }));
  // Each path once, however it was found.
  auto list = images();
  std::set<std::string> unique;
  for (const auto& e : list) EXPECT_TRUE(unique.insert(e["path"].get<std::string>()).second) << e["path"];
}

TEST_F(WatcherTest, ThumbnailCacheWritesAreIgnored) {
  // The local data folder, and with it the thumbnail cache, lies inside the Pictures root.
  fs::path thumbs;
  ASSERT_NO_FATAL_FAILURE(start([&] {
    extra_env["XDG_DATA_HOME"] = (pictures / ".appdata").string();
    thumbs = pictures / ".appdata" / "com.user.lumora" / "thumbs";
    write_filled(thumbs / "old.jpg", 200);
  }));
  const std::string cache_prefix = thumbs.string() + "/";
  auto none_in_cache = [&] {
    for (const auto& path : listed()) EXPECT_FALSE(path.starts_with(cache_prefix)) << path;
  };

  write_filled(thumbs / "abc.jpg", 300);
  write_filled(thumbs / "sub" / "d.jpg", 300);
  EXPECT_FALSE(ipc->next_event("images_updated", 3000ms).has_value());
  // The cache folder removed and made again (as a purge does) stays ignored.
  fs::remove_all(thumbs);
  write_filled(thumbs / "e.jpg", 300);
  EXPECT_FALSE(ipc->next_event("images_updated", 3000ms).has_value());
  none_in_cache();

  // A folder of the user's that happens to be called thumbs is an ordinary folder.
  write_filled(pictures / "thumbs" / "own.jpg", 5);
  EXPECT_TRUE(eventually([&](const auto& paths) { return paths.contains(p("thumbs/own.jpg")); }));
  write_filled(thumbs / "f.jpg", 300);
  std::this_thread::sleep_for(1500ms);
  none_in_cache();
}

TEST_F(WatcherTest, SecondStartAddsNoSecondWatcher) {
  ASSERT_NO_FATAL_FAILURE(start());
  // A reloaded page starts the watcher again over a new connection.
  auto reloaded = IpcClient::connect(*process);
  auto again = reloaded->invoke("start_file_watcher");
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_TRUE(again.value.is_null());
  EXPECT_TRUE(ipc->invoke("start_file_watcher").value.is_null());
  std::this_thread::sleep_for(1000ms);
  // One notifier, the first watcher's.
  EXPECT_EQ(inotify_instances(home->home), inotify_before + 1);
  drain_events();
  std::this_thread::sleep_for(1600ms);

  // One change, one event, one entry.
  write_filled(pictures / "once.jpg", 3);
  auto events = events_within(3500ms);
  EXPECT_EQ(events.size(), 1u);
  auto list = images();
  EXPECT_EQ(std::count_if(list.begin(), list.end(), [&](const Json& e) { return e["path"] == p("once.jpg"); }), 1);
}

}  // namespace

// Pure helpers of the watcher: the bulk removal and the merge after lost notifications.
namespace {

std::vector<ImageEntry> entries_of(const std::vector<std::string>& paths) {
  std::vector<ImageEntry> out;
  for (const auto& path : paths) out.push_back({path, fs::path(path).filename().string(), 1, 1, 1});
  return out;
}

std::vector<std::string> paths_of(const std::vector<ImageEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.path);
  return out;
}

TEST(WatcherHelpers, BulkRemovalMatchesOneByOne) {
  const std::vector<std::string> listed = {"/r/a.jpg",       "/r/A.jpg",     "/r/sub/b.jpg",         "/r/sub2/c.jpg",
                                           "/r/sub/x/d.jpg", "/r/sub-e.jpg", "/r/back\\slash/f.jpg", "/s/g.jpg"};
  struct Case {
    const char* name;
    std::vector<std::string> removed;
  };
  const Case cases[] = {
      {"one file", {"/r/a.jpg"}},
      {"files, case kept", {"/r/a.jpg", "/r/sub2/c.jpg"}},
      {"a folder and its neighbours by name", {"/r/sub", "/r/nothing.jpg"}},
      {"a folder with a trailing slash", {"/r/sub/", "/s/"}},
      {"a backslash is a name character", {"/r/back\\slash", "/r/back"}},
      {"the file-system root", {"/", "/r/a.jpg"}},
      {"nothing listed", {"/q", "/r/su"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto one_by_one = entries_of(listed);
    for (const auto& r : c.removed) remove_entries_for_path(one_by_one, r);
    auto bulk = entries_of(listed);
    std::vector<fs::path> removed(c.removed.begin(), c.removed.end());
    remove_entries_for_paths(bulk, removed);
    EXPECT_EQ(paths_of(bulk), paths_of(one_by_one));
  }
}

TEST(WatcherHelpers, MergeAfterLostNotifications) {
  auto entries = entries_of({"/r/kept.jpg", "/r/gone.jpg", "/other/outside.jpg", "/r/sub/gone2.jpg"});
  entries[0].timeline_sort_ts = 1234;  // a hydrated time survives the merge
  entries[0].scanned_plain_file = true;
  const auto fresh = entries_of({"/r/new1.jpg", "/r/kept.jpg", "/r/sub/new2.jpg"});
  EXPECT_TRUE(merge_rescan(entries, fresh, {"/r/"}));
  // Kept entries stay in place untouched, entries outside the roots stay, new ones follow in walk order.
  EXPECT_EQ(paths_of(entries),
            (std::vector<std::string>{"/r/kept.jpg", "/other/outside.jpg", "/r/new1.jpg", "/r/sub/new2.jpg"}));
  EXPECT_EQ(entries[0].timeline_sort_ts, 1234u);
  // Notifications were lost: what is on record for a kept file may be out of date.
  EXPECT_FALSE(entries[0].scanned_plain_file);
  EXPECT_FALSE(merge_rescan(entries, fresh, {"/r"}));
}

TEST(WatcherHelpers, MergeAfterAScanKeepsTheRecordsTheWalkConfirms) {
  auto entries = entries_of({"/r/same.jpg", "/r/grown.jpg", "/r/touched.jpg"});
  for (auto& e : entries) e.scanned_plain_file = true;
  auto fresh = entries_of({"/r/same.jpg", "/r/grown.jpg", "/r/touched.jpg", "/r/late.jpg"});
  fresh[1].size = 2;
  fresh[2].modified = 2;
  EXPECT_TRUE(merge_rescan(entries, fresh, {"/r"}, RecordCheck::compare));
  EXPECT_EQ(paths_of(entries), (std::vector<std::string>{"/r/same.jpg", "/r/grown.jpg", "/r/touched.jpg", "/r/late.jpg"}));
  EXPECT_TRUE(entries[0].scanned_plain_file);
  EXPECT_FALSE(entries[1].scanned_plain_file);
  EXPECT_FALSE(entries[2].scanned_plain_file);
  // The listed entry itself is not refreshed: the page keeps what it was told.
  EXPECT_EQ(entries[1].size, 1u);
}

}  // namespace
}  // namespace lumora::test
