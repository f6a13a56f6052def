// Playback sessions through a real `lumora --headless`: the prepare reply, tokens, eviction at
// 16, revoking, and hostile arguments that must change nothing on disk.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "media/playback_fixtures.hpp"

namespace lumora::test {
namespace {

// One program serves the whole suite, because starting it and encoding clips is slow. Tokens,
// mirrors and files therefore outlive the test that made them, and a test that counts sessions or
// files has to reset them or take its own baseline first.
class PlaybackSessions : public ::testing::Test {
 protected:
  // The program comes first, since its constructor creates the Videos folder that the clips are
  // written into.
  static void SetUpTestSuite() {
    program = new PlaybackProgram();
    make_clip(program->videos() / "clip.mp4", 1, 64, 48);
    make_with_ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=1:size=64x48:rate=10", "-c:v", "libvpx", "-b:v",
                      "100k", (program->videos() / "clip.webm").string()});
  }
  static void TearDownTestSuite() {
    delete program;
    program = nullptr;
  }
  // `inline` lets the static member be defined inside the class. It is null outside the span
  // between set-up and tear-down of the suite.
  static inline PlaybackProgram* program = nullptr;
};

// Gives the plain names directly inside a folder. With the error code, a folder that cannot be
// opened yields an empty list instead of an exception. Sorting is needed because directory order
// is unspecified and the lists are compared whole.
std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Prepares one clip of each container and follows the reply through: key order, URL form, mirror
// file, and the bytes served for the URL.
TEST_F(PlaybackSessions, AnMp4ReplyCarriesItsLayoutAndAWebmReplyDoesNot) {
  const std::regex url("http://127\\.0\\.0\\.1:" + std::to_string(program->port()) + "/lumvp/play/[0-9a-f]{64}");
  struct Case {
    const char* file;
    std::vector<std::string> keys;
    const char* extension;
  };
  // For WebM the `mp4Layout` key must be absent altogether; a null value would still add a key and
  // fail the comparison.
  const Case cases[] = {
      {"clip.mp4", {"playbackUrl", "mp4Layout", "playbackSource", "mirrorPath"}, ".mp4"},
      {"clip.webm", {"playbackUrl", "playbackSource", "mirrorPath"}, ".webm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path source = program->videos() / c.file;
    auto answer = program->prepare(source);
    ASSERT_TRUE(answer.ok) << answer.error;
    // The frame is parsed again because the default JSON object type sorts its keys, which would
    // hide the order that is checked here.
    auto reply = ordered_value(answer);
    EXPECT_EQ(ordered_keys(reply), c.keys);
    EXPECT_TRUE(std::regex_match(reply["playbackUrl"].get<std::string>(), url)) << reply["playbackUrl"];
    EXPECT_EQ(reply["playbackSource"], "mirror");

    // The mirror is a hard link of the source in the private folder, named KEY.EXT.
    const fs::path mirror = reply["mirrorPath"].get<std::string>();
    EXPECT_EQ(mirror.parent_path(), program->mirror_folder());
    // The literal ends in a backslash and the extension starts with a dot, so together they form
    // `\.mp4`, where the dot matches only a dot.
    EXPECT_TRUE(std::regex_match(mirror.filename().string(), std::regex(std::string("[0-9a-f]{64}\\") + c.extension)));
    // `struct` is required, since the function `stat` hides the type of the same name.
    struct stat a {}, b {};
    ASSERT_EQ(::stat(source.c_str(), &a), 0);
    ASSERT_EQ(::stat(mirror.c_str(), &b), 0);
    // A copy would have an inode number of its own, so equal numbers tell a link from a copy with
    // the same bytes.
    EXPECT_EQ(a.st_ino, b.st_ino);

    auto served = program->get(program->target_of(reply["playbackUrl"].get<std::string>()), "bytes=0-");
    EXPECT_EQ(served.status, 206u);
    // Compared inside EXPECT_TRUE, so a mismatch does not dump two binary videos into the test
    // output.
    EXPECT_TRUE(served.body == read_bytes(source));
  }

  auto layout = ordered_value(program->prepare(program->videos() / "clip.mp4"))["mp4Layout"];
  EXPECT_EQ(ordered_keys(layout),
            (std::vector<std::string>{"applicable", "fileSize", "moovOffset", "moovSize", "mdatOffset",
                                      "moovBeforeMdat", "moovNearStart", "streamingFriendly", "layoutHint", "warning",
                                      "ffprobeLine"}));
  EXPECT_EQ(layout["applicable"], true);
  EXPECT_EQ(layout["fileSize"], fs::file_size(program->videos() / "clip.mp4"));
  EXPECT_EQ(layout["layoutHint"], "moov-after-mdat");
  // ffprobe was found at start-up, so its view of the container is there.
  ASSERT_TRUE(layout["ffprobeLine"].is_string()) << layout.dump();
  EXPECT_TRUE(layout["ffprobeLine"].get<std::string>().starts_with("format_name=mov,mp4")) << layout["ffprobeLine"];
}

// Host and port are fixed for the program, so two different URLs mean two different tokens. The
// loop then shows that the second preparation did not end the first session.
TEST_F(PlaybackSessions, EachPreparationIsANewTokenForTheSameMirror) {
  auto first = program->prepare(program->videos() / "clip.mp4");
  auto second = program->prepare(program->videos() / "clip.mp4");
  ASSERT_TRUE(first.ok && second.ok);
  EXPECT_NE(first.value["playbackUrl"], second.value["playbackUrl"]);
  EXPECT_EQ(first.value["mirrorPath"], second.value["mirrorPath"]);
  for (const auto& answer : {first, second})
    EXPECT_EQ(program->get(program->target_of(answer.value["playbackUrl"]), "bytes=0-3").status, 206u);
}

TEST_F(PlaybackSessions, SixteenTokensServeAtMostAndTheNewestAlways) {
  // Tokens left by earlier tests would take up some of the 16 places, and the counts below would
  // come out wrong.
  program->ipc().invoke("revoke_lumvp_playback_sessions");
  std::vector<std::string> urls;
  // Counts the live tokens from outside by asking each URL for its first byte. `urls` is captured
  // by reference, so URLs added later are counted too.
  auto serving = [&] {
    std::size_t n = 0;
    for (const auto& url : urls) n += program->get(program->target_of(url), "bytes=0-0").status == 206u;
    return n;
  };
  for (int i = 0; i < 16; ++i) urls.push_back(program->publish(program->videos() / "clip.mp4"));
  EXPECT_EQ(serving(), 16u);
  // After these rounds 17, 18 and 19 URLs exist while 16 still serve, so each publish pushed out
  // exactly one. Which one goes is left open; only the newest must survive.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Alternates mp4, webm, mp4, so the limit is seen to hold across files and not per video.
    urls.push_back(program->publish(program->videos() / (i % 2 ? "clip.webm" : "clip.mp4")));
    EXPECT_EQ(serving(), 16u);
    EXPECT_EQ(program->get(program->target_of(urls.back()), "bytes=0-0").status, 206u);
  }
  program->ipc().invoke("revoke_lumvp_playback_sessions");
  EXPECT_EQ(serving(), 0u);
}

