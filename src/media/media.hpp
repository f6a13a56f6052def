// Media tools: finding and running ffmpeg and ffprobe, video durations, still, HEIC and video
// frames; video playback: the lumvp route, playback sessions, the playable mirror, the MP4 probe.
//
// Every routine here is synchronous: it blocks the calling thread while the child
// process runs, so callers run them on the task runtime or the blocking pool,
// never on the dispatch thread. Children are started by argument vector (no
// shell), with standard input on /dev/null, both outputs captured, and a time
// limit after which the child is killed. Temporary files live in one private
// folder of this process, made with mkdtemp under $TMPDIR (else /tmp) and
// removed when the process exits normally.
//
// HEIC, HEIF and AVIF: the ffmpeg route is tried first as the routines describe;
// when ffmpeg cannot read the container (Debian's ffmpeg cannot), the picture is
// decoded through libheif (libvips heifload) behind the same functions and error
// texts. After one such fallback has worked, later calls go to libheif directly.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vips {
class VImage;
}

namespace lumora::shell {
class App;
class Builder;
}

namespace lumora {

class CommandTable;

template <class T>
using MediaResult = std::expected<T, std::string>;

// ---------------------------------------------------------------------------
// Tool discovery
// ---------------------------------------------------------------------------

/// The target triple in the sidecar names of this build ("x86_64-unknown-linux-gnu").
extern const std::string_view kMediaTargetTriple;

/// Where a tool was found: its path and "bundled-sidecar", "PATH" or "ffmpeg-sibling".
struct MediaToolLocation {
  std::filesystem::path path;
  std::string source;
};

/// The candidate file names of "ffmpeg" or "ffprobe", in search order: the sidecar
/// name ("ffmpeg-x86_64-unknown-linux-gnu") before the bare tool name.
std::vector<std::string> media_tool_file_names(std::string_view tool);

/// The folders searched before PATH, in order (the executable's folder is also the resource
/// folder, and its "bin" follows it); an empty path is skipped.
struct MediaToolFolders {
  std::filesystem::path dev_bin;   ///< "bin" of the developer build folder (build-time setting; may be empty)
  std::filesystem::path exe_dir;   ///< the folder of the running executable
};

/// The folders of this process: the developer folder when the build names one, and /proc/self/exe's folder.
MediaToolFolders current_media_tool_folders();

/// Every candidate path of the tool: folder by folder, name by name, without repeats
/// (paths compared component by component).
std::vector<std::filesystem::path> media_tool_candidates(std::string_view tool, const MediaToolFolders& folders);

/// An existing regular file (links followed) of size above 0 that we may execute.
bool media_tool_usable(const std::filesystem::path& path);

/// A sidecar program of the shell plugin's spawn scope: the first usable candidate of `name` in
/// this process's folders, never one found on PATH; "sidecar {name} not found beside the program"
/// when there is none.
MediaResult<std::filesystem::path> find_sidecar_program(std::string_view name);

/// "{tool} not found (expected sidecar ..., PATH {tool}, or run scripts/setup)".
std::string media_tool_not_found_text(std::string_view tool);

/// The search itself, with the folders and the PATH value given (for tests):
/// candidates first ("bundled-sidecar"), then each PATH folder (":"-separated) joined with the bare name ("PATH").
MediaResult<MediaToolLocation> find_media_tool_in(std::string_view tool, const MediaToolFolders& folders,
                                                  std::optional<std::string_view> path_env);

/// The search with this process's folders and its PATH. Any thread.
MediaResult<MediaToolLocation> find_media_tool(shell::App& app, std::string_view tool);

/// ffmpeg's path: the remembered one, else a new search (remembered on success). Any thread.
MediaResult<std::filesystem::path> resolve_ffmpeg(shell::App& app);

/// ffprobe's path: remembered, else beside ffmpeg ("ffmpeg-sibling"), else its own search. Any thread.
MediaResult<std::filesystem::path> resolve_ffprobe(shell::App& app);

/// The remembered ffmpeg source label, or "unknown" while ffmpeg has not been found.
std::string ffmpeg_source_label();

/// The remembered ffprobe path, or nothing; never searches.
std::optional<std::filesystem::path> cached_ffprobe_path();

/// Prints the "[ffmpeg-tools] probe ..." line when debug or video diagnostics are on,
/// then resolves ffmpeg and ffprobe so the locations are remembered. Never fails.
void probe_media_tools_at_startup(shell::App& app);
/// The same without an application handle (the search needs none on Linux); for the setup hook.
void probe_media_tools_at_startup();

/// A program and its arguments, to be started by argument vector.
struct MediaCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
};

