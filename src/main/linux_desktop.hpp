// What this Linux desktop offers the program: the compatibility status, the clipboard, the default video player.
//
// get_linux_compat_status examines, on the blocking pool and with a time limit on every
// child process, what video playback and HEIC display need here: the ffmpeg executable
// (found as the media tools find it) and whether it decodes a HEIC made at run time,
// libheif through libvips, the GStreamer plug-ins the web view plays video with, the
// WebKitGTK version and the web view's settings, and the install commands of the
// Debian, Ubuntu, Mint, Fedora and Arch families.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace lumora {

class CommandTable;
namespace shell {
class App;
}

/// The fields of an os-release file that pick the distribution family and its label.
struct OsRelease {
  std::string id;                    ///< ID, lower-cased
  std::vector<std::string> id_like;  ///< ID_LIKE split at blanks, lower-cased, in order
  std::string name;                  ///< NAME
  std::string version_id;            ///< VERSION_ID
  std::string pretty_name;           ///< PRETTY_NAME
};

/// Reads os-release text: KEY=VALUE lines, values bare, in double quotes (with \" \\ \$ \` escapes)
/// or in single quotes; comments and malformed lines are skipped. Any thread.
OsRelease parse_os_release(std::string_view text);

/// "linuxMint", "arch", "fedora", "debianUbuntu" or "other": ID first, then each ID_LIKE word. Any thread.
std::string distro_family(const OsRelease& release);

/// PRETTY_NAME, else NAME with VERSION_ID, else ID, else "Linux". Any thread.
std::string distro_label(const OsRelease& release);

/// What the install commands must bring; a part whose state is unknown counts as missing. The
/// "ugly" plug-in set is none of them: what it decodes in the program's video types (MPEG-2 video,
/// AC-3 and AMR sound) the libav set decodes too, and the rest of it (ASF, RealMedia, DVD, x264's
/// encoder) plays no part here.
struct MissingParts {
  bool ffmpeg = false;
  bool gst_base = false;
  bool gst_good = false;  ///< also what brings autoaudiosink
  bool gst_bad = false;
  bool gst_libav = false;
  bool any() const { return ffmpeg || gst_base || gst_good || gst_bad || gst_libav; }
};

/// One install command of a distribution family ("debian", "mint", "fedora", "arch").
struct InstallHint {
  std::string family;
  std::string label;
  std::string command;
};

/// The install command of every family for the missing parts, in the order debian, mint,
/// fedora, arch; none when nothing is missing. Any thread.
std::vector<InstallHint> install_hints(const MissingParts& missing);

/// The package command that brings libheif's HEIC decoding to a Debian-like system.
inline constexpr std::string_view kLibheifInstallCommand = "sudo apt install libheif1 libde265-0";

/// ffmpeg as the panel lists it.
struct FfmpegStatus {
  std::optional<std::string> path;
  std::optional<std::string> source;        ///< "bundled-sidecar" or "PATH"
  std::optional<std::string> version_line;  ///< the first line of `ffmpeg -version`
  std::optional<bool> hevc_heif_decoder_listed;
  std::string heic_convert_test = "notRun";  ///< "success", "failed", "skipped" or "notRun"
  std::optional<std::string> heic_convert_failure_kind;  ///< sampleInvalid, codecUnavailable, decodeFailed, emptyOutput, sampleMissing
  std::optional<std::string> heic_convert_detail;
  std::optional<std::string> heic_convert_command;
  std::optional<std::string> heic_probe_sample;
  std::optional<std::string> heic_probe_sample_format;
  std::optional<std::string> decoders_summary;
};

/// libheif's read of the same sample, in this process through libvips' heifload: the route that
/// shows HEIC wherever ffmpeg cannot read the container (Debian's cannot), and the reader of
/// every HEIC's EXIF.
struct LibheifStatus {
  std::string heic_read_test = "notRun";  ///< "success", "failed", "skipped" or "notRun"
  std::optional<std::string> tool_path;   ///< what read the sample, or why libheif cannot be opened
  bool tool_available = false;            ///< libheif could be opened
  std::optional<std::string> heic_read_detail;
};

