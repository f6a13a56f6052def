// The texts of the video diagnostic lines.
#include <gtest/gtest.h>

#include "media/media.hpp"
#include "media/media_fixtures.hpp"
#include "support/scoped_env.hpp"

namespace lumora::test {
namespace {

// Case is ignored and only the end of the last path component counts. "/a.mp4/file" therefore has
// no extension, ".mp4" is a bare name with a leading dot, and the blank in "a.mp4 " makes the
// extension a different one.
TEST(MediaVideoDiag, WebViewVideoExtensions) {
  const struct {
    const char* path;
    bool video;
  } cases[] = {{"clip.M4V", true}, {"/a/b.mp4", true}, {"x.MoV", true}, {"y.webm", true}, {"z.mkv", false},
               {"noext", false},   {".mp4", false},    {"/a.mp4/file", false}, {"a.mp4 ", false}};
  for (const auto& c : cases) EXPECT_EQ(is_webview_video_ext(c.path), c.video) << c.path;
}

TEST(MediaVideoDiag, FinishLineHead) {
  MediaTempDir dir;
  write_text(dir / "out.jpg", std::string(1234, 'j'));
  // Empty text and a lone newline differ: the first gives "(empty)", the second an empty head. At
  // most six lines are kept, so 7 and 8 are dropped, and a byte that is not valid UTF-8 becomes
  // U+FFFD.
  const struct {
    std::string err;
    std::string head;
  } cases[] = {
      {"", "(empty)"},
      {"\n", ""},
      {"one\r\ntwo", "one | two"},
      {"1\n2\n3\n4\n5\n6\n7\n8\n", "1 | 2 | 3 | 4 | 5 | 6"},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(video_diag_finish_message(dir / "out.jpg", 0, c.err, true),
              "finish exit=Some(0) ok=true output_exists=true output_size=1234 stderr_head=" + c.head);
  }
  // Without an exit code the field reads None, and a missing output file counts as size 0 instead
  // of failing the line.
  EXPECT_EQ(video_diag_finish_message(dir / "none.jpg", std::nullopt, "", false),
            "finish exit=None ok=false output_exists=false output_size=0 stderr_head=(empty)");
}

TEST(MediaVideoDiag, LongArgumentsAreCut) {
  const std::string long_arg(200, 'a');
  // The limit of 120 bytes holds for each argument on its own, so "-i" and "x" stay whole beside
  // the cut one.
  EXPECT_EQ(video_diag_args_text({"-i", long_arg, "x"}), "-i " + std::string(120, 'a') + "\u2026 x");
  // the cut never splits a character: byte 120 lies inside the 40th three-byte character
  std::string kana = "a";
  for (int i = 0; i < 50; ++i) kana += "\u3042";
  // The one-byte "a" and 39 characters of three bytes make 1 + 39 * 3 = 118, the last character
  // boundary within 120.
  EXPECT_EQ(video_diag_args_text({kana}), kana.substr(0, 118) + "\u2026");
}

TEST(MediaVideoDiag, SilentWhileOff) {
  ScopedEnv diag("LUMORA_VIDEO_DIAG", std::nullopt);
  testing::internal::CaptureStderr();
  guess_video_mime("ctx", "/a/clip.mp4");
  video_diag_finish("/nowhere.jpg", 1, "err", false);
  path_check_log("label", "/nowhere");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(MediaVideoDiag, LinesWhileOn) {
  ScopedEnv diag("LUMORA_VIDEO_DIAG", "1");
  testing::internal::CaptureStderr();
  guess_video_mime("get_thumbnail_binary", "/a/clip.M4V");
  guess_video_mime("probe", "/a/noext");
  path_check_log("probe.original", "/missing/file.mp4", std::nullopt, std::nullopt, "before resolve");
  // Reading the text also ends the capture, so it is taken once and searched three times.
  std::string out = testing::internal::GetCapturedStderr();
  // The path keeps its capitals while the extension is printed in lower case.
  EXPECT_NE(out.find("[video-detect] ctx=get_thumbnail_binary path=/a/clip.M4V ext=.m4v is_video_path=true "
                     "mime_guess=video/mp4\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[video-detect] ctx=probe path=/a/noext ext=. is_video_path=false "
                     "mime_guess=application/octet-stream\n"),
            std::string::npos)
      << out;
  // A path that cannot be resolved still gets its line, with each error text in place of the
  // result. The two empty optionals add no field before the note.
  EXPECT_NE(out.find("[path-check] label=probe.original original=/missing/file.mp4 std_canonical=(std canonicalize "
                     "err: No such file or directory (os error 2)) simple_canonical=(simple canonicalize err: No such "
                     "file or directory (os error 2)) note=before resolve\n"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace lumora::test