/// The ffmpeg command for batch conversion (program set, no arguments), or the not-found text.
MediaResult<MediaCommand> ffmpeg_shell_command(shell::App& app);

/// The program path, a space, and the arguments joined by spaces; an argument holding a
/// space is written quoted (backslash and quote escaped, control characters as \t \r \n \0 \u{..}).
std::string format_command_line(const std::filesystem::path& program, const std::vector<std::string>& args);

/// The quoted form of a text: "..." with backslash, quote and control characters escaped as above,
/// and combining marks, format characters and separators other than the space as \u{..}.
std::string quoted_form(std::string_view text);

/// Forgets the remembered tool locations. Tests only: the program never clears them.
void reset_media_tool_cells_for_tests();

// ---------------------------------------------------------------------------
// Runner
// ---------------------------------------------------------------------------

/// Exit status and both outputs of one finished run, bytes unchanged.
struct CapturedOutput {
  std::int32_t status = 0;     ///< the exit code; 128 + signal number when a signal ended the child
  std::string out;             ///< standard output
  std::string err;             ///< standard error
};

/// The time limit of every ffmpeg run; a child still running then is killed.
inline constexpr std::chrono::seconds kFfmpegTimeLimit{120};

/// Starts `program` with `args` (argv[0] is the program path), standard input on /dev/null,
/// reads both outputs concurrently until the child exits and returns them. Kills the child
/// (SIGKILL) when it runs past `time_limit`. Errors: the system message with " (os error N)",
/// or "timed out after {} ms; the process was killed".
MediaResult<CapturedOutput> run_process_capture(const std::filesystem::path& program,
                                                const std::vector<std::string>& args,
                                                std::chrono::milliseconds time_limit);

/// Resolves ffmpeg and runs it: the not-found text unchanged, or "ffmpeg spawn failed: {}".
/// A non-zero exit is not an error here.
MediaResult<CapturedOutput> run_ffmpeg_capture(shell::App& app, const std::vector<std::string>& args,
                                               std::chrono::milliseconds time_limit = kFfmpegTimeLimit);

/// The first `n` Unicode characters of a text (never splits a character).
std::string truncate_chars(std::string_view text, std::size_t n);

/// LUMORA_CONVERT_BENCH exactly "1", read once per process.
bool convert_bench_enabled();

/// A first-come-first-served limit on concurrent ffmpeg processes: callers take a slot
/// around their ffmpeg work and wait, in arrival order, while every slot is taken.
class MediaProcessLimiter {
 public:
  explicit MediaProcessLimiter(std::size_t slots);

  /// A held slot; released when destroyed.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }
    void release();
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class MediaProcessLimiter;
    explicit Slot(MediaProcessLimiter* owner) : owner_(owner) {}
    MediaProcessLimiter* owner_ = nullptr;
  };

  /// Waits for a slot, behind every caller that came earlier.
  Slot acquire();
  std::size_t slots() const { return slots_; }
  std::size_t in_use() const;
  std::size_t waiting() const;

 private:
  void give_back();
  const std::size_t slots_;
  mutable std::mutex mutex_;
  std::condition_variable turn_;
  std::size_t used_ = 0;
  std::uint64_t next_ticket_ = 0;   ///< handed to the next caller
  std::uint64_t serving_ = 0;       ///< the oldest ticket still waiting
};

/// The process-wide limiter, with as many slots as processor cores.
MediaProcessLimiter& ffmpeg_process_limiter();

// ---------------------------------------------------------------------------
// Media kinds by file name
// ---------------------------------------------------------------------------

