// Video thumbnails: the 180-second memory cache and the video branch with a real ffmpeg on a
// clip made at test time.
#include <gtest/gtest.h>

#include "render_fixtures.hpp"

namespace lumora::test {
namespace {

std::shared_ptr<const ThumbBytes> bytes_of(const std::string& s) {
  return std::make_shared<const ThumbBytes>(s.begin(), s.end());
}

TEST(VideoMemCache, EntriesServeForAtMost180Seconds) {
  const std::string key = video_mem_cache_key("/v/age.mp4", 200);
  struct Case {
    std::int64_t age;
    bool served;
  };
  // The limit is inclusive: 180 is served and 181 is not. Age -50 is a look-up at 4,999,950 for an
  // entry stored at 5,000,000, as after a clock set back, and it still counts as fresh.
  for (const Case c : {Case{0, true}, Case{179, true}, Case{180, true}, Case{181, false}, Case{100000, false},
                       Case{-50, true}}) {
    SCOPED_TRACE(c.age);
    const std::uint64_t stored = 5'000'000;
    // Stored anew for each case, because a look-up that finds the entry too old also drops it.
    video_mem_cache_store(key, bytes_of("poster"), stored);
    const auto hit = video_mem_cache_get(key, static_cast<std::uint64_t>(static_cast<std::int64_t>(stored) + c.age));
    EXPECT_EQ(hit != nullptr, c.served);
    if (hit) EXPECT_EQ(std::string(hit->begin(), hit->end()), "poster");
  }
  video_mem_cache_remove(key);
  // At the stored time itself the entry would have age 0, so only the removal can explain a miss.
  EXPECT_EQ(video_mem_cache_get(key, 5'000'000), nullptr);
}

TEST(VideoMemCache, EntriesPastTheirAgeAreDropped) {
  const std::size_t before = video_mem_cache_size();
  const std::uint64_t t0 = 7'000'000'000;
  // Fifty different keys share one store time, so they all pass the limit at the same moment.
  for (int i = 0; i < 50; ++i) video_mem_cache_store(video_mem_cache_key("/v/old" + std::to_string(i), 200), bytes_of("x"), t0);
  EXPECT_EQ(video_mem_cache_size(), before + 50);
  // A later store finds them all past 180 s and drops them.
  const std::string fresh = video_mem_cache_key("/v/fresh.mp4", 200);
  video_mem_cache_store(fresh, bytes_of("y"), t0 + 181);
  // At t0 + 181 the old entries are one second past the limit, and only the entry just stored
  // remains.
  EXPECT_EQ(video_mem_cache_size(), 1u);
  // A stale entry found by a look-up goes too.
  EXPECT_EQ(video_mem_cache_get(fresh, t0 + 181 + 181), nullptr);
  EXPECT_EQ(video_mem_cache_size(), 0u);
  // The key has zero bytes between its parts, so the length is given: 13 + 1 + 1 + 1 + 2 = 18. The
  // literal is split before "64" because "\064" would be read as one octal escape.
  EXPECT_EQ(video_mem_cache_key("k", 64), std::string("v13_vid_thumb\0k\0" "64", 18));
}

TEST(VideoThumbs, FileAge) {
  ThumbTempDir dir;
  const fs::path file = dir / "f.mp4";
  write_bytes(file, "x");
  // An age of 42.3 seconds must be cut to 42; the fraction also leaves 0.7 seconds for the check
  // to run before the answer becomes 43.
  set_mtime_ns(file, now_ns() - 42 * one_second_ns - 300'000'000);
  EXPECT_EQ(file_age_secs(file), 42);
  set_mtime_ns(file, now_ns() + 3600 * one_second_ns);
  // A time in the future gives 0 and not a negative age, which keeps -1 for a file that is
  // missing.
  EXPECT_EQ(file_age_secs(file), 0);
  EXPECT_EQ(file_age_secs(dir / "missing.mp4"), -1);
}

// Makes one second of a single colour at 320x240, so any frame will do for the pixel checks. A
// failed ffmpeg run is reported, but the path is still returned.
fs::path make_clip(const fs::path& path, const std::string& colour) {
  fs::create_directories(path.parent_path());
  const auto [rc, out] = run_capture({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                      "color=c=" + colour + ":s=320x240:d=1:r=10", "-pix_fmt", "yuv420p", "-y",
                                      path.string()});
  EXPECT_EQ(rc, 0) << out;
  return path;
}

TEST(VideoThumbs, PosterFromFfmpegThenFromMemoryAndDisk) {
  ThumbEnv env;
  const fs::path clip = make_clip(env / "clips" / "red.mp4", "red");
  // Puts the clip an hour back so that cache files written during the test are newer than it; an
  // older cache file would not be served.
  set_mtime_ns(clip, now_ns() - 3600 * one_second_ns);
  const std::string p = clip.string();
  const std::string key = thumb_identity_key(p);
  const fs::path vpath = video_thumb_cache_path(env.app, p, 160);

  auto first = video_thumb_request(env.app, p, 160, key, clip, p, false);
  ASSERT_TRUE(first) << first.error();
  const vips::VImage poster = decode(**first);
  EXPECT_EQ(poster.width(), 160);
  // The clip's 4:3 shape is kept: 160 * 240 / 320 = 120.
  EXPECT_EQ(poster.height(), 120);
  EXPECT_GT(pixel_at(poster, 80, 60)[0], 180);
  EXPECT_EQ(read_text(vpath), std::string((*first)->begin(), (*first)->end()));

  // The memory entry answers before the cache file is read.
  const std::string planted = recorded_for(clip, fake_jpeg(400, 'd'));
  // The planted bytes differ from the poster, so the next two answers show whether memory or disk
  // supplied them.
  write_bytes(vpath, planted);
  auto second = video_thumb_request(env.app, p, 160, key, clip, p, false);
  ASSERT_TRUE(second);
  // Compares pointers, not contents: the memory cache hands out the same shared buffer.
  EXPECT_EQ(second->get(), first->get());

  // Without the memory entry, the cache file answers.
  video_mem_cache_remove(video_mem_cache_key(key, 160));
  auto third = video_thumb_request(env.app, p, 160, key, clip, p, false);
  ASSERT_TRUE(third);
  EXPECT_EQ(std::string((*third)->begin(), (*third)->end()), planted);

  // Bypass takes a new frame and replaces both.
  auto fresh = video_thumb_request(env.app, p, 160, key, clip, p, true);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(decode(**fresh).width(), 160);
  EXPECT_EQ(read_text(vpath), std::string((*fresh)->begin(), (*fresh)->end()));
  // The memory cache counts in whole seconds, while now_ns gives nanoseconds.
  const auto now_secs = static_cast<std::uint64_t>(now_ns() / one_second_ns);
  EXPECT_EQ(video_mem_cache_get(video_mem_cache_key(key, 160), now_secs).get(), fresh->get());
}

TEST(VideoThumbs, CacheFileOlderThanTheClipIsNotServed) {
  ThumbEnv env;
  const fs::path clip = make_clip(env / "blue.mp4", "blue");
  const std::string p = clip.string();
  const std::string key = thumb_identity_key(p);
  const fs::path vpath = video_thumb_cache_path(env.app, p, 120);
  write_bytes(vpath, fake_jpeg(400, 'o'));
  // The cache file is an hour old and the clip a minute old, so the file predates the clip's last
  // change.
  set_mtime_ns(vpath, now_ns() - 3600 * one_second_ns);
  set_mtime_ns(clip, now_ns() - 60 * one_second_ns);

  auto made = video_thumb_request(env.app, p, 120, key, clip, p, false);
  ASSERT_TRUE(made) << made.error();
  // The centre of the 120x90 poster is strongly blue, so it was made from the clip; the file check
  // below shows that it also replaced the stale bytes.
  EXPECT_GT(pixel_at(decode(**made), 60, 45)[2], 180);
  EXPECT_EQ(read_text(vpath), std::string((*made)->begin(), (*made)->end()));
}

TEST(VideoThumbs, FfmpegFailureCachesNothing) {
  ThumbEnv env;
  const fs::path clip = env / "broken.mp4";
  write_bytes(clip, std::string(5000, 'z'));
  const std::string p = clip.string();
  const std::string key = thumb_identity_key(p);
  auto failed = video_thumb_request(env.app, p, 200, key, clip, p, false);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
  EXPECT_FALSE(fs::exists(video_thumb_cache_path(env.app, p, 200)));
  // Looking up at time 0 does not hide an entry: one stored later than the look-up has a negative
  // age and would still be served.
  EXPECT_EQ(video_mem_cache_get(video_mem_cache_key(key, 200), 0), nullptr);
  EXPECT_FALSE(fs::exists(fail_marker_path(thumb_cache_path(env.app, p, 200))));
}

}  // namespace
}  // namespace lumora::test
