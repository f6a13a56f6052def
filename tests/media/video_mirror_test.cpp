// The playable mirror: names, reuse, the still-image guard, the copy fallback, the folder sweep
// and the copies it keeps, and the commands that never hold the dispatch thread during a copy.
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "core/command_table.hpp"
#include "core/path_keys.hpp"
#include "media/media_fixtures.hpp"
#include "media/playback_internal.hpp"
#include "support/scoped_env.hpp"
#include "support/time_scale.hpp"

namespace lumora::test {
namespace {

/// A private data folder for the mirror and a folder of user videos.
class VideoMirror : public ::testing::Test {
 protected:
  void SetUp() override {
    playback_session_table().clear();
    set_mirror_link_for_tests({});
  }
  void TearDown() override {
    set_mirror_link_for_tests({});
    set_mirror_source_stat_for_tests({});
    playback_session_table().clear();
  }
  fs::path videos() const { return dir / "videos"; }
  fs::path folder() const { return dir / "data" / "video_playback"; }
  MediaResult<fs::path> mirror(const fs::path& video) { return mirror_video_cached_path(media_test_app(), video.string()); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder(), ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  MediaTempDir dir;
  ScopedEnv data{"XDG_DATA_HOME", (dir.path() / "data").string()};
};

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

nlink_t links_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_nlink : 0;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

std::string clip_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 253);
  return bytes;
}

/// A hook that holds its caller until the test lets it go on (at most 10 s, scaled); shared with
/// the hook, which may outlive a failed test's scope.
struct Gate {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> entered{false};
  void pass() {
    entered = true;
    released.wait_for(scaled(std::chrono::seconds(10)));
  }
};

/// Every mirror a byte copy, as from another file system.
void refuse_hard_links() {
  set_mirror_link_for_tests([](const char*, const char*) {
    errno = EXDEV;
    return -1;
  });
}

TEST_F(VideoMirror, MirrorsOnceAndFindsTheSameFileAgain) {
  ScopedEnv diag("LUMORA_VIDEO_DIAG", "1");
  write_text(videos() / "clip.MOV", clip_bytes(5000));
  testing::internal::CaptureStderr();
  auto first = mirror(videos() / "clip.MOV");
  auto again = mirror(videos() / "clip.MOV");
  const std::string lines = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first && again) << (first ? again.error() : first.error());
  EXPECT_EQ(*first, *again);
  EXPECT_EQ(first->parent_path(), folder());
  struct stat st {};
  ASSERT_EQ(::stat((videos() / "clip.MOV").c_str(), &st), 0);
  EXPECT_EQ(first->filename().string(),
            mirror_key(videos() / "clip.MOV", static_cast<std::uint64_t>(st.st_mtim.tv_sec), 5000) + ".mov");
  // A hard link: the mirror is the source's own inode, and a cache hit keeps it.
  EXPECT_EQ(inode_of(*first), inode_of(videos() / "clip.MOV"));
  const std::string user = (videos() / "clip.MOV").string();
  EXPECT_NE(lines.find("[video-viewer] mirror created user_path=" + user + " resolved=" + user + " dest=" + first->string() + "\n"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("[video-viewer] mirror cache-hit user_path=" + user), std::string::npos) << lines;
  EXPECT_NE(lines.find("[path-check] label=mirror.resolved original=" + user), std::string::npos) << lines;
  EXPECT_NE(lines.find("[video-detect] ctx=mirror_video_cached_path path=" + user + " ext=.mov is_video_path=true"),
            std::string::npos)
      << lines;

  // A new modification time is a new key; the old mirror stays.
  fs::last_write_time(videos() / "clip.MOV", fs::last_write_time(videos() / "clip.MOV") + std::chrono::hours(1));
  auto touched = mirror(videos() / "clip.MOV");
  ASSERT_TRUE(touched) << touched.error();
  EXPECT_NE(*touched, *first);
  EXPECT_TRUE(fs::exists(*first));
  EXPECT_EQ(names().size(), 2u);
}

TEST_F(VideoMirror, EdgeCasesOfTheSource) {
  write_text(videos() / "three.mp4", "abc");
  write_text(videos() / "bitmap.webm", "BM" + clip_bytes(50));
  make_image(videos() / "x.png", 4, 4);
  fs::copy_file(videos() / "x.png", videos() / "x.mp4");
  write_text(videos() / "gif.m4v", "GIF89a" + clip_bytes(10));
  write_text(videos() / "webp.mp4", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16) + clip_bytes(10));
  write_text(videos() / "jpeg.mp4", "\xFF\xD8\xFF\xE0" + clip_bytes(10));
  write_text(videos() / "riff.mp4", std::string("RIFF\x10\0\0\0AVI LIST", 16) + clip_bytes(10));
  write_text(videos() / "empty.mp4", "");
  write_text(videos() / "real target.mov", clip_bytes(300));
  fs::create_symlink(videos() / "real target.mov", videos() / "link.mp4");
  write_text(videos() / "weird.MP-4!x", clip_bytes(20));
  fs::copy_file(videos() / "weird.MP-4!x", videos() / "long.abcdefghijklmnopq.mp4");
  write_text(videos() / "x.txt", "text");

