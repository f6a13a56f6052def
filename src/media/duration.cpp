// Video durations from ffmpeg's header summary ("Duration: 00:01:02.50, start: ...").
#include <charconv>
#include <cmath>
#include <system_error>

#include "core/path_keys.hpp"
#include "media/media.hpp"

namespace lumora {

namespace fs = std::filesystem;

namespace {

/// A decimal number filling the whole text: optional sign, digits, fraction, exponent.
std::optional<double> read_decimal(std::string_view text) {
  // std::from_chars accepts a leading minus but not a plus, so the plus is taken off first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it can't use, so "12x" parses as 12 and only the end
  // check refuses it.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// Takes the text between the first marker and the next comma and splits it at the colons:
// "00:01:02.50" gives 0 * 3600 + 1 * 60 + 2.5 = 62.5 seconds. Without the marker, the comma or
// exactly three numeric parts there is no value.
std::optional<double> parse_ffmpeg_duration(std::string_view text) {
  constexpr std::string_view marker = "Duration: ";
  auto at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = trim_unicode_whitespace(text.substr(at + marker.size()));
  auto comma = rest.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view piece = trim_unicode_whitespace(rest.substr(0, comma));
  // ffmpeg prints "N/A" for a duration it does not know.
  if (piece.find('N') != std::string_view::npos) return std::nullopt;

  std::string_view parts[3];
  std::size_t count = 0, start = 0;
  for (;;) {
    auto colon = piece.find(':', start);
    std::string_view part = piece.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    // A fourth part must be refused before the store below, which would write past the array.
    if (count == 3) return std::nullopt;
    parts[count++] = part;
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (count != 3) return std::nullopt;
  auto h = read_decimal(parts[0]), m = read_decimal(parts[1]), s = read_decimal(parts[2]);
  if (!h || !m || !s) return std::nullopt;
  return *h * 3600.0 + *m * 60.0 + *s;
}

// Given an input and no output, ffmpeg prints the header to stderr and exits with an error, so the
// captured text decides the result and the exit status is not looked at.
MediaResult<double> probe_video_duration(shell::App& app, const std::string& input) {
  auto run = run_ffmpeg_capture(app, {"-hide_banner", "-i", input});
  if (!run) return std::unexpected("ffmpeg probe failed: " + run.error());
  std::string err = lossy_utf8(run->err);
  if (auto d = parse_ffmpeg_duration(err)) return *d;
  return std::unexpected("could not probe video duration: " + truncate_chars(err, 520));
}

MediaResult<double> get_video_duration_secs(shell::App& app, const std::string& path) {
  // The extension test sees the path as received, before trimming.
  if (!is_webview_video_ext(path)) return std::unexpected("not a video file");
  fs::path resolved = resolve_input_path(existing_or_trimmed(path));
  std::error_code ec;
  // With the error code a failed lookup does not throw; it ends in the same message as a folder or
  // a missing file.
  if (!fs::is_regular_file(resolved, ec) || ec)
    return std::unexpected("video not found: " + quoted_form(path_lossy_text(resolved)));
  auto d = probe_video_duration(app, path_to_slash_string(resolved));
  if (!d) return std::unexpected(d.error());
  // from_chars also reads "inf", "nan" and negative numbers, so such a sum can get here; it is
  // answered as 0, not as an error.
  if (!std::isfinite(*d) || *d < 0) return 0.0;
  return *d;
}

}  // namespace lumora