TEST_F(PlaybackSessions, RevokeAnswersNullForAnyToken) {
  const auto url = program->publish(program->videos() / "clip.mp4");
  // The last value has the right length and alphabet but was never published, so it gets past any
  // check of form and must still be answered like the others.
  for (const std::string& token : std::vector<std::string>{"", "never-published", std::string(64, 'a')}) {
    SCOPED_TRACE(token);
    auto answer = program->ipc().invoke("revoke_lumvp_playback_token", {{"token", token}});
    EXPECT_TRUE(answer.ok && answer.value.is_null()) << answer.frame;
  }
  // The published token has to survive the three revokes, which shows that an unknown token
  // removes nothing else.
  EXPECT_EQ(program->get(program->target_of(url), "bytes=0-0").status, 206u);
}

// Sends each bad argument, compares the error text, and at the end compares both folders with the
// lists taken before the first call.
TEST_F(PlaybackSessions, BadInputAnswersItsTextAndWritesNothing) {
  const fs::path v = program->videos();
  write_text(v / "notes.txt", "hello");
  write_text(v / "empty.mp4", "");
  make_image(v / "photo.png", 8, 8);
  // The name passes the extension check while the content is a PNG, so only a look at the bytes
  // can reject it. `bitmap.mov` does the same with the two letters that open a BMP file.
  fs::copy_file(v / "photo.png", v / "photo.mp4");
  write_text(v / "bitmap.mov", "BM" + std::string(100, 'x'));
  fs::create_directories(v / "folder.mp4");
  // The folder holds whatever earlier tests mirrored; none of this may add to it.
  fs::create_directories(program->mirror_folder());
  // Both lists are taken after the files above are written; otherwise the test's own files would
  // look like changes.
  const auto before = folder_names(program->mirror_folder());
  const auto sources = folder_names(v);

  const std::string invalid_prepare = "invalid args `path` for command `prepare_viewer_video_playback`: ";
  const std::string invalid_mirror = "invalid args `path` for command `mirror_video_for_webview_asset`: ";
  struct Case {
    const char* command;
    nlohmann::json args;
    std::string error;  // a prefix for the argument errors, else the whole text
  };
  // The cases go from missing, wrongly typed and null arguments to refused extensions, missing
  // files, an empty file and wrong content. A directory counts as not found. The quoted case shows
  // that the message escapes quotes inside the path and keeps `..` as it was given.
  const Case cases[] = {
      {"prepare_viewer_video_playback", nlohmann::json::object(), invalid_prepare},
      {"prepare_viewer_video_playback", {{"path", 7}}, invalid_prepare},
      {"prepare_viewer_video_playback", {{"path", nullptr}}, invalid_prepare},
      {"prepare_viewer_video_playback", {{"path", (v / "notes.txt").string()}}, "not a video file"},
      {"prepare_viewer_video_playback", {{"path", (v / "clip.mp4 x").string()}}, "not a video file"},
      {"prepare_viewer_video_playback", {{"path", ""}}, "not a video file"},
      {"prepare_viewer_video_playback", {{"path", (v / "gone.mp4").string()}},
       "video not found: \"" + (v / "gone.mp4").string() + "\""},
      {"prepare_viewer_video_playback", {{"path", (v / "folder.mp4").string()}},
       "video not found: \"" + (v / "folder.mp4").string() + "\""},
      {"prepare_viewer_video_playback", {{"path", (v / "../Videos/\"q\".mp4").string()}},
       "video not found: \"" + (v / "../Videos/\\\"q\\\".mp4").string() + "\""},
      {"prepare_viewer_video_playback", {{"path", (v / "empty.mp4").string()}}, "video file appears empty"},
      {"prepare_viewer_video_playback", {{"path", (v / "photo.mp4").string()}},
       "resolved video path contains still-image bytes (wrong file?): \"" + (v / "photo.mp4").string() + "\""},
      {"prepare_viewer_video_playback", {{"path", (v / "bitmap.mov").string()}},
       "resolved video path contains still-image bytes (wrong file?): \"" + (v / "bitmap.mov").string() + "\""},
      {"mirror_video_for_webview_asset", nlohmann::json::object(), invalid_mirror},
      {"mirror_video_for_webview_asset", {{"path", (v / "notes.txt").string()}}, "not a video file"},
      {"revoke_lumvp_playback_token", nlohmann::json::object(),
       "invalid args `token` for command `revoke_lumvp_playback_token`: "},
      {"revoke_lumvp_playback_token", {{"token", 1}}, "invalid args `token` for command `revoke_lumvp_playback_token`: "},
      {"video_diag_probe_path", nlohmann::json::object(), "invalid args `path` for command `video_diag_probe_path`: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    auto answer = program->ipc().invoke(c.command, c.args);
    ASSERT_FALSE(answer.ok) << answer.frame;
    // A text ending in ": " marks an argument error, whose remainder depends on the JSON problem,
    // so only its start is compared.
    if (c.error.ends_with(": "))
      EXPECT_TRUE(answer.error.starts_with(c.error)) << answer.error;
    else
      EXPECT_EQ(answer.error, c.error);
  }
  EXPECT_EQ(folder_names(program->mirror_folder()), before);
  EXPECT_EQ(folder_names(v), sources);
  // Equal name lists would not reveal a source that was overwritten in place, so the content of
  // one is compared as well.
  EXPECT_EQ(read_bytes(v / "bitmap.mov"), "BM" + std::string(100, 'x'));
  // Every failed preparation left its line, though no diagnostics are switched on.
  EXPECT_NE(program->process().stderr_text().find("[video-viewer] prepare FAIL path=" + (v / "empty.mp4").string() +
                                                  " err=video file appears empty\n"),
            std::string::npos);
}

// Three bytes of text with a video extension are mirrored without complaint, so neither a real
// container nor a minimum length beyond empty is demanded.
TEST_F(PlaybackSessions, TheAssetMirrorIsAPlainPathAndThreeBytesAreNoImage) {
  write_text(program->videos() / "tiny.mp4", "abc");
  auto answer = program->ipc().invoke("mirror_video_for_webview_asset", {{"path", (program->videos() / "tiny.mp4").string()}});
  ASSERT_TRUE(answer.ok) << answer.error;
  // This command answers with a bare string, not with an object as the prepare command does.
  const fs::path mirror = answer.value.get<std::string>();
  EXPECT_EQ(mirror.parent_path(), program->mirror_folder());
  EXPECT_EQ(read_bytes(mirror), "abc");
  // The probe is given the mirror itself, a path that already lies inside the private folder.
  auto probe = program->ipc().invoke("video_diag_probe_path", {{"path", mirror.string()}});
  EXPECT_TRUE(probe.ok && probe.value.is_null()) << probe.frame;
}

}  // namespace
}  // namespace lumora::test
