// The playable mirror: names, reuse, the still-image guard, the copy fallback and the folder sweep.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include "media/media_fixtures.hpp"
#include "media/playback_internal.hpp"
#include "support/scoped_env.hpp"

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

std::string clip_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 253);
  return bytes;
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
  EXPECT_EQ(names().size(), 1u);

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