/// Whether the panel offers the libheif install command, and why.
struct HeicFallbackHint {
  bool show = false;
  std::optional<std::string> command;
  bool debian_like = false;
  bool test_failed = false;
  bool decoder_listed = false;
  bool sample_heif = false;
  std::optional<std::string> failure_kind;
};

/// One GStreamer element the probe looks up in the registry.
struct GstElementCheck {
  std::string element;
  bool present = false;
};

/// The GStreamer plug-ins the web view plays video with, from GStreamer's own registry.
struct GstStatus {
  bool gst_inspect_available = false;  ///< the registry could be read
  std::optional<std::string> registry;  ///< how it was read ("libgstreamer-1.0.so.0 1.22.0"), or why not
  std::string plugin_path = "(unset)";         ///< GST_PLUGIN_PATH
  std::string plugin_system_path = "(unset)";  ///< GST_PLUGIN_SYSTEM_PATH
  std::vector<std::string> discovered_dirs;    ///< the folders the registry's plug-ins come from
  std::optional<bool> autoaudiosink, plugin_libav, plugin_good, plugin_bad, plugin_ugly, plugin_base;
  std::vector<GstElementCheck> checked;  ///< every element looked up, in order
};

/// The web engine and the settings of the window's web view.
struct WebkitStatus {
  std::string webkit2gtk_version;
  std::string video_policy;  ///< "video-accel", "software-gl", "safe-page", or "browser-mode" without a web view
  std::optional<bool> compositing_enabled;
  std::optional<bool> dmabuf_enabled;
  std::string gdk_backend = "(unset)";
  std::optional<std::string> hardware_acceleration_policy;  ///< "always", "never" or "on-demand"
  std::optional<bool> media_enabled;
  std::optional<bool> media_source_enabled;
  std::optional<bool> media_playback_requires_user_gesture;
};

/// The reply of get_linux_compat_status, in the panel's field names.
struct LinuxCompatStatus {
  bool ok = false;
  std::uint64_t probed_at_ms = 0;
  std::string distro_label;
  bool appimage = false;
  std::string distro_family;
  std::vector<std::string> issues;
  FfmpegStatus ffmpeg;
  LibheifStatus libheif;
  HeicFallbackHint heic_fallback_hint;
  GstStatus gstreamer;
  WebkitStatus webkit;
  std::vector<InstallHint> install_hints;
};

/// Serialises under the panel's keys (ok, probedAtMs, distroLabel, …, installHints); absent values as null.
void to_json(nlohmann::ordered_json& out, const LinuxCompatStatus& status);

/// The issue codes of a status whose probes have run, in the panel's order; fills nothing else. Any
/// thread. Each names something the program uses and lacks here: ffmpeg (video thumbnails and
/// frames), a way to show HEIC (ffmpeg or libheif; with libheif working, ffmpeg's HEIC results
/// are no issue), libheif itself (HEIC's EXIF), the GStreamer sets the web view plays the
/// program's video types with, and a web view that shows video.
std::vector<std::string> compat_issues(const LinuxCompatStatus& status);

/// Fills what follows from the probes' results: the libheif hint, the install commands, the
/// issues and `ok` (true exactly when there is no issue). Any thread.
void judge_compat_status(LinuxCompatStatus& status);

/// Runs every probe now. Blocking-pool thread (never the GTK thread: it waits for it).
LinuxCompatStatus probe_linux_compat(shell::App& app);

/// Command get_linux_compat_status: the last probe's status, or a new probe when `refresh` is true
/// or nothing was probed yet. Blocking-pool thread.
std::expected<LinuxCompatStatus, std::string> get_linux_compat_status(shell::App& app, std::optional<bool> refresh);

/// Command copy_text_to_clipboard: puts the text on the desktop clipboard from the GTK thread and
/// keeps it there after the program ends. Without the window (browser mode) it fails with
/// "copy_text_to_clipboard needs the Lumora window: in browser mode there is no desktop clipboard". Dispatch thread.
std::expected<void, std::string> copy_text_to_clipboard(shell::App& app, const std::string& text);

/// Command open_video_external: opens an existing regular file with the default application of
/// its type through GIO (no shell involved). Dispatch thread.
std::expected<void, std::string> open_video_external(const std::string& path);

/// get_linux_compat_status, copy_text_to_clipboard and open_video_external.
void register_linux_desktop_commands(CommandTable& table);

}  // namespace lumora
