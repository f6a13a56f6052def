// The Linux desktop commands: the compatibility status, the clipboard and the default video player.
#include "main/linux_desktop.hpp"
#include "metadata/metadata.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include "core/command_table.hpp"
#include "main/linux_desktop_internal.hpp"
#include "shell/shell.hpp"

namespace lumora {
namespace {

using Ordered = nlohmann::ordered_json;

// GTK gives a clipboard manager up to 10 s to take the text over; wait a little longer than that.
constexpr std::chrono::seconds kClipboardLimit{15};

// Builds the status that tells the panel what this desktop can play and show, and serves the
// clipboard and video player commands beside it. Probes first fill the raw records;
// judge_compat_status then derives the libheif hint, install commands, issues and `ok` from them.
// The finished status is cached under a mutex, and to_json writes it with null for absent
// optionals. The clipboard command hands its work to the main thread and waits on a promise, while
// the video command checks the path before passing it on.
template <class T>
Ordered or_null(const std::optional<T>& value) {
  // The test asks whether a value is held, not what it is: an optional holding false gives false,
  // and only an empty one gives null.
  return value ? Ordered(*value) : Ordered(nullptr);
}

Ordered ffmpeg_json(const FfmpegStatus& f) {
  Ordered out = Ordered::object();
  out["path"] = or_null(f.path);
  out["source"] = or_null(f.source);
  out["versionLine"] = or_null(f.version_line);
  out["hevcHeifDecoderListed"] = or_null(f.hevc_heif_decoder_listed);
  out["heicConvertTest"] = f.heic_convert_test;
  out["heicConvertFailureKind"] = or_null(f.heic_convert_failure_kind);
  out["heicConvertDetail"] = or_null(f.heic_convert_detail);
  out["heicConvertCommand"] = or_null(f.heic_convert_command);
  out["heicProbeSample"] = or_null(f.heic_probe_sample);
  out["heicProbeSampleFormat"] = or_null(f.heic_probe_sample_format);
  out["decodersSummary"] = or_null(f.decoders_summary);
  return out;
}

Ordered gst_json(const GstStatus& g) {
  Ordered out = Ordered::object();
  out["gstInspectAvailable"] = g.gst_inspect_available;
  out["registry"] = or_null(g.registry);
  out["pluginPath"] = g.plugin_path;
  out["pluginSystemPath"] = g.plugin_system_path;
  out["discoveredDirs"] = g.discovered_dirs;
  out["autoaudiosink"] = or_null(g.autoaudiosink);
  out["pluginLibav"] = or_null(g.plugin_libav);
  out["pluginGood"] = or_null(g.plugin_good);
  out["pluginBad"] = or_null(g.plugin_bad);
  out["pluginUgly"] = or_null(g.plugin_ugly);
  out["pluginBase"] = or_null(g.plugin_base);
  Ordered checked = Ordered::object();
  for (const auto& check : g.checked) checked[check.element] = check.present;
  out["checkedElements"] = std::move(checked);
  return out;
}

Ordered webkit_json(const WebkitStatus& w) {
  Ordered out = Ordered::object();
  out["webkit2gtkVersion"] = w.webkit2gtk_version;
  out["videoPolicy"] = w.video_policy;
  out["compositingEnabled"] = or_null(w.compositing_enabled);
  out["dmabufEnabled"] = or_null(w.dmabuf_enabled);
  out["gdkBackend"] = w.gdk_backend;
  out["hardwareAccelerationPolicy"] = or_null(w.hardware_acceleration_policy);
  out["mediaEnabled"] = or_null(w.media_enabled);
  out["mediaSourceEnabled"] = or_null(w.media_source_enabled);
  out["mediaPlaybackRequiresUserGesture"] = or_null(w.media_playback_requires_user_gesture);
  return out;
}

// The first file that opens wins, even if it is empty. With neither, the empty text parses to an
// empty OsRelease, which ends as label "Linux" and family "other".
std::string read_os_release_text() {
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(file);
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  return {};
}

// `show` needs four conditions; decoder_listed and failure_kind are only reported beside it. An
// unset sample format becomes "" and so fails the "heif" prefix test.
HeicFallbackHint heic_fallback(const LinuxCompatStatus& status) {
  HeicFallbackHint hint;
  hint.debian_like = status.distro_family == "debianUbuntu" || status.distro_family == "linuxMint";
  hint.test_failed = status.ffmpeg.heic_convert_test == "failed";
  hint.decoder_listed = status.ffmpeg.hevc_heif_decoder_listed.value_or(false);
  hint.sample_heif = status.ffmpeg.heic_probe_sample_format.value_or("").starts_with("heif");
  hint.failure_kind = status.ffmpeg.heic_convert_failure_kind;
  // The libheif package is offered only where it would help: ffmpeg cannot read a real HEIC and
  // libheif did not read it either.
  hint.show = hint.debian_like && hint.test_failed && hint.sample_heif && status.libheif.heic_read_test != "success";
  // Depends on the family alone, so a Debian-like system carries the command even while `show` is
  // false.
  if (hint.debian_like) hint.command = std::string(kLibheifInstallCommand);
  return hint;
}

// An empty optional compares unequal to true, which is how an unknown plug-in set ends up missing.
// With plugin_good true and autoaudiosink unset, gst_good is still marked missing.
MissingParts missing_parts(const LinuxCompatStatus& status) {
  const auto& g = status.gstreamer;
  MissingParts missing;
  missing.ffmpeg = !status.ffmpeg.path.has_value();
  missing.gst_base = g.plugin_base != true;
  missing.gst_good = g.plugin_good != true || g.autoaudiosink != true;
  missing.gst_bad = g.plugin_bad != true;
  missing.gst_libav = g.plugin_libav != true;
  return missing;
}

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

// nlohmann finds this overload by argument-dependent lookup, so it must stay in the namespace of
// LinuxCompatStatus. ordered_json keeps insertion order, so the order of the assignments is the
// order of the keys.
void to_json(nlohmann::ordered_json& out, const LinuxCompatStatus& s) {
  out = Ordered::object();
  out["ok"] = s.ok;
  out["probedAtMs"] = s.probed_at_ms;
  out["distroLabel"] = s.distro_label;
  out["appimage"] = s.appimage;
  out["distroFamily"] = s.distro_family;
  out["issues"] = s.issues;
  out["ffmpeg"] = ffmpeg_json(s.ffmpeg);
  Ordered libheif = Ordered::object();
  libheif["heicReadTest"] = s.libheif.heic_read_test;
  libheif["toolPath"] = or_null(s.libheif.tool_path);
  libheif["toolAvailable"] = s.libheif.tool_available;
  libheif["heicReadDetail"] = or_null(s.libheif.heic_read_detail);
  out["libheif"] = std::move(libheif);
  const auto& h = s.heic_fallback_hint;
  Ordered gates = Ordered::object();
  gates["debianLike"] = h.debian_like;
  gates["testFailed"] = h.test_failed;
  gates["decoderListed"] = h.decoder_listed;
  gates["sampleHeif"] = h.sample_heif;
  gates["failureKind"] = or_null(h.failure_kind);
  Ordered hint = Ordered::object();
  hint["show"] = h.show;
  hint["command"] = or_null(h.command);
  hint["gates"] = std::move(gates);
  out["heicFallbackHint"] = std::move(hint);
  out["gstreamer"] = gst_json(s.gstreamer);
  out["webkit"] = webkit_json(s.webkit);
  Ordered hints = Ordered::array();
  for (const auto& item : s.install_hints) {
    Ordered one = Ordered::object();
    one["family"] = item.family;
    one["label"] = item.label;
    one["command"] = item.command;
    hints.push_back(std::move(one));
  }
  out["installHints"] = std::move(hints);
}

// Example: with ffmpeg found, its decoder listed, the convert test "skipped" and libheif's test
// "failed", the HEIC part yields ffmpeg_heic_convert_unverified and then
// ffmpeg_heic_optional_libheif.
std::vector<std::string> compat_issues(const LinuxCompatStatus& s) {
  std::vector<std::string> issues;
  const auto& f = s.ffmpeg;
  if (!f.path) issues.emplace_back("ffmpeg_missing");
  // HEIC goes to ffmpeg first and to libheif where ffmpeg cannot read it, so a libheif that reads
  // the sample shows every HEIC, whatever ffmpeg made of it. Without it, ffmpeg's results say why
  // HEIC cannot be shown, and libheif's absence is an issue of its own: the EXIF of every HEIC is
  // read through it, even where ffmpeg shows the picture.
  if (s.libheif.heic_read_test != "success") {
    if (f.path) {
      // Only a definite false counts here; an unset value raises nothing.
      if (f.hevc_heif_decoder_listed == false) issues.emplace_back("ffmpeg_heic_decode");
      if (f.heic_convert_test == "failed") {
        issues.emplace_back(f.heic_convert_failure_kind == "sampleInvalid" ? "ffmpeg_heic_convert_sample_invalid"
                                                                           : "ffmpeg_heic_convert_failed");
      } else if (f.heic_convert_test != "success") {
        issues.emplace_back("ffmpeg_heic_convert_unverified");
      }
    }
    issues.emplace_back("ffmpeg_heic_optional_libheif");
  }
  const auto& g = s.gstreamer;
  // Without a readable registry the plug-in fields prove nothing, so one code stands for them all.
  if (!g.gst_inspect_available) {
    issues.emplace_back("gst_inspect_missing");
  } else {
    if (g.discovered_dirs.empty()) issues.emplace_back("gst_plugin_dirs_empty");
    if (g.autoaudiosink != true) issues.emplace_back("gst_autoaudiosink");
    if (g.plugin_libav != true) issues.emplace_back("gst_libav");
    if (g.plugin_good != true) issues.emplace_back("gst_plugins_good");
    if (g.plugin_bad != true) issues.emplace_back("gst_plugins_bad");
    // The ugly set is listed but never an issue (see MissingParts).
    if (g.plugin_base != true) issues.emplace_back("gst_plugins_base");
  }
  if (s.webkit.video_policy == "safe-page") issues.emplace_back("webkit_safe_page_black_video_risk");
  return issues;
}

// Call it once the probes have run and distro_family is set, since the libheif hint reads the
// family. `ok` must come last because it is read off the issues. HEIC trouble adds issues but no
// package to install_hints, so a status can be not ok with an empty hint list.
void judge_compat_status(LinuxCompatStatus& status) {
  status.heic_fallback_hint = heic_fallback(status);
  status.install_hints = install_hints(missing_parts(status));
  status.issues = compat_issues(status);
  status.ok = status.issues.empty();
}

LinuxCompatStatus probe_linux_compat(shell::App& app) {
  LinuxCompatStatus status;
  const OsRelease release = parse_os_release(read_os_release_text());
  status.distro_label = distro_label(release);
  status.distro_family = distro_family(release);
  // An APPIMAGE variable that is set but empty counts as not running from an AppImage.
  const char* appimage = std::getenv("APPIMAGE");
  status.appimage = appimage != nullptr && *appimage != '\0';

  linux_desktop::probe_media(app, status.ffmpeg, status.libheif);
  linux_desktop::probe_gstreamer(status.gstreamer);
  linux_desktop::probe_webkit(app, status.webkit);

  judge_compat_status(status);
  // Stamped after the probes, so the time is when the results were complete, not when the probing
  // began.
  status.probed_at_ms = now_ms();
  return status;
}

std::expected<LinuxCompatStatus, std::string> get_linux_compat_status(shell::App& app, std::optional<bool> refresh) {
  // One probe at a time; a caller that waited for a running probe gets a fresh answer of its own.
  static std::mutex probe_mutex;
  static std::optional<LinuxCompatStatus> last;
  // Held through the whole probe, so a second caller blocks here until the first is finished. It
  // also covers the copy made by the return statement, so a refresh cannot change `last` halfway
  // through it.
  std::lock_guard lock(probe_mutex);
  if (!last || refresh.value_or(false)) last = probe_linux_compat(app);
  return *last;
}

std::expected<void, std::string> copy_text_to_clipboard(shell::App& app, const std::string& text) {
  if (!app.window_mode())
    return std::unexpected(
        std::string("copy_text_to_clipboard needs the Lumora window: in browser mode there is no desktop clipboard"));
  // The window's function passes the length to GTK as a gint, and a larger size would not survive
  // that cast.
  if (text.size() > static_cast<std::size_t>(INT_MAX))
    return std::unexpected(std::string("copy_text_to_clipboard: the text is too long for the clipboard"));
  // Shared with the closure because this function can give up waiting and return before the main
  // thread gets to it; a promise on this stack would then be gone. The text is captured by value
  // for the same reason.
  auto done = std::make_shared<std::promise<bool>>();
  auto stored = done->get_future();
  // Looked up before any work is handed over, so a failed lookup is reported at once and not after
  // the 15 s wait. decltype ties the pointer's type to the declaration in the internal header.
  auto put = shell::window_function<decltype(lumora_desktop_clipboard_text)>("lumora_desktop_clipboard_text");
  if (!put) return std::unexpected(fmt::format("copy_text_to_clipboard: {}", put.error()));
  app.run_on_main([done, text, put = *put] { done->set_value(put(text)); });
  if (stored.wait_for(kClipboardLimit) != std::future_status::ready)
    return std::unexpected(std::string("copy_text_to_clipboard: the window did not take the text in time"));
  if (!stored.get()) return std::unexpected(std::string("copy_text_to_clipboard: this desktop has no clipboard"));
  return {};
}

std::expected<void, std::string> open_video_external(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // status() follows symbolic links, so a link to a regular file passes and a dangling one does
  // not. With the error_code overload a failure such as a forbidden folder does not throw; it ends
  // in the same "file not found" reply.
  const fs::file_status st = path.empty() ? fs::file_status{} : fs::status(fs::path(path), ec);
  if (path.empty() || ec || !fs::exists(st))
    return std::unexpected(fmt::format("open_video_external: file not found: {}", path));
  if (!fs::is_regular_file(st)) return std::unexpected(fmt::format("open_video_external: not a regular file: {}", path));

  // The file goes to the type's default application as one argument of its own; no shell reads it.
  if (auto opened = open_with_type_default(path); !opened)
    return std::unexpected(fmt::format("open_video_external: {}", opened.error()));
  return {};
}

void register_linux_desktop_commands(CommandTable& table) {
  // The descriptors after each function follow its parameter order. The status command is the
  // blocking one, since its probes wait for child processes and the GTK thread.
  table.blocking("get_linux_compat_status", get_linux_compat_status, AppParam{}, Opt<bool>{"refresh"});
  table.sync("copy_text_to_clipboard", copy_text_to_clipboard, AppParam{}, Arg<std::string>{"text"});
  table.sync("open_video_external", open_video_external, Arg<std::string>{"path"});
}

}  // namespace lumora
