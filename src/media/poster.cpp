// Video poster frames: one JPEG frame per attempt into a temporary file, seek positions chosen by
// the video's duration, the first non-empty file wins.
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "core/diagnostics.hpp"
#include "core/path_keys.hpp"
#include "imaging/imaging.hpp"
#include "media/media.hpp"

namespace lumora {

namespace fs = std::filesystem;

// Makes a JPEG poster for a video by running ffmpeg at several seek positions until one attempt
// yields a usable file. The probed duration selects the list of positions, each position becomes
// an argument vector, and each attempt writes to its own temporary file, whose bytes are returned.
// A failed attempt only leaves its message behind and the next position is tried. The caller
// therefore sees an error only after the whole list has failed, with the message of the last
// attempt.
std::vector<std::optional<std::string>> video_seek_schedule(std::optional<double> duration) {
  using S = std::optional<std::string>;
  // An empty entry means no seek at all, which takes the first frame.
  if (!duration) return {S("00:00:03"), S("00:00:01"), S(), S("00:00:00.333")};
  const double d = *duration;
  // Short videos try the first frame first, because a 2-second video has nothing at 3 seconds. The
  // bounds are inclusive: 10.0 takes this list, 10.1 the next one, 45.1 the last.
  if (d <= 10.0) return {S(), S("00:00:01"), S("00:00:03"), S("00:00:00.250")};
  if (d <= 45.0) return {S("00:00:03"), S("00:00:01"), S("00:00:02"), S(), S("00:00:00.333")};
  return {S("00:00:03"), S("00:00:05"), S("00:00:02"), S("00:00:01"), S()};
}

std::vector<std::string> video_poster_args(const std::string& io_input, const std::optional<std::string>& seek,
                                           const std::string& filter, const fs::path& output) {
  std::vector<std::string> args{"-hide_banner", "-loglevel", "error", "-fflags", "+genpts", "-y", "-sws_flags",
                                "lanczos+accurate_rnd+full_chroma_int", "-i", io_input};
  if (seek) {
    // After the input: ffmpeg decodes from the start up to that time.
    args.push_back("-ss");
    args.push_back(*seek);
  }
  args.push_back("-vf");
  args.push_back(filter);
  // One frame is enough, and "-update 1" makes the image2 writer treat the output as a single file
  // name instead of a numbered pattern. Sound and subtitles are switched off.
  for (const char* a : {"-pix_fmt", "yuvj420p", "-frames:v", "1", "-q:v", "1", "-f", "image2", "-update", "1", "-an",
                        "-sn"})
    args.push_back(a);
  // The output must come last, since ffmpeg applies options to the file named after them.
  args.push_back(path_to_slash_string(output));
  return args;
}

MediaResult<std::string> ffmpeg_mjpeg_video_thumbnail_best(shell::App& app, const std::string& path,
                                                           std::uint32_t size) {
  guess_video_mime("ffmpeg_mjpeg_video_thumbnail_best", path);
  const fs::path resolved = resolve_input_path(existing_or_trimmed(path));
  path_check_log("thumb.resolved", resolved);
  const std::string io_input = to_backslash_path_string(resolved);
  const std::uint32_t n = clamp_thumb_size(size);
  const std::string filter = thumb_scale_filter(n);
  const auto pid = ::getpid();
  const std::uint64_t seq = ffmpeg_temp_seq.fetch_add(1);
  if (debug_enabled())
    write_diag_line(fmt::format("[thumb] ffmpeg(video) start src={} resolved={} io_input={} max_dim={} seq={}", path,
                                quoted_form(path_lossy_text(resolved)), io_input, n, seq));

  auto duration = probe_video_duration(app, io_input);
  // A failed probe is not an error here; it selects the list for an unknown duration.
  const auto schedule = video_seek_schedule(duration ? std::optional<double>(*duration) : std::nullopt);
  std::string attempt_error;
  auto dir = media_temp_dir();

  for (std::size_t i = 0; i < schedule.size(); ++i) {
    const auto& seek = schedule[i];
    if (!dir) {
      // The folder is requested once before the loop, so when it is missing every round ends here
      // and no ffmpeg is started.
      attempt_error = "ffmpeg spawn failed: temporary folder: " + dir.error();
      continue;
    }
    // Process id, call number, time and attempt index keep parallel calls and successive attempts
    // apart.
    const fs::path temp = *dir / fmt::format("lmvt_{}_{}_{}_{}.jpg", pid, seq, unix_nanos_text(), i);
    if (debug_enabled())
      write_diag_line(fmt::format("[thumb] ffmpeg(video) tmp seq={} i={} ss={} tmp={}", seq, i,
                                  seek ? *seek : std::string("(none)"), quoted_form(path_lossy_text(temp))));
    std::error_code ec;
    fs::remove(temp, ec);
    const auto args = video_poster_args(io_input, seek, filter, temp);
    video_diag_start(app, "(video-temp-jpeg)", io_input, temp, args);

    auto run = run_ffmpeg_capture(app, args);
    if (!run) {
      attempt_error = run.error();
    } else {
      video_diag_finish(temp, run->status, run->err, run->status == 0);
      if (run->status != 0) {
        attempt_error = lossy_utf8(run->err);
      } else {
        // ffmpeg can exit with 0 without writing a frame, for instance after a seek past the end,
        // so the status alone proves nothing. A missing, irregular or empty file sends the loop on
        // to the next position.
        auto st = fs::status(temp, ec);
        auto length = ec || !fs::is_regular_file(st) ? 0 : fs::file_size(temp, ec);
        if (ec || length == 0) {
          attempt_error = "ffmpeg produced no usable jpeg file";
        } else {
          std::ifstream in(temp, std::ios::binary);
          std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
          if (!in.bad() && !bytes.empty()) {
            in.close();
            fs::remove(temp, ec);
            return bytes;
          }
          attempt_error = "empty jpeg bytes after encode";
        }
      }
    }
    // Reached by each attempt that ran and failed, so partial files don't pile up.
    fs::remove(temp, ec);
  }
  return std::unexpected("ffmpeg video thumbnail failed (file output, all attempts): " + attempt_error);
}

}  // namespace lumora