  struct Case {
    std::string file;
    std::string error;      // empty: mirrored
    std::string extension;  // of the mirror
  };
  const std::string v = videos().string();
  const Case cases[] = {
      {"three.mp4", "", ".mp4"},
      {"riff.mp4", "", ".mp4"},
      {"link.mp4", "", ".mov"},  // the extension of the link's target
      {"long.abcdefghijklmnopq.mp4", "", ".mp4"},
      {"bitmap.webm", "resolved video path contains still-image bytes (wrong file?): \"" + v + "/bitmap.webm\"", ""},
      {"x.mp4", "resolved video path contains still-image bytes (wrong file?): \"" + v + "/x.mp4\"", ""},
      {"gif.m4v", "resolved video path contains still-image bytes (wrong file?): \"" + v + "/gif.m4v\"", ""},
      {"webp.mp4", "resolved video path contains still-image bytes (wrong file?): \"" + v + "/webp.mp4\"", ""},
      {"jpeg.mp4", "resolved video path contains still-image bytes (wrong file?): \"" + v + "/jpeg.mp4\"", ""},
      {"empty.mp4", "video file appears empty", ""},
      {"x.txt", "not a video file", ""},
      {"weird.MP-4!x", "not a video file", ""},
      {"missing.mp4", "video not found: \"" + v + "/missing.mp4\"", ""},
      {"a\\b\tc.mp4", "video not found: \"" + v + "/a\\\\b\\tc.mp4\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto result = mirror(videos() / c.file);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->extension().string(), c.extension);
      EXPECT_EQ(read_bytes(*result), read_bytes(videos() / c.file));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
  }
  // Untrimmed text decides the kind; the trimmed text is what is resolved.
  auto spaced = mirror_video_cached_path(media_test_app(), "\u3000 " + (videos() / "three.mp4").string());
  EXPECT_TRUE(spaced) << spaced.error();
  EXPECT_EQ(mirror_video_cached_path(media_test_app(), (videos() / "three.mp4").string() + " ").error(),
            "not a video file");
}

TEST_F(VideoMirror, ATruncatedMirrorIsReplaced) {
  write_text(videos() / "clip.mp4", clip_bytes(4000));
  auto made = mirror(videos() / "clip.mp4");
  ASSERT_TRUE(made) << made.error();
  fs::remove(*made);
  write_text(*made, clip_bytes(10));
  auto again = mirror(videos() / "clip.mp4");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *made);
  EXPECT_EQ(inode_of(*again), inode_of(videos() / "clip.mp4"));

  // A mirror name taken by a folder: the rename fails and the part file goes.
  fs::remove(*again);
  fs::create_directories(*again / "inside");
  auto blocked = mirror(videos() / "clip.mp4");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("mirror rename failed: ")) << blocked.error();
  for (const auto& name : names()) EXPECT_FALSE(name.ends_with(".part")) << name;
}

