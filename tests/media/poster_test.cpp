// Video poster frames: the seek schedule, the argument list, and real clips made at test time.
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "media/media.hpp"
#include "media/media_fixtures.hpp"
#include "support/scoped_env.hpp"

namespace lumora::test {
namespace {

using S = std::optional<std::string>;

// `S()` is an empty optional and stands for an attempt without a seek. The order matters, since it
// is the order in which positions are tried.
TEST(MediaPosterSchedule, ByDuration) {
  // The rows pin both sides of the limits: 10.0 still gets the short schedule and 10.001 the next,
  // 45 the middle one and 46 the long one. A duration of zero counts as short, unlike an unknown
  // one. NaN makes ordered comparisons false and ends up with the long schedule.
  const struct {
    std::optional<double> duration;
    std::vector<S> want;
  } cases[] = {
      {std::nullopt, {S("00:00:03"), S("00:00:01"), S(), S("00:00:00.333")}},
      {0.0, {S(), S("00:00:01"), S("00:00:03"), S("00:00:00.250")}},
      {10.0, {S(), S("00:00:01"), S("00:00:03"), S("00:00:00.250")}},
      {10.001, {S("00:00:03"), S("00:00:01"), S("00:00:02"), S(), S("00:00:00.333")}},
      {45.0, {S("00:00:03"), S("00:00:01"), S("00:00:02"), S(), S("00:00:00.333")}},
      {46.0, {S("00:00:03"), S("00:00:05"), S("00:00:02"), S("00:00:01"), S()}},
      {std::nan(""), {S("00:00:03"), S("00:00:05"), S("00:00:02"), S("00:00:01"), S()}},
  };
  for (const auto& c : cases) EXPECT_EQ(video_seek_schedule(c.duration), c.want);
}

// Builds the expected command from a head and a tail, so the two variants differ only in the seek
// placed between them.
TEST(MediaPosterSchedule, ArgumentList) {
  const std::string filter = thumb_scale_filter(64);
  const std::vector<std::string> tail = {"-vf", filter, "-pix_fmt", "yuvj420p", "-frames:v", "1", "-q:v", "1",
                                         "-f", "image2", "-update", "1", "-an", "-sn", "/t/lmvt_1.jpg"};
  std::vector<std::string> head = {"-hide_banner", "-loglevel", "error", "-fflags", "+genpts", "-y", "-sws_flags",
                                   "lanczos+accurate_rnd+full_chroma_int", "-i", "/v/a b.mp4"};
  auto no_seek = head;
  no_seek.insert(no_seek.end(), tail.begin(), tail.end());
  // The blank in the file name stays inside one list element, so no shell quoting is involved.
  EXPECT_EQ(video_poster_args("/v/a b.mp4", std::nullopt, filter, "/t/lmvt_1.jpg"), no_seek);
  auto seek = head;
  // After `-i` the seek is an output option: ffmpeg decodes from the start and drops frames up to
  // that point, which is slower than an input seek.
  seek.insert(seek.end(), {"-ss", "00:00:03"});  // after the input
  seek.insert(seek.end(), tail.begin(), tail.end());
  EXPECT_EQ(video_poster_args("/v/a b.mp4", S("00:00:03"), filter, "/t/lmvt_1.jpg"), seek);
}

class MediaPosterClips : public ::testing::Test {
 protected:
  // The clips are encoded once and only read by the tests, so they can be shared, even between
  // threads.
  static void SetUpTestSuite() {
    dir_ = new MediaTempDir;
    make_clip(*dir_ / "eight.mp4", 8, 320, 240);
    make_clip(*dir_ / "twelve.webm", 12, 160, 90, "matroska");
    make_clip(*dir_ / "raw two.mp4", 2, 160, 120, "h264");  // no duration: the first seek lies past the end
    write_text(*dir_ / "text.mp4", std::string(5000, 'x'));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static MediaTempDir* dir_;
};
MediaTempDir* MediaPosterClips::dir_ = nullptr;

// Runs real extractions and checks the size of the resulting JPEG. The longer side is brought to
// the requested size and the ratio is kept: 320x240 at 100 gives 100 wide and 240 * 100 / 320 = 75
// high.
TEST_F(MediaPosterClips, PostersFitTheBox) {
  const struct {
    std::string path;
    std::uint32_t size;
    std::pair<int, int> want;
  } cases[] = {
      {(*dir_ / "eight.mp4").string(), 100, {100, 75}},
      {(*dir_ / "eight.mp4").string(), 20, {64, 48}},        // size clamped to 64
      {(*dir_ / "eight.mp4").string(), 5000, {320, 240}},    // never enlarged
      {(*dir_ / "twelve.webm").string() , 80, {80, 45}},
      {(*dir_ / "raw two.mp4").string(), 64, {64, 48}},
      {"  " + (*dir_ / "eight.mp4").string() + " ", 64, {64, 48}},  // trimmed before use
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The raw two-second clip can only succeed through the retries: with no known duration the
    // first seek is 00:00:03, past its end, and a later attempt has to deliver the frame.
    auto jpeg = ffmpeg_mjpeg_video_thumbnail_best(media_test_app(), c.path, c.size);
    ASSERT_TRUE(jpeg) << jpeg.error();
    ASSERT_TRUE(is_jpeg(*jpeg));
    EXPECT_EQ(image_size(*jpeg), c.want);
  }
  // No working file may stay behind, including those of attempts that gave no picture.
  auto dir = media_temp_dir();
  ASSERT_TRUE(dir);
  EXPECT_TRUE(files_starting_with(*dir, "lmvt_").empty());
}

TEST_F(MediaPosterClips, FailuresNameTheLastAttempt) {
  const std::string prefix = "ffmpeg video thumbnail failed (file output, all attempts): ";
  auto text = ffmpeg_mjpeg_video_thumbnail_best(media_test_app(), (*dir_ / "text.mp4").string(), 64);
  ASSERT_FALSE(text);
  // `rfind` with position 0 only tries the very start, so this is a starts-with test. The size
  // check after it requires some text about the last attempt behind the prefix.
  EXPECT_EQ(text.error().rfind(prefix, 0), 0u) << text.error();
  EXPECT_GT(text.error().size(), prefix.size());

  // The location of ffmpeg is remembered after its first lookup. Without this reset the empty PATH
  // below would have no effect.
  reset_media_tool_cells_for_tests();
  {
    MediaTempDir empty;
    ScopedEnv path("PATH", empty.path().string());
    // The clip is a good one that yields posters elsewhere, so the error can only come from the
    // missing tool.
    auto missing = ffmpeg_mjpeg_video_thumbnail_best(media_test_app(), (*dir_ / "eight.mp4").string(), 64);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), prefix + media_tool_not_found_text("ffmpeg"));
  }
  // Runs after the block has put PATH back, so that later tests look ffmpeg up afresh and do not
  // inherit the failed lookup.
  reset_media_tool_cells_for_tests();
  auto dir = media_temp_dir();
  ASSERT_TRUE(dir);
  EXPECT_TRUE(files_starting_with(*dir, "lmvt_").empty());
}

// Six calls on the same video overlap, each asking for its own size. If two shared a working file,
// a result would be missing or have another call's width.
TEST_F(MediaPosterClips, ConcurrentCallsNeverShareAFile) {
  std::vector<std::thread> threads;
  // Starts each slot as an error, so a thread that stored nothing shows up as a failure. Each
  // thread writes only its own element and the vector is never resized, so no lock is needed.
  std::vector<MediaResult<std::string>> results(6, std::unexpected(std::string("not run")));
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] {
      results[i] = ffmpeg_mjpeg_video_thumbnail_best(media_test_app(), (*dir_ / "eight.mp4").string(),
                                                     static_cast<std::uint32_t>(64 + 16 * i));
    });
  // Joining comes first, as the results may only be read once their writers have finished.
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < results.size(); ++i) {
    ASSERT_TRUE(results[i]) << results[i].error();
    // The widths run 64, 80, 96 up to 144, all below the clip's 320, so none is capped and each
    // identifies its call.
    EXPECT_EQ(image_size(*results[i]).first, static_cast<int>(64 + 16 * i));
  }
}

}  // namespace
}  // namespace lumora::test
