// Video durations: the parser of ffmpeg's header summary, and the probe and command on generated clips.
#include <cmath>

#include <gtest/gtest.h>

#include "media/media.hpp"
#include "media/media_fixtures.hpp"

namespace lumora::test {
namespace {

TEST(MediaDurationParse, HeaderSummaries) {
  const struct {
    const char* text;
    std::optional<double> want;
  } cases[] = {
      {"  Duration: 00:01:02.50, start: 0.000000, bitrate: 123 kb/s", 62.5},
      {"Duration: 01:00:00.00, start", 3600.0},
      {"Duration: 01:00:00.00", std::nullopt},            // no comma after the field
      {"Duration: N/A, bitrate: N/A", std::nullopt},
      {"Duration: 00:02.5, start", std::nullopt},         // two parts
      {"Duration: 0:00:01:02.5, start", std::nullopt},    // four parts
      {"Duration: 00:00:61.25, x", 61.25},                // no range check
      {"Duration: 00:75:00, x", 4500.0},
      {"Duration:   00:00:02.00 , x", 2.0},               // blanks around the field
      {"Duration: 00:00:0x2, x", std::nullopt},
      {"Duration: 00:00: 2, x", std::nullopt},            // blank inside a part
      {"Duration: 00:00:1e1, x", 10.0},
      {"duration: 00:00:05.00, x", std::nullopt},         // case matters
      {"Duration:00:00:05.00, x", std::nullopt},          // the space after the colon is part of the marker
      {"Input #0\n  Duration: 00:00:08.00, start\nInput #1\n  Duration: 00:00:30.00, start", 8.0},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_ffmpeg_duration(c.text), c.want);
  }
}

class MediaDurationClips : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new MediaTempDir;
    make_clip(*dir_ / "eight.mp4", 8, 64, 48);
    make_clip(*dir_ / "two seconds.MOV", 2, 64, 48, "mov");
    make_clip(*dir_ / "raw.mp4", 2, 64, 48, "h264");  // an elementary stream: no duration known
    write_text(*dir_ / "text.mp4", std::string(5000, 'x'));
    fs::create_directories(*dir_ / "folder.mp4");
    make_image(*dir_ / "still.jpg", 32, 32);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static MediaTempDir* dir_;
};
MediaTempDir* MediaDurationClips::dir_ = nullptr;

TEST_F(MediaDurationClips, CommandAnswers) {
  auto& app = media_test_app();
  const fs::path d = dir_->path();
  auto eight = get_video_duration_secs(app, (d / "eight.mp4").string());
  ASSERT_TRUE(eight) << eight.error();
  EXPECT_NEAR(*eight, 8.0, 0.2);
  // capital extension, a blank in the name and a leading blank that is trimmed
  auto two = get_video_duration_secs(app, "  " + (d / "two seconds.MOV").string());
  ASSERT_TRUE(two) << two.error();
  EXPECT_NEAR(*two, 2.0, 0.2);
}

TEST_F(MediaDurationClips, CommandErrors) {
  auto& app = media_test_app();
  const fs::path d = dir_->path();
  const struct {
    std::string path;
    std::string want_prefix;
  } cases[] = {
      {(d / "still.jpg").string(), "not a video file"},
      {(d / "eight.mp4").string() + " ", "not a video file"},  // the extension test sees the trailing blank
      {(d / "gone.mp4").string(), "video not found: \"" + (d / "gone.mp4").string() + "\""},
      {(d / "folder.mp4").string(), "video not found: \"" + (d / "folder.mp4").string() + "\""},
      {(d / "text.mp4").string(), "could not probe video duration: "},
      {(d / "raw.mp4").string(), "could not probe video duration: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = get_video_duration_secs(app, c.path);
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().rfind(c.want_prefix, 0), 0u) << got.error();
    if (c.want_prefix == "not a video file" || c.want_prefix.rfind("video not found", 0) == 0) {
      EXPECT_EQ(got.error(), c.want_prefix);
    }
  }
}

TEST_F(MediaDurationClips, ProbeErrorCarriesTheHeadOfStandardError) {
  auto got = probe_video_duration(media_test_app(), (dir_->path() / "text.mp4").string());
  ASSERT_FALSE(got);
  const std::string prefix = "could not probe video duration: ";
  ASSERT_EQ(got.error().rfind(prefix, 0), 0u);
  const std::string tail = got.error().substr(prefix.size());
  EXPECT_FALSE(tail.empty());
  EXPECT_LE(tail.size(), 520u * 4);
  EXPECT_NE(tail.find("text.mp4"), std::string::npos) << tail;
}

}  // namespace
}  // namespace lumora::test
