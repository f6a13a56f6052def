// Video diagnostic lines: written only while video diagnostics are on, each line as one write.
#include <algorithm>
#include <cctype>
#include <system_error>

#include <fmt/format.h>

#include "core/diagnostics.hpp"
#include "core/path_keys.hpp"
#include "library/library.hpp"
#include "media/playback_internal.hpp"

namespace lumora {

namespace fs = std::filesystem;

namespace {

/// The text after the last "." of the file name (a leading "." does not count), ASCII-lower-cased.
std::string lower_extension(std::string_view path) {
  // Only the last path component counts, so the dot in "/a.b/clip" is not taken for an extension
  // and the result is empty.
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  // ".mp4" yields nothing here, while "clip." passes and yields an empty text through the substr
  // below.
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext(name.substr(dot + 1));
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes of 0x80 and up would be as signed char.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

// Expects the form lower_extension returns: lower case, no dot. The file itself is never opened,
// and an empty extension falls through to the octet-stream answer.
std::string mime_guess(const std::string& ext) {
  if (ext == "webm") return "video/webm";
  if (ext == "mp4" || ext == "m4v") return "video/mp4";
  if (ext == "mov") return "video/quicktime";
  return "application/octet-stream";
}

void emit_line(std::string_view tag, const std::string& message) {
  if (!video_diag_enabled()) return;
  write_diag_line(fmt::format("[{}] {}", tag, message));
}

// Keeps an exit code of 0, written "Some(0)", apart from no exit code at all, written "None".
std::string optional_number(std::optional<std::int32_t> value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

/// At most `max` bytes of a UTF-8 text, never splitting a character.
std::string_view cut_bytes(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  // text[end] is the first byte left out. While it is a continuation byte the cut lies inside a
  // character, so it moves back: with max 120 and a two-byte character at 119 and 120, end becomes
  // 119 and the whole character is dropped. The result is a view into the caller's text.
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

bool is_webview_video_ext(std::string_view path) {
  std::string ext = lower_extension(path);
  return ext == "mp4" || ext == "m4v" || ext == "mov" || ext == "webm";
}

void guess_video_mime(std::string_view context, std::string_view path) {
  if (!video_diag_enabled()) return;
  std::string ext = lower_extension(path);
  emit_line("video-detect", fmt::format("ctx={} path={} ext=.{} is_video_path={} mime_guess={}", context,
                                        lossy_utf8(path), ext, is_webview_video_ext(path), mime_guess(ext)));
}

// The canonical lookup touches the file system, so it runs only behind the diagnostics check. The
// last three arguments add their fields only when given; under_dir is the caller's finding and is
// not worked out here.
void path_check_log(std::string_view label, const fs::path& path, const std::optional<fs::path>& parent,
                    std::optional<bool> under_dir, std::optional<std::string_view> note) {
  if (!video_diag_enabled()) return;
  std::string line = fmt::format("label={} original={}", label, path_lossy_text(path));
  std::error_code ec;
  // fs::canonical fails for a path that does not exist; with ec that failure becomes part of the
  // line instead of an exception.
  fs::path canonical = fs::canonical(path, ec);
  // Linux paths carry no extended-length prefix: both forms are the canonical path.
  if (ec) {
    line += fmt::format(" std_canonical=(std canonicalize err: {} (os error {}))", ec.message(), ec.value());
    line += fmt::format(" simple_canonical=(simple canonicalize err: {} (os error {}))", ec.message(), ec.value());
  } else {
    line += " std_canonical=" + path_lossy_text(canonical);
    line += " simple_canonical=" + path_lossy_text(canonical);
  }
  if (parent) line += " parent=" + path_lossy_text(*parent);
  if (under_dir) line += fmt::format(" under_dir={}", *under_dir);
  if (note) line += fmt::format(" note={}", *note);
  emit_line("path-check", line);
}

// Arguments are joined without quotes, so one that contains a space looks like two: the text is
// for reading, not for running again.
std::string video_diag_args_text(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    // The limit holds for each argument, not for the whole line, and counts bytes; the ellipsis
    // comes on top of it.
    if (args[i].size() > 120) {
      out += cut_bytes(args[i], 120);
      out += "\u2026";
    } else {
      out += args[i];
    }
  }
  return out;
}

void video_diag_start(shell::App& app, std::string_view user_path, std::string_view io_input, const fs::path& output,
                      const std::vector<std::string>& args) {
  if (!video_diag_enabled()) return;
  // Comes after the check above, so with diagnostics off no search for ffmpeg starts here. A
  // failed search is written into the line and does not stop the caller.
  auto ffmpeg = resolve_ffmpeg(app);
  std::string f = ffmpeg ? path_lossy_text(*ffmpeg) : "(resolve err: " + ffmpeg.error() + ")";
  emit_line("video-thumb", fmt::format("start user_path={} io_input={} ffmpeg={} output={}", user_path, io_input, f,
                                       path_lossy_text(output)));
  emit_line("video-thumb", "args=" + video_diag_args_text(args));
}

// Builds the text whether or not diagnostics are on; video_diag_finish does the check before
// calling it.
std::string video_diag_finish_message(const fs::path& output, std::optional<std::int32_t> exit_code,
                                      std::string_view stderr_bytes, bool ok) {
  std::error_code ec;
  bool exists = fs::is_regular_file(output, ec) && !ec;
  std::uintmax_t size = 0;
  // On failure file_size returns the largest uintmax_t, so the value is taken only when ec is
  // clear; a missing output reads as output_size=0.
  if (auto s = fs::file_size(output, ec); !ec) size = s;

  // The views in `lines` point into this string, so it has to live until head is built.
  std::string text = lossy_utf8(stderr_bytes);
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  // Takes the first six lines at most. "a\r\n\nb" gives "a", "" and "b", joined below as "a |  |
  // b"; a final newline adds no empty line, since rest is then empty.
  while (!rest.empty() && lines.size() < 6) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Without this break npos + 1 would wrap to 0, nothing would be removed, and the same last
    // line would be pushed until there were six.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::string head;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) head += " | ";
    head += lines[i];
  }
  // Stands for no stderr bytes at all; a lone newline counts as one empty line and leaves head
  // blank.
  if (lines.empty()) head = "(empty)";
  return fmt::format("finish exit={} ok={} output_exists={} output_size={} stderr_head={}", optional_number(exit_code),
                     ok, exists, size, head);
}

void video_diag_finish(const fs::path& output, std::optional<std::int32_t> exit_code, std::string_view stderr_bytes,
                       bool ok) {
  if (!video_diag_enabled()) return;
  emit_line("video-thumb", video_diag_finish_message(output, exit_code, stderr_bytes, ok));
}

void video_mirror_log(std::string_view path_text, const fs::path& source, const fs::path& mirror,
                      std::string_view label) {
  if (!video_diag_enabled()) return;
  emit_line("video-viewer", fmt::format("mirror {} user_path={} resolved={} dest={}", label, lossy_utf8(path_text),
                                        path_lossy_text(source), path_lossy_text(mirror)));
}

void video_viewer_prepare_called(std::string_view path_text) {
  if (!video_diag_enabled()) return;
  emit_line("video-viewer",
            fmt::format("prepare_viewer_video_playback called path={} platform=linux", lossy_utf8(path_text)));
}

void video_viewer_prepare_ok(std::string_view path_text, const fs::path& mirror, std::string_view url) {
  if (!video_diag_enabled()) return;
  // Redaction runs before the cut, so it sees each token whole even where one crosses byte 160.
  // The cut view is used within this one expression and must not be kept beyond it.
  emit_line("video-viewer", fmt::format("prepare OK path={} mirror={} playback_url={}", lossy_utf8(path_text),
                                        path_lossy_text(mirror), cut_bytes(redact_playback_tokens(url), 160)));
}

// Calls write_diag_line directly, because emit_line drops its message while video diagnostics are
// off.
void video_viewer_prepare_fail(std::string_view path_text, std::string_view error) {
  // Printed in every mode: a video that does not play should leave a trace.
  write_diag_line(fmt::format("[video-viewer] prepare FAIL path={} err={}", lossy_utf8(path_text), error));
}

// Reports through the diagnostic lines alone: a missing file or a missing ffmpeg still returns
// success, and with diagnostics off nothing is looked at.
MediaResult<void> video_diag_probe_path(shell::App& app, const std::string& path) {
  if (!video_diag_enabled()) return {};
  emit_line("video-detect", fmt::format("=== probe begin path={} ===", lossy_utf8(path)));
  guess_video_mime("probe", path);
  const std::string_view trimmed = existing_or_trimmed(path);
  // Logged once before and once after resolve_input_path, so the two lines show what resolving
  // changed.
  path_check_log("probe.original", fs::path(std::string(trimmed)), std::nullopt, std::nullopt, "before resolve");
  const fs::path resolved = resolve_input_path(trimmed);
  path_check_log("probe.resolved", resolved);
  std::error_code ec;
  const bool exists = fs::is_regular_file(resolved, ec) && !ec;
  std::uintmax_t size = 0;
  if (auto s = fs::file_size(resolved, ec); !ec) size = s;
  emit_line("video-detect", fmt::format("probe resolved_exists={} resolved_size={} is_media={}", exists, size,
                                        is_media_path(resolved)));
  if (auto data = app.local_data_dir()) {
    const fs::path folder = *data / "video_playback";
    // The probe may create this folder, the same one mirror_video_cached_path fills. The error
    // code is not examined, so a failure here does not end the probe.
    fs::create_directories(folder, ec);
    path_check_log("probe.video_playback_cache", resolved, folder, canonical_path_is_under(resolved, folder));
  }
  if (is_webview_video_ext(path)) {
    // A found ffmpeg is remembered for the whole process, so this search also settles which one
    // later calls get; a failed search is not remembered and runs again next time.
    auto ffmpeg = resolve_ffmpeg(app);
    if (ffmpeg)
      emit_line("video-thumb", "probe ffmpeg=" + path_lossy_text(*ffmpeg));
    else
      emit_line("video-thumb", "probe ffmpeg MISSING " + ffmpeg.error());
  }
  emit_line("video-detect", fmt::format("=== probe end path={} ===", lossy_utf8(path)));
  return {};
}

}  // namespace lumora