/// Extension (after the last "." of the file name) lower-cased is mp4, mov, m4v or webm.
bool is_video_path(const std::filesystem::path& path);
/// Extension is exactly "pdf" ignoring ASCII case.
bool is_pdf_path(const std::filesystem::path& path);
/// The path handed to ffmpeg. On Linux a backslash is a file-name character, so this is the
/// path's lossy text unchanged.
std::string to_backslash_path_string(const std::filesystem::path& path);
/// The text after the last "." of the path text (the whole text without one), ASCII lower-cased.
std::string thumb_path_extension(std::string_view path);

// ---------------------------------------------------------------------------
// Temporary files
// ---------------------------------------------------------------------------

/// The counter of temporary media file names ("lmheic_", "lmvt_", "lmgif_"); starts at 1,
/// each name takes the value before one fetch_add(1).
extern std::atomic<std::uint64_t> ffmpeg_temp_seq;

/// This process's private temporary folder "lumora-media-PID-XXXXXX" in TMPDIR (else /tmp;
/// mkdtemp, mode 0700), made at the first call, which first removes the folders that ended runs
/// left (remove_stale_media_temp_dirs).
MediaResult<std::filesystem::path> media_temp_dir();

/// Removes the folders "lumora-media-PID-XXXXXX" directly in `base` that are directories of this
/// user (lstat: a link is never followed) and whose PID names no running process of this user
/// (/proc/PID missing or of another user): a run that ended without its clean-up (a crash, a
/// lost display) left them. Other names, and other users' folders, are left alone.
void remove_stale_media_temp_dirs(const std::filesystem::path& base);

/// Nanoseconds since the Unix epoch as decimal text ("0" before the epoch).
std::string unix_nanos_text();

// ---------------------------------------------------------------------------
// Video duration
// ---------------------------------------------------------------------------

/// The first "Duration: H:M:S," of ffmpeg's standard error in seconds, or nothing.
std::optional<double> parse_ffmpeg_duration(std::string_view stderr_text);

/// Runs "ffmpeg -hide_banner -i INPUT" and parses the duration; errors
/// "ffmpeg probe failed: {}" and "could not probe video duration: {first 520 chars}".
MediaResult<double> probe_video_duration(shell::App& app, const std::string& input);

/// Command get_video_duration_secs {path}: "not a video file", "video not found: \"...\"", or the probe's error.
MediaResult<double> get_video_duration_secs(shell::App& app, const std::string& path);

// ---------------------------------------------------------------------------
// Still, HEIC and video frames
// ---------------------------------------------------------------------------

/// The requested edge is clamped to 64..4096 with `clamp_thumb_size` (imaging/imaging.hpp).

/// "format=yuvj420p,scale='min(iw,N)':'min(ih,N)':force_original_aspect_ratio=decrease:flags=..."
std::string thumb_scale_filter(std::uint32_t n);

/// The ffmpeg arguments of ffmpeg_image_thumbnail (seek "-ss S.000000" before "-i" when above 1e-6 s).
std::vector<std::string> ffmpeg_image_thumbnail_args(const std::string& path, std::uint32_t n,
                                                     std::optional<std::uint32_t> seek_secs);

/// One frame of an image ffmpeg can read, fitted into N×N (never enlarged), as JPEG from a pipe.
/// A video path goes to ffmpeg_mjpeg_video_thumbnail_best (the seek is ignored). Errors: the runner's
/// text, ffmpeg's standard error on a non-zero exit, "ffmpeg returned empty stdout".
MediaResult<std::string> ffmpeg_image_thumbnail(shell::App& app, const std::string& path, std::uint32_t size,
                                                std::optional<std::uint32_t> seek_secs = std::nullopt);

/// The primary picture of a HEIC, HEIF or AVIF file through libheif, decoded into memory. Any thread.
MediaResult<vips::VImage> decode_heif_file(const std::filesystem::path& path);
/// True once ffmpeg was found unable to read the HEIF container (later calls go to libheif).
bool heif_route_skips_ffmpeg();
/// Records that ffmpeg could not read a HEIF file that libheif then decoded. Any thread.
void note_ffmpeg_cannot_read_heif();

/// The HEIC decode arguments: full-size first frame into `output`; force_heif adds "-f heif".
std::vector<std::string> heic_ffmpeg_args(const std::filesystem::path& input, const std::filesystem::path& output,
                                          bool force_heif);

