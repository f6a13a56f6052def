// get_video_duration_secs through the real program, as the page calls it.
#include <gtest/gtest.h>

#include "media/media_fixtures.hpp"
#include "support/lumora_process.hpp"

namespace lumora::test {
namespace {

// Starts the real program, then sends one good call and five bad ones through the same client, so
// an error answer must leave the program able to serve the next call.
TEST(MediaCommandsIpc, VideoDurationAnswersAndErrors) {
  MediaTempDir dir;
  make_clip(dir / "clip one.mp4", 3, 64, 48);
  // The extension and the file's existence are both in order here, so this case gets as far as the
  // probe.
  write_text(dir / "fake.webm", std::string(4000, 'z'));
  auto process = LumoraProcess::start();
  auto ipc = IpcClient::connect(*process);
  ASSERT_TRUE(ipc);

  auto ok = ipc->invoke("get_video_duration_secs", {{"path", (dir / "clip one.mp4").string()}});
  ASSERT_TRUE(ok.ok) << ok.error;
  ASSERT_TRUE(ok.value.is_number()) << ok.frame;
  EXPECT_NEAR(ok.value.get<double>(), 3.0, 0.2);

  // photo.jpg is never created, yet the answer is "not a video file": the extension is tested
  // before existence.
  const struct {
    nlohmann::json args;
    std::string want_prefix;
  } cases[] = {
      {{{"path", (dir / "photo.jpg").string()}}, "not a video file"},
      {{{"path", (dir / "gone.mp4").string()}}, "video not found: \"" + (dir / "gone.mp4").string() + "\""},
      {{{"path", (dir / "fake.webm").string()}}, "could not probe video duration: "},
      {nlohmann::json::object(), "invalid args `path` for command `get_video_duration_secs`: "},
      {{{"path", 12}}, "invalid args `path` for command `get_video_duration_secs`: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto answer = ipc->invoke("get_video_duration_secs", c.args);
    ASSERT_FALSE(answer.ok) << answer.frame;
    // rfind from position 0 can match only at the start, which leaves the rest of the message
    // free.
    EXPECT_EQ(answer.error.rfind(c.want_prefix, 0), 0u) << answer.error;
  }
}

}  // namespace
}  // namespace lumora::test