TEST_F(VideoMirror, WithoutAHardLinkTheBytesAreCopied) {
  write_text(videos() / "clip.mp4", clip_bytes(70'000));
  std::string tried;
  set_mirror_link_for_tests([&](const char* from, const char* to) {
    tried = std::string(from) + " -> " + to;
    errno = EXDEV;
    return -1;
  });
  auto copied = mirror(videos() / "clip.mp4");
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_TRUE(tried.starts_with((videos() / "clip.mp4").string() + " -> " + folder().string() + "/")) << tried;
  EXPECT_TRUE(tried.ends_with(".part")) << tried;
  EXPECT_NE(inode_of(*copied), inode_of(videos() / "clip.mp4"));
  EXPECT_EQ(links_of(*copied), 1u);
  EXPECT_EQ(read_bytes(*copied), read_bytes(videos() / "clip.mp4"));
  // Beside the copy, its record: the source's path.
  const std::string name = copied->filename().string();
  EXPECT_EQ(names(), (std::vector<std::string>{name, name + ".source"}));
  EXPECT_EQ(read_bytes(mirror_record_path(*copied)), (videos() / "clip.mp4").string());

  // Another file system: link(2) itself refuses, and the copy serves.
  set_mirror_link_for_tests({});
  struct stat shm {}, here {};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.path().c_str(), &here) != 0 || shm.st_dev == here.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  const fs::path other = fs::path("/dev/shm") / ("lumora-mirror-test-" + std::to_string(::getpid()) + ".webm");
  write_text(other, clip_bytes(3000));
  auto across = mirror(other);
  fs::remove(other);
  ASSERT_TRUE(across) << across.error();
  EXPECT_EQ(read_bytes(*across), clip_bytes(3000));
}

TEST_F(VideoMirror, ACopyFromAnotherFileSystemStaysWhileItsSourceIsUnchanged) {
  // The videos on a small file system of their own, the data folder elsewhere: no hard link can
  // be made, so every mirror is a copy.
  const fs::path other = dir / "other";
  fs::create_directories(other);
  if (::mount("tmpfs", other.c_str(), "tmpfs", 0, "size=8m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  struct Unmount {
    fs::path folder;
    ~Unmount() { ::umount2(folder.c_str(), MNT_DETACH); }
  } unmount{other};
  ScopedEnv diag("LUMORA_VIDEO_DIAG", "1");
  write_text(other / "a.mp4", clip_bytes(300'000));
  write_text(other / "b.webm", clip_bytes(2000));

  // Viewing a, then b (whose mirroring sweeps the folder), a sweep of its own, then a again.
  testing::internal::CaptureStderr();
  auto first = mirror(other / "a.mp4");
  const ino_t first_inode = first ? inode_of(*first) : 0;
  auto between = mirror(other / "b.webm");
  sweep_mirror_folder(folder(), {});
  auto again = mirror(other / "a.mp4");
  const std::string lines = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(between) << between.error();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(links_of(*first), 1u);
  EXPECT_NE(first_inode, inode_of(other / "a.mp4"));
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(inode_of(*again), first_inode);  // the first copy itself, not a new one
  const std::string a = (other / "a.mp4").string();
  EXPECT_EQ(count_of(lines, "[video-viewer] mirror created user_path=" + a + " "), 1u) << lines;
  EXPECT_EQ(count_of(lines, "[video-viewer] mirror cache-hit user_path=" + a + " "), 1u) << lines;
  EXPECT_TRUE(fs::exists(*between));

  // What the user does to a source afterwards decides whether the next sweep takes its copy.
  const struct {
    const char* change;
    std::function<void(const fs::path&)> apply;
    bool served;  // a session still plays the copy
    bool kept;
  } cases[] = {
      {"nothing", [](const fs::path&) {}, false, true},
      {"touched", [](const fs::path& p) { fs::last_write_time(p, fs::last_write_time(p) + std::chrono::hours(1)); },
       false, false},
      {"rewritten at another size",
       [](const fs::path& p) {
         const auto time = fs::last_write_time(p);
         write_text(p, clip_bytes(4000));
         fs::last_write_time(p, time);
       },
       false, false},
      {"deleted", [](const fs::path& p) { fs::remove(p); }, false, false},
      {"renamed", [](const fs::path& p) { fs::rename(p, p.string() + ".old"); }, false, false},
      {"deleted while it plays", [](const fs::path& p) { fs::remove(p); }, true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    const fs::path source = other / ("case" + std::to_string(n++) + ".mp4");
    write_text(source, clip_bytes(5000));
    auto copy = mirror(source);
    ASSERT_TRUE(copy) << copy.error();
    ASSERT_TRUE(fs::exists(mirror_record_path(*copy)));
    if (c.served) playback_session_table().insert(std::string(64, 'a' + n), path_lossy_text(*simplified_canonical(*copy)));
    c.apply(source);
    sweep_mirror_folder(folder(), {});
    EXPECT_EQ(fs::exists(*copy), c.kept);
    EXPECT_EQ(fs::exists(mirror_record_path(*copy)), c.kept);
  }
  EXPECT_TRUE(fs::exists(*first));
  EXPECT_TRUE(fs::exists(*between));
}

TEST_F(VideoMirror, ACopyInProgressHoldsNoOtherCommand) {
  write_text(videos() / "clip.mp4", clip_bytes(70'000));
  // Static: a task on the blocking pool still holds the table's entry for a moment after its answer.
  static const CommandTable table = [] {
    CommandTable t;
    register_media_commands(t);
    return t;
  }();
  for (const std::string command : {"prepare_viewer_video_playback", "mirror_video_for_webview_asset"}) {
    SCOPED_TRACE(command);
    std::error_code ignored;
    fs::remove_all(folder(), ignored);
    // The copy waits until the test lets it go on, as a large copy would take its time; it is
    // shared with the hook, which may outlive a failed test's scope.
    struct Copy {
      std::promise<void> release;
      std::shared_future<void> released = release.get_future().share();
      std::atomic<bool> started{false};
    };
    auto copy = std::make_shared<Copy>();
    set_mirror_link_for_tests([copy](const char*, const char*) {
      copy->started = true;
      copy->released.wait_for(scaled(std::chrono::seconds(10)));
      errno = EXDEV;
      return -1;
    });
    struct Answers {
      std::mutex mutex;
      std::condition_variable changed;
      std::vector<std::string> order;
      std::map<std::string, std::pair<bool, std::string>> by_name;
    };
    auto answers = std::make_shared<Answers>();
    // This thread plays the dispatch thread: each call is handed to the table as the shell hands it.
    const auto dispatch = [&](const std::string& name, const Json& args) {
      shell::Call call;
      call.name = name;
      call.args = args;
      call.reply = std::make_shared<shell::Responder>([answers, name](bool ok, std::string text) {
        std::lock_guard lock(answers->mutex);
        answers->order.push_back(name);
        answers->by_name[name] = {ok, std::move(text)};
        answers->changed.notify_all();
      });
      EXPECT_TRUE(table.dispatch(media_test_app(), call));
    };

    dispatch(command, {{"path", (videos() / "clip.mp4").string()}});
    ASSERT_TRUE(poll_until(std::chrono::seconds(10), std::chrono::milliseconds(1), [&] { return copy->started.load(); }));
    dispatch("revoke_lumvp_playback_token", {{"token", std::string(64, '0')}});
    {
      std::lock_guard lock(answers->mutex);
      // Answered at once, while the copy is still on its way.
      EXPECT_EQ(answers->order, std::vector<std::string>{"revoke_lumvp_playback_token"});
    }
    copy->release.set_value();
    std::unique_lock lock(answers->mutex);
    ASSERT_TRUE(answers->changed.wait_for(lock, scaled(std::chrono::seconds(30)),
                                          [&] { return answers->by_name.contains(command); }));
    const auto& [ok, text] = answers->by_name[command];
    EXPECT_TRUE(ok) << text;
    // The reply keeps its form: the mirror's path, or the playback record with its URL.
    const Json reply = Json::parse(text);
    const std::string mirror_path = reply.is_string() ? reply.get<std::string>() : reply.value("mirrorPath", "");
    EXPECT_EQ(fs::path(mirror_path).parent_path(), folder());
    EXPECT_EQ(links_of(mirror_path), 1u);  // a copy was made
    if (!reply.is_string()) EXPECT_TRUE(reply.value("playbackUrl", "").starts_with("http://127.0.0.1:")) << text;
    set_mirror_link_for_tests({});
  }
}

TEST_F(VideoMirror, LeavingTheViewerDuringACopyPublishesNothing) {
  write_text(videos() / "clip.mp4", clip_bytes(70'000));
  auto gate = std::make_shared<Gate>();
  set_mirror_link_for_tests([gate](const char*, const char*) {
    gate->pass();
    errno = EXDEV;
    return -1;
  });
  auto prepared = std::async(std::launch::async, [&] {
    return prepare_viewer_video_playback(media_test_app(), (videos() / "clip.mp4").string());
  });
  ASSERT_TRUE(poll_until(std::chrono::seconds(10), std::chrono::milliseconds(1), [&] { return gate->entered.load(); }));
  // The page leaves the viewer while the copy is on its way.
  ASSERT_TRUE(revoke_lumvp_playback_sessions());
  gate->release.set_value();
  auto info = prepared.get();
  ASSERT_TRUE(info) << info.error();
  // No token: the page's start is stale by then and drops an answer without one.
  nlohmann::ordered_json reply = *info;
  EXPECT_EQ(reply.dump(), R"({"playbackUrl":""})");
  EXPECT_EQ(playback_session_table().size(), 0u);

  // The next viewing publishes as before, its copy found again.
  auto again = prepare_viewer_video_playback(media_test_app(), (videos() / "clip.mp4").string());
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->playback_url.starts_with("http://127.0.0.1:")) << again->playback_url;
  EXPECT_EQ(playback_session_table().size(), 1u);
}

TEST_F(VideoMirror, NamesThatAreNoUtf8GetMirrorsOfTheirOwn) {
  // Two names that differ only in a byte that is no UTF-8, of one size and one second.
  const fs::path first = videos() / "a\xff.mp4", second = videos() / "a\xfe.mp4";
  write_text(first, clip_bytes(3000));
  write_text(second, std::string(3000, 'z'));
  fs::last_write_time(second, fs::last_write_time(first));
  for (const bool copies : {false, true}) {
    SCOPED_TRACE(copies ? "byte copies" : "hard links");
    if (copies) refuse_hard_links();
    auto a = mirror(first);
    auto b = mirror(second);
    ASSERT_TRUE(a && b) << (a ? b.error() : a.error());
    EXPECT_NE(*a, *b);
    EXPECT_EQ(read_bytes(*a), clip_bytes(3000));
    EXPECT_EQ(read_bytes(*b), std::string(3000, 'z'));
    std::error_code ignored;
    fs::remove_all(folder(), ignored);
  }
  // A UTF-8 path hashes the same bytes as its text did: mirrors made before keep their names.
  const fs::path text = "/v/\u00e9t\u00e9.mp4";
  EXPECT_EQ(mirror_key(text, 1700000000, 4096), "97ae06797f0057da449603df59bf05d800dcb103fd141860bf08c270f595dd39");
}

TEST_F(VideoMirror, AHandedOutCopyWithoutARecordStays) {
  write_text(videos() / "clip.mp4", clip_bytes(5000));
  const fs::path source = *simplified_canonical(videos() / "clip.mp4");
  const struct {
    const char* name;
    bool record_blocked;  // a folder where the record goes: its write fails, as on a full disk
  } cases[] = {{"a copy an older version left", false}, {"a copy whose record could not be written", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(folder(), ignored);
    fs::create_directories(folder());
    struct stat st {};
    ASSERT_EQ(::stat(source.c_str(), &st), 0);
    const fs::path expected = folder() / (mirror_key(source, st.st_mtim.tv_sec, 5000) + ".mp4");
    if (c.record_blocked) {
      write_text(mirror_record_path(expected) / "inside", "x");
      refuse_hard_links();
    } else {
      write_text(expected, clip_bytes(5000));  // the older version's copy: no record beside it
    }
    testing::internal::CaptureStderr();
    auto copy = mirror(source);
    sweep_mirror_folder(folder(), {});
    const std::string lines = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(copy) << copy.error();
    EXPECT_EQ(*copy, expected);
    EXPECT_TRUE(fs::exists(*copy));  // returned, maybe not yet published: it stays
    EXPECT_EQ(lines.find("mirror record could not be written") != std::string::npos, c.record_blocked) << lines;
    if (c.record_blocked) {
      EXPECT_TRUE(fs::is_directory(mirror_record_path(*copy)));
    } else {
      // The cache-hit wrote the record, as the source is known.
      EXPECT_EQ(read_bytes(mirror_record_path(*copy)), source.string());
    }

    // The user changes the video: a record shows it and the copy goes; without a record the copy
    // stays for this run.
    fs::last_write_time(source, fs::last_write_time(source) + std::chrono::hours(1));
    sweep_mirror_folder(folder(), {});
    EXPECT_EQ(fs::exists(*copy), c.record_blocked);
    fs::last_write_time(source, fs::last_write_time(source) - std::chrono::hours(1));
    set_mirror_link_for_tests({});
  }
}

TEST_F(VideoMirror, ASourceOnAHungMountHoldsNoOtherMirroring) {
  write_text(videos() / "far.mp4", clip_bytes(4000));
  write_text(videos() / "near.mp4", clip_bytes(2000));
  refuse_hard_links();
  auto far = mirror(videos() / "far.mp4");
  ASSERT_TRUE(far) << far.error();
  ASSERT_TRUE(fs::exists(mirror_record_path(*far)));
  set_mirror_link_for_tests({});

  // The sweep's look at the recorded source hangs, then finds it gone.
  const std::string hung = read_bytes(mirror_record_path(*far));
  auto gate = std::make_shared<Gate>();
  set_mirror_source_stat_for_tests([gate, hung](const char* path, struct stat* st) {
    if (path != hung) return ::stat(path, st);
    gate->pass();
    errno = ENOENT;
    return -1;
  });
  auto sweep = std::async(std::launch::async, [&] { sweep_mirror_folder(folder(), {}); });
  ASSERT_TRUE(poll_until(std::chrono::seconds(10), std::chrono::milliseconds(1), [&] { return gate->entered.load(); }));
  // Meanwhile another video is mirrored, and the far one viewed again, each at once.
  auto near = std::async(std::launch::async, [&] { return mirror(videos() / "near.mp4"); });
  const bool near_done = near.wait_for(scaled(std::chrono::seconds(5))) == std::future_status::ready;
  auto far_again = std::async(std::launch::async, [&] { return mirror(videos() / "far.mp4"); });
  const bool far_done = far_again.wait_for(scaled(std::chrono::seconds(5))) == std::future_status::ready;
  gate->release.set_value();
  sweep.get();
  EXPECT_TRUE(near_done);
  EXPECT_TRUE(far_done);
  auto near_mirror = near.get();
  auto far_mirror = far_again.get();
  ASSERT_TRUE(near_mirror) << near_mirror.error();
  ASSERT_TRUE(far_mirror) << far_mirror.error();
  EXPECT_EQ(*far_mirror, *far);
  // Handed out while its source was looked at: the sweep leaves it.
  EXPECT_TRUE(fs::exists(*far));
  EXPECT_TRUE(fs::exists(mirror_record_path(*far)));

  // The next sweep finds the source gone and takes the copy.
  sweep_mirror_folder(folder(), {});
  EXPECT_FALSE(fs::exists(*far));
  EXPECT_FALSE(fs::exists(mirror_record_path(*far)));
  EXPECT_TRUE(fs::exists(*near_mirror));
}

TEST_F(VideoMirror, AFailedCopyNamesBothErrorsAndLeavesNoPart) {
  write_text(videos() / "clip.mp4", clip_bytes(200'000));
  set_mirror_link_for_tests([](const char*, const char*) {
    errno = EXDEV;
    return -1;
  });
  // Writes past 64 KiB fail with EFBIG, even for root.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto failed = mirror(videos() / "clip.mp4");
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "mirror video failed (hard_link=Invalid cross-device link (os error 18), copy=File too large (os error 27))");
  EXPECT_TRUE(names().empty()) << names().front();
  EXPECT_EQ(read_bytes(videos() / "clip.mp4"), clip_bytes(200'000));
}

TEST_F(VideoMirror, EachMirroringSweepsStalePartsAndUnservedLoneCopies) {
  write_text(videos() / "a.mp4", clip_bytes(1000));
  write_text(videos() / "b.mp4", clip_bytes(2000));
  auto linked = mirror(videos() / "a.mp4");
  ASSERT_TRUE(linked) << linked.error();

  const std::string key(64, 'c');
  const std::string own_pid = std::to_string(::getpid());
  const fs::path outside = dir / "outside.mp4";
  write_text(outside, "keep me");
  const struct {
    std::string name;
    bool kept;
  } planted[] = {
      {key + ".1.123.part", false},             // another run's unfinished part
      {key + ".99999999.5.part", false},
      {key + "." + own_pid + ".5.part", true},  // this process's own
      {std::string(64, 'd') + ".mp4", false},   // a lone copy nobody plays
      {std::string(64, 'e') + ".webm", true},   // a lone copy a session plays
      {"notes.txt", true},
      {key + ".x.y.part", true},                // not a name the mirror writes
      {std::string(64, 'F') + ".mp4", true},
      {std::string(64, '9') + ".mp4.source", false},  // a record whose copy is gone
      {std::string(64, '8') + ".mp4", false},         // a copy whose recorded source ("x") is not there
      {std::string(64, '8') + ".mp4.source", false},
      {std::string(64, 'e') + ".webm.source", true},  // the record of the copy a session plays
      {"notes.source", true},
  };
  for (const auto& p : planted) write_text(folder() / p.name, "x");
  fs::create_directories(folder() / "sub");
  write_text(folder() / "sub" / (std::string(64, 'a') + ".mp4"), "nested");
  fs::create_symlink(outside, folder() / (std::string(64, 'b') + ".mp4"));
  playback_session_table().insert(std::string(64, '1'), (folder() / (std::string(64, 'e') + ".webm")).string());

  auto other = mirror(videos() / "b.mp4");
  ASSERT_TRUE(other) << other.error();
  for (const auto& p : planted) EXPECT_EQ(fs::exists(folder() / p.name), p.kept) << p.name;
  EXPECT_TRUE(fs::exists(*linked));  // still linked to its source
  EXPECT_TRUE(fs::exists(folder() / "sub" / (std::string(64, 'a') + ".mp4")));
  EXPECT_TRUE(fs::is_symlink(folder() / (std::string(64, 'b') + ".mp4")));
  EXPECT_EQ(read_bytes(outside), "keep me");

  // The user deletes a video: its mirror is the last link, and goes at the next mirroring
  // unless a session still plays it.
  fs::remove(videos() / "a.mp4");
  auto again = mirror(videos() / "b.mp4");
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(fs::exists(*linked));
  EXPECT_TRUE(fs::exists(*again));
}

TEST_F(VideoMirror, TheDataFolderMustBeUsable) {
  write_text(videos() / "clip.mp4", clip_bytes(100));
  write_text(dir / "data", "a file where the folder should be");
  auto blocked = mirror(videos() / "clip.mp4");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("create video_playback: ")) << blocked.error();
  EXPECT_TRUE(blocked.error().ends_with(")")) << blocked.error();

  ScopedEnv no_data("XDG_DATA_HOME", std::nullopt);
  ScopedEnv no_home("HOME", std::nullopt);
  auto homeless = mirror(videos() / "clip.mp4");
  ASSERT_FALSE(homeless);
  EXPECT_EQ(homeless.error(), "cache dir: XDG_DATA_HOME and HOME are both unset");
}

TEST(VideoMirrorNames, ExtensionAndSignature) {
  const struct {
    const char* name;
    const char* extension;
  } cases[] = {{"a.MOV", "mov"},   {"a.mp4", "mp4"},      {"noext", "mp4"},  {".mp4", "mp4"},
               {"a.", "mp4"},      {"a.m-p_4", "mp4"},    {"a.WebM", "webm"}, {"a.abcdefghijklmnop", "abcdefghijkl"},
               {"a.\xff" "mp", "mp4"}, {"a.\u00e9x", "x"}, {"a.\u00e9", "mp4"}};
  for (const auto& c : cases) EXPECT_EQ(mirror_extension(c.name), c.extension) << c.name;

  MediaTempDir dir;
  const struct {
    std::string bytes;
    bool still;
  } signatures[] = {
      {"\xFF\xD8\xFF", false},  // fewer than 4 bytes
      {"\xFF\xD8\xFF\xE0", true},  {"\x89PNG\r\n\x1A\n", true}, {"\x89PNG\r\n\x1A", false},
      {"GIF87a", true},            {"GIF88a", false},           {"BMxx", true},
      {"RIFF0000WEBP", true},      {"RIFF0000WAVE", false},     {std::string("\0\0\0\x18" "ftypmp42", 12), false},
  };
  for (const auto& s : signatures) {
    write_text(dir / "f", s.bytes);
    EXPECT_EQ(has_still_image_signature(dir / "f"), s.still) << s.bytes;
  }
  EXPECT_FALSE(has_still_image_signature(dir / "missing"));
}

}  // namespace
}  // namespace lumora::test