/// A HEIC, HEIF or AVIF file as a JPEG fitted into N×N (enlarged when smaller), quality 85, RGB.
/// Errors: the runner's text, ffmpeg's standard error, "heic thumbnail: empty output file",
/// "heic jpeg decode failed: {}", "heic jpeg encode failed: {}".
MediaResult<std::string> heic_thumbnail_ffmpeg(shell::App& app, const std::string& path, std::uint32_t size);

/// The poster-frame seek entries for a probed duration (nothing: the probe failed); an
/// empty optional entry means "no seek".
std::vector<std::optional<std::string>> video_seek_schedule(std::optional<double> duration);

/// The ffmpeg arguments of one poster attempt.
std::vector<std::string> video_poster_args(const std::string& io_input, const std::optional<std::string>& seek,
                                           const std::string& filter, const std::filesystem::path& output);

/// The poster frame of a video as JPEG fitted into N×N (never enlarged), trying the seek schedule
/// in order; "ffmpeg video thumbnail failed (file output, all attempts): {last failure}".
MediaResult<std::string> ffmpeg_mjpeg_video_thumbnail_best(shell::App& app, const std::string& path,
                                                           std::uint32_t size);

// ---------------------------------------------------------------------------
// Video diagnostics (lines only while video diagnostics are on)
// ---------------------------------------------------------------------------

/// The extension, ASCII-lower-cased, is mp4, m4v, mov or webm.
bool is_webview_video_ext(std::string_view path);

/// "[video-detect] ctx=... path=... ext=.... is_video_path=... mime_guess=...".
void guess_video_mime(std::string_view context, std::string_view path);

/// "[path-check] label=... original=... std_canonical=... simple_canonical=... [parent=] [under_dir=] [note=]".
void path_check_log(std::string_view label, const std::filesystem::path& path,
                    const std::optional<std::filesystem::path>& parent = std::nullopt,
                    std::optional<bool> under_dir = std::nullopt,
                    std::optional<std::string_view> note = std::nullopt);

/// The two "[video-thumb] start ..." and "args=..." lines.
void video_diag_start(shell::App& app, std::string_view user_path, std::string_view io_input,
                      const std::filesystem::path& output, const std::vector<std::string>& args);

/// "[video-thumb] finish exit=... ok=... output_exists=... output_size=... stderr_head=...".
void video_diag_finish(const std::filesystem::path& output, std::optional<std::int32_t> exit_code,
                       std::string_view stderr_bytes, bool ok);

/// The message texts of the lines above, without tag (for tests).
std::string video_diag_finish_message(const std::filesystem::path& output, std::optional<std::int32_t> exit_code,
                                      std::string_view stderr_bytes, bool ok);
std::string video_diag_args_text(const std::vector<std::string>& args);

/// "[video-viewer] mirror LABEL user_path=... resolved=... dest=..." ("cache-hit" or "created").
void video_mirror_log(std::string_view path_text, const std::filesystem::path& source,
                      const std::filesystem::path& mirror, std::string_view label);

/// "[video-viewer] prepare_viewer_video_playback called path=... platform=linux".
void video_viewer_prepare_called(std::string_view path_text);

/// "[video-viewer] prepare OK path=... mirror=... playback_url=..." (the URL's token cut to 8 characters).
void video_viewer_prepare_ok(std::string_view path_text, const std::filesystem::path& mirror, std::string_view url);

/// "[video-viewer] prepare FAIL path=... err=...", printed whether or not diagnostics are on.
void video_viewer_prepare_fail(std::string_view path_text, std::string_view error);

/// Command video_diag_probe_path {path}: prints the probe report while diagnostics are on; null.
/// Dispatch thread.
MediaResult<void> video_diag_probe_path(shell::App& app, const std::string& path);

// ---------------------------------------------------------------------------
// Video playback
//
// The viewer asks prepare_viewer_video_playback for a URL: the video is mirrored into
// $XDG_DATA_HOME/com.user.lumora/video_playback, the mirror is published under a random
// token, and "http://127.0.0.1:PORT/lumvp/play/TOKEN" serves it by byte ranges while the
// token lives. The preparation and the mirror command run on the blocking pool, since a mirror
// may be a byte copy of a large file; the revokes on the dispatch thread; the route on the
// blocking pool.
// ---------------------------------------------------------------------------

