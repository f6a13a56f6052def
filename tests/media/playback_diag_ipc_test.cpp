// The diagnostic lines of video playback through a real `lumora --headless`: with video
// diagnostics on and off, and the route's lines in debug mode, none of them with a whole token.
#include <gtest/gtest.h>

#include "media/playback_fixtures.hpp"

namespace lumora::test {
namespace {

/// Fails for every expected line missing from the text.
void expect_lines(const std::string& text, const std::vector<std::string>& lines) {
  // Appending the newline means the expected text must run to the end of a printed line, so
  // trailing extras fail. Text in front of it would still match, and neither order nor repeats are
  // checked. EXPECT keeps the loop going, so one run reports each missing line.
  for (const auto& line : lines) EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << "\n--- in ---\n" << text;
}

// Makes four calls on one program (a good prepare, a probe of the clip, a probe of a still image,
// a prepare of a missing file) and then checks the collected stderr once.
TEST(PlaybackDiag, VideoDiagnosticsFollowPrepareAndProbe) {
  // The switch has to be handed over here, because the constructor already starts the process with
  // this environment.
  PlaybackProgram program(PlaybackProgram::Env{{"LUMORA_VIDEO_DIAG", "1"}});
  make_clip(program.videos() / "clip.mp4", 1, 64, 48);
  make_image(program.videos() / "photo.jpg", 4, 4);
  // The same `p` is expected below as the given path and as both canonical forms, so the test
  // needs a home folder whose path contains no symlinks.
  const std::string p = (program.videos() / "clip.mp4").string();
  const std::string folder = program.mirror_folder().string();

  auto answer = program.prepare(p);
  ASSERT_TRUE(answer.ok) << answer.error;
  const std::string url = answer.value["playbackUrl"];
  const std::string m = answer.value["mirrorPath"];
  // The two leading blanks tell raw text from trimmed text: lines that echo the argument show
  // `path=  /...`, while the path checks show `p` itself.
  ASSERT_TRUE(program.ipc().invoke("video_diag_probe_path", {{"path", "  " + p}}).ok);
  ASSERT_TRUE(program.ipc().invoke("video_diag_probe_path", {{"path", (program.videos() / "photo.jpg").string()}}).ok);
  ASSERT_FALSE(program.prepare(program.videos() / "gone.mp4").ok);

  // Read after the last call has been answered, so that one text holds the lines of all four.
  const std::string err = program.process().stderr_text();
  const std::string size = std::to_string(fs::file_size(p));
  // The token is 64 characters long, so cutting 56 from the end of the URL leaves its first 8, and
  // the ellipsis follows them. Paths and sizes are built from this run's own values because the
  // home folder and the mirror name differ between runs.
  expect_lines(err, {
      "[video-viewer] prepare_viewer_video_playback called path=" + p + " platform=linux",
      "[video-detect] ctx=mirror_video_cached_path path=" + p + " ext=.mp4 is_video_path=true mime_guess=video/mp4",
      "[path-check] label=mirror.resolved original=" + p + " std_canonical=" + p + " simple_canonical=" + p,
      "[video-viewer] mirror created user_path=" + p + " resolved=" + p + " dest=" + m,
      "[path-check] label=lumvp.publish original=" + m + " std_canonical=" + m + " simple_canonical=" + m +
          " parent=" + folder + " under_dir=true",
      "[video-viewer] prepare OK path=" + p + " mirror=" + m + " playback_url=" +
          url.substr(0, url.size() - 56) + "\u2026",
      // the probe: the raw text in its begin, end and detect lines, the trimmed one in path checks
      "[video-detect] === probe begin path=  " + p + " ===",
      "[video-detect] ctx=probe path=  " + p + " ext=.mp4 is_video_path=true mime_guess=video/mp4",
      "[path-check] label=probe.original original=" + p + " std_canonical=" + p + " simple_canonical=" + p +
          " note=before resolve",
      "[path-check] label=probe.resolved original=" + p + " std_canonical=" + p + " simple_canonical=" + p,
      "[video-detect] probe resolved_exists=true resolved_size=" + size + " is_media=true",
      "[path-check] label=probe.video_playback_cache original=" + p + " std_canonical=" + p + " simple_canonical=" +
          p + " parent=" + folder + " under_dir=false",
      "[video-thumb] probe ffmpeg=/usr/bin/ffmpeg",
      "[video-detect] === probe end path=  " + p + " ===",
      "[video-viewer] prepare FAIL path=" + (program.videos() / "gone.mp4").string() + " err=video not found: \"" +
          (program.videos() / "gone.mp4").string() + "\"",
  });
  // A still image gets no ffmpeg line between its begin and end lines.
  const auto jpg_begin = err.find("=== probe begin path=" + (program.videos() / "photo.jpg").string());
  // Has to stop the test here: with npos as its start, the `substr` below would throw instead of
  // reporting a plain failure.
  ASSERT_NE(jpg_begin, std::string::npos);
  // Searching from `jpg_begin` skips the end line of the clip's probe, which was printed earlier.
  const auto jpg_end = err.find("=== probe end", jpg_begin);
  // The clip's probe did print an ffmpeg line, so only the slice that belongs to the photo may be
  // searched, not the whole text.
  EXPECT_EQ(err.substr(jpg_begin, jpg_end - jpg_begin).find("probe ffmpeg"), std::string::npos);
  EXPECT_EQ(err.find(url_token(url)), std::string::npos);
}

// Runs the same commands without the switch: one success, one probe and two failures. Successes
// and probes must stay silent, while failed preparations still leave their lines.
TEST(PlaybackDiag, WithDiagnosticsOffOnlyTheFailureLineIsPrinted) {
  PlaybackProgram program;
  make_clip(program.videos() / "clip.mp4", 1, 64, 48);
  ASSERT_TRUE(program.prepare(program.videos() / "clip.mp4").ok);
  auto probe = program.ipc().invoke("video_diag_probe_path", {{"path", (program.videos() / "clip.mp4").string()}});
  // The probe answers null even with diagnostics off, so a caller cannot tell from the reply
  // whether anything was logged.
  EXPECT_TRUE(probe.ok && probe.value.is_null()) << probe.frame;
  write_text(program.videos() / "x.mp4", "");
  // `notes.txt` is never created. The answer is still "not a video file" and not "video not
  // found", which shows that the extension is judged before the disk is looked at.
  ASSERT_FALSE(program.prepare(program.videos() / "notes.txt").ok);
  ASSERT_FALSE(program.prepare(program.videos() / "x.mp4").ok);

  const std::string err = program.process().stderr_text();
  // "prepare OK" and "mirror created" are searched by their words, because their `[video-viewer]`
  // tag also stands on the failure lines that must appear.
  for (const char* tag : {"[video-detect]", "[path-check]", "[video-thumb]", "[lumvp]", "prepare OK", "mirror created"})
    EXPECT_EQ(err.find(tag), std::string::npos) << tag << " in\n" << err;
  // The rejected extension leaves two lines. The shorter one cannot be satisfied by the longer,
  // since `expect_lines` wants the newline directly after "not a video file".
  expect_lines(err, {
      "[video-viewer] prepare FAIL path=" + (program.videos() / "notes.txt").string() +
          " err=not a video file (is_video_path=false)",
      "[video-viewer] prepare FAIL path=" + (program.videos() / "notes.txt").string() + " err=not a video file",
      "[video-viewer] prepare FAIL path=" + (program.videos() / "x.mp4").string() + " err=video file appears empty",
  });
}

// Walks one token through its whole life (publish, ranged GET, HEAD, full GET, revoke, a GET that
// finds nothing, revoke of all sessions) and expects the route's line for each step.
TEST(PlaybackDiag, DebugLinesOfTheRouteNeverCarryAWholeToken) {
  PlaybackProgram program(PlaybackProgram::Env{{"LUMORA_DEBUG", "1"}});
  make_clip(program.videos() / "clip.mp4", 1, 64, 48);
  auto answer = program.prepare(program.videos() / "clip.mp4");
  ASSERT_TRUE(answer.ok) << answer.error;
  const std::string url = answer.value["playbackUrl"];
  const std::string token = url_token(url);
  const std::string head8 = token.substr(0, 8);
  const fs::path m = answer.value["mirrorPath"].get<std::string>();
  // The route logs the name of the mirror file, not the name of the user's video.
  const std::string name = m.filename().string();
  const std::string size = std::to_string(fs::file_size(m));
  // The end of a Content-Range is inclusive: a file of 1000 bytes is announced as `bytes
  // 0-999/1000`.
  const std::string last = std::to_string(fs::file_size(m) - 1);
  const std::string target = program.target_of(url);

  // These calls run in a fixed order. The three served requests need the live token, and the 404
  // that produces "session not found" is only possible after the revoke.
  ASSERT_EQ(program.get(target, "bytes=0-").status, 206u);
  ASSERT_EQ(program.request("HEAD", target).status, 200u);
  ASSERT_EQ(program.get(target).status, 200u);
  ASSERT_TRUE(program.ipc().invoke("revoke_lumvp_playback_token", {{"token", token}}).ok);
  ASSERT_EQ(program.get(target).status, 404u);
  // The only token is already revoked by now, yet the shutdown line is still expected.
  ASSERT_TRUE(program.ipc().invoke("revoke_lumvp_playback_sessions").ok);

  const std::string err = program.process().stderr_text();
  // Offsets, warning and ffprobe text come from the program's own reply, so the lines below check
  // that log and reply agree, not that the offsets themselves are right.
  const auto layout = answer.value["mp4Layout"];
  // HEAD announces the full size as Content-Length but logs `body_len=0`, and the ranged and the
  // full GET each have their own response-mode line.
  expect_lines(err, {
      "[lumvp] bind-start: registering async URI scheme `lumvp` (in-process handler)",
      "[lumvp] playback URL template: http://127.0.0.1:{port}/lumvp/play/{token}",
      "[lumvp] bind-success: handler installed",
      "[lumvp] publish token=" + head8 + " url=http://127.0.0.1:" + std::to_string(program.port()) + "/lumvp/play/" +
          head8 + "\u2026 mirror=\"" + m.string() + "\"",
      "[linux-video] prepare_viewer_video_playback source=mirror path=" + (program.videos() / "clip.mp4").string() +
          " mirror=\"" + m.string() + "\"",
      fmt::format("[lumvp/mp4] file={} size={} moov=Some({})+{} mdat=Some({}) before_mdat=Some(false) near_start=false "
                  "streaming_friendly=false hint=moov-after-mdat",
                  name, size, layout["moovOffset"].get<std::uint64_t>(), layout["moovSize"].get<std::uint64_t>(),
                  layout["mdatOffset"].get<std::uint64_t>()),
      "[lumvp/mp4] warning: " + layout["warning"].get<std::string>(),
      "[lumvp/mp4] ffprobe: " + layout["ffprobeLine"].get<std::string>(),
      "[lumvp] request (scheme) GET /play/" + head8 + "\u2026 host=127.0.0.1",
      "[lumvp] mime \"" + name + "\" => video/mp4 size=" + size,
      "[lumvp] response-mode=open-ended-to-eof 206 Partial Content bytes 0-" + last + "/" + size + " nbytes=" + size +
          " head_only=false",
      "[lumvp] scheme response file=\"" + name + "\" method=GET status=206 body_len=" + size + " range_req=bytes=0-",
      "[lumvp]   response-header: access-control-allow-origin: *",
      "[lumvp]   response-header: access-control-expose-headers: Content-Range, Accept-Ranges, Content-Length",
      "[lumvp]   response-header: content-type: video/mp4",
      "[lumvp]   response-header: accept-ranges: bytes",
      "[lumvp]   response-header: content-range: bytes 0-" + last + "/" + size,
      "[lumvp]   response-header: content-length: " + size,
      "[lumvp] request (scheme) HEAD /play/" + head8 + "\u2026 host=127.0.0.1",
      "[lumvp] HEAD 200 Content-Length=" + size + " (no range)",
      "[lumvp] scheme response file=\"" + name + "\" method=HEAD status=200 body_len=0 range_req=(none)",
      "[lumvp] response-mode=full-file 200 OK full body Content-Length=" + size,
      "[lumvp] revoked token=" + head8,
      "[lumvp] session not found token=" + head8,
      "[lumvp] shutdown: clearing playback sessions",
  });
  EXPECT_EQ(err.find(token), std::string::npos);
  // Stricter than the check above: eight characters may be shown, so finding the first nine
  // together would already mean that a line printed too much.
  EXPECT_EQ(err.find(token.substr(0, 9)), std::string::npos);
}

}  // namespace
}  // namespace lumora::test