/// Serves "/lumvp/..." of the loopback server (the three bind lines first in debug mode).
/// Called once by the start-up, before the application runs.
void register_lumvp_scheme(shell::Builder& builder);

/// The top-level box layout of an MP4 file, as the viewer receives it.
struct Mp4LayoutReport {
  bool applicable = false;                    ///< the extension is mp4, m4v or mov
  std::uint64_t file_size = 0;
  std::optional<std::uint64_t> moov_offset;
  std::optional<std::uint32_t> moov_size;
  std::optional<std::uint64_t> mdat_offset;
  std::optional<bool> moov_before_mdat;
  bool moov_near_start = false;
  bool streaming_friendly = false;            ///< only for "faststart-like"
  std::string layout_hint;                    ///< faststart-like, moov-at-tail, moov-after-mdat, ...
  std::optional<std::string> warning;
  std::optional<std::string> ffprobe_line;
};
/// The eleven keys applicable ... ffprobeLine, in order, absent values as null.
void to_json(nlohmann::ordered_json& out, const Mp4LayoutReport& report);

/// Looks at the head (512 KiB) and tail (16 MiB) of the file and, when ffprobe was found earlier
/// in this process, adds its one-line view (killed after 10 s). Never fails. Any thread.
Mp4LayoutReport probe_mp4_layout(const std::filesystem::path& path);

/// The "[lumvp/mp4] ..." lines of an applicable report, in debug mode only.
void log_mp4_layout(const std::filesystem::path& path, const Mp4LayoutReport& report);

/// Whether the first read (at most 64 KiB) of the file starts like a JPEG, PNG, GIF, BMP or WebP.
bool has_still_image_signature(const std::filesystem::path& path);

/// The mirror of a video in the mirror folder: found again by its key ("cache-hit") or made as a
/// hard link, else a byte copy, written under a `.part` name and renamed. Each call also sweeps
/// the folder (see sweep_mirror_folder). Errors are the texts the page shows. Any thread but the
/// dispatch thread, which a copy would hold; calls may overlap.
MediaResult<std::filesystem::path> mirror_video_cached_path(shell::App& app, std::string_view path_text);

/// Publishes a mirror under a fresh token (keeping at most 16 entries); the playback URL. Never
/// overlaps another publish or a revoke. Any thread.
MediaResult<std::string> publish_playback(shell::App& app, const std::filesystem::path& mirror);

/// The reply of prepare_viewer_video_playback; absent fields are left out of the JSON.
struct VideoPlaybackInfo {
  std::string playback_url;
  std::optional<std::string> http_backend;          ///< never set
  std::optional<Mp4LayoutReport> mp4_layout;        ///< for applicable layouts only
  std::optional<std::string> playback_source;       ///< "mirror"
  std::optional<std::string> mirror_path;
  std::optional<std::string> faststart_cache_path;  ///< never set
};
/// playbackUrl, httpBackend, mp4Layout, playbackSource, mirrorPath, faststartCachePath, in order.
void to_json(nlohmann::ordered_json& out, const VideoPlaybackInfo& info);

/// Command prepare_viewer_video_playback {path}: mirror, publish, probe. Blocking pool. When every
/// session was revoked after it began (the viewer was left), nothing is published and the reply
/// has an empty playbackUrl and no other field.
MediaResult<VideoPlaybackInfo> prepare_viewer_video_playback(shell::App& app, const std::string& path);

/// Command revoke_lumvp_playback_token {token}: removes one token (an unknown one is no error).
MediaResult<void> revoke_lumvp_playback_token(const std::string& token);

/// Command revoke_lumvp_playback_sessions: removes every token; no preparation begun before it
/// publishes.
MediaResult<void> revoke_lumvp_playback_sessions();

/// Command mirror_video_for_webview_asset {path}: the mirror's path as text (on Linux a backslash
/// is a file-name character, so it stays as it is).
MediaResult<std::string> mirror_video_for_webview_asset(shell::App& app, const std::string& path);

// ---------------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------------

/// get_video_duration_secs, prepare_viewer_video_playback, mirror_video_for_webview_asset,
/// revoke_lumvp_playback_token, revoke_lumvp_playback_sessions, video_diag_probe_path.
void register_media_commands(CommandTable& table);

}  // namespace lumora
