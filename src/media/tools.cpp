// Finding ffmpeg and ffprobe: beside the program (or in the developer folder), then on PATH.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <glib.h>

#include "core/diagnostics.hpp"
#include "core/path_keys.hpp"
#include "media/media.hpp"

namespace lumora {

namespace fs = std::filesystem;

const std::string_view kMediaTargetTriple = "x86_64-unknown-linux-gnu";

namespace {

// The developer build folder can be named at build time; none by default.
#ifdef LUMORA_MEDIA_DEV_BUILD_DIR
constexpr std::string_view kDevBuildDir = LUMORA_MEDIA_DEV_BUILD_DIR;
#else
constexpr std::string_view kDevBuildDir = "";
#endif
// Where the sidecar lives inside the source tree, for the not-found hint.
constexpr std::string_view kSidecarSourceDir = "tools/media";

/// A cell written at most once and never cleared; readable from any thread.
template <class T>
class SetOnce {
 public:
  /// Stores `value` when the cell is still empty; a later store is dropped.
  void store(T value) {
    auto fresh = new T(std::move(value));
    T* expected = nullptr;
    if (!cell_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) delete fresh;
  }
  const T* get() const { return cell_.load(std::memory_order_acquire); }
  /// Tests only: the cells are otherwise never emptied. The old value is leaked on purpose,
  /// since another thread may still be reading it.
  void forget() { cell_.store(nullptr, std::memory_order_release); }

 private:
  std::atomic<T*> cell_{nullptr};
};

SetOnce<fs::path> g_ffmpeg_path;
SetOnce<std::string> g_ffmpeg_source;
SetOnce<fs::path> g_ffprobe_path;
SetOnce<std::string> g_ffprobe_source;

std::string sidecar_base(std::string_view tool) { return fmt::format("{}-{}", tool, kMediaTargetTriple); }

/// Paths compared component by component: "a//b/" and "a/b" are one path.
bool same_path(const fs::path& a, const fs::path& b) {
  auto ia = a.begin(), ib = b.begin();
  auto skip_empty = [](fs::path::iterator& it, const fs::path& whole) {
    while (it != whole.end() && it->empty()) ++it;
  };
  for (;;) {
    skip_empty(ia, a);
    skip_empty(ib, b);
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    if (ia->native() != ib->native()) return false;
    ++ia;
    ++ib;
  }
}

std::optional<MediaToolLocation> search_path_env(std::string_view tool, std::string_view path_env) {
  // PATH is a ":"-separated list. A shell reads an empty or relative entry against the current
  // folder; here only absolute folders count, so no stray program of the working folder runs.
  std::size_t start = 0;
  while (start <= path_env.size()) {
    auto end = path_env.find(':', start);
    if (end == std::string_view::npos) end = path_env.size();
    std::string_view entry = path_env.substr(start, end - start);
    start = end + 1;
    if (!entry.starts_with('/')) continue;
    fs::path candidate = fs::path(std::string(entry)) / std::string(tool);
    if (media_tool_usable(candidate)) return MediaToolLocation{candidate, "PATH"};
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> media_tool_file_names(std::string_view tool) {
  // Windows builds also try each name with ".exe"; a Linux program carries no suffix,
  // so each name appears once.
  std::vector<std::string> names{sidecar_base(tool), std::string(tool)};
  return names;
}

MediaToolFolders current_media_tool_folders() {
  MediaToolFolders folders;
  if (!kDevBuildDir.empty()) folders.dev_bin = fs::path(std::string(kDevBuildDir)) / "bin";
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) folders.exe_dir = exe.parent_path();
  return folders;
}

std::vector<fs::path> media_tool_candidates(std::string_view tool, const MediaToolFolders& folders) {
  std::vector<fs::path> out;
  auto names = media_tool_file_names(tool);
  // The resource folder is the program's own folder, so its "bin" comes after it.
  const fs::path resource_bin = folders.exe_dir.empty() ? fs::path() : folders.exe_dir / "bin";
  for (const fs::path* folder : {&folders.dev_bin, &folders.exe_dir, &resource_bin}) {
    if (folder->empty()) continue;
    for (const auto& name : names) {
      fs::path candidate = *folder / name;
      bool seen = false;
      for (const auto& earlier : out) seen = seen || same_path(earlier, candidate);
      if (!seen) out.push_back(std::move(candidate));
    }
  }
  return out;
}

bool media_tool_usable(const fs::path& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  auto size = fs::file_size(path, ec);
  if (ec || size == 0) return false;
  // On Linux a file is a program only with its execute permission.
  return ::access(path.c_str(), X_OK) == 0;
}

std::string media_tool_not_found_text(std::string_view tool) {
  std::string sidecar = sidecar_base(tool);
  std::string dev = kDevBuildDir.empty() ? std::string("the build folder") : std::string(kDevBuildDir);
  return fmt::format("{} not found (expected sidecar {}, {}/bin/{} (under {}/bin), PATH {}, or run scripts/setup)",
                     tool, sidecar, kSidecarSourceDir, sidecar, dev, tool);
}

MediaResult<MediaToolLocation> find_media_tool_in(std::string_view tool, const MediaToolFolders& folders,
                                                  std::optional<std::string_view> path_env) {
  for (auto& candidate : media_tool_candidates(tool, folders))
    if (media_tool_usable(candidate)) return MediaToolLocation{std::move(candidate), "bundled-sidecar"};
  if (path_env)
    if (auto found = search_path_env(tool, *path_env)) return *found;
  return std::unexpected(media_tool_not_found_text(tool));
}

MediaResult<MediaToolLocation> find_media_tool(shell::App&, std::string_view tool) {
  const char* path_env = std::getenv("PATH");
  return find_media_tool_in(tool, current_media_tool_folders(),
                            path_env ? std::optional<std::string_view>(path_env) : std::nullopt);
}

namespace {

MediaResult<fs::path> resolve_ffmpeg_impl() {
  if (auto cached = g_ffmpeg_path.get()) return *cached;
  const char* path_env = std::getenv("PATH");
  auto found = find_media_tool_in("ffmpeg", current_media_tool_folders(),
                                  path_env ? std::optional<std::string_view>(path_env) : std::nullopt);
  if (!found) return std::unexpected(found.error());
  g_ffmpeg_path.store(found->path);
  g_ffmpeg_source.store(found->source);
  return found->path;
}

MediaResult<fs::path> resolve_ffprobe_impl() {
  if (auto cached = g_ffprobe_path.get()) return *cached;
  if (auto ffmpeg = resolve_ffmpeg_impl(); ffmpeg && ffmpeg->has_parent_path()) {
    for (const auto& name : media_tool_file_names("ffprobe")) {
      fs::path sibling = ffmpeg->parent_path() / name;
      if (!media_tool_usable(sibling)) continue;
      g_ffprobe_path.store(sibling);
      g_ffprobe_source.store("ffmpeg-sibling");
      return sibling;
    }
  }
  const char* path_env = std::getenv("PATH");
  auto found = find_media_tool_in("ffprobe", current_media_tool_folders(),
                                  path_env ? std::optional<std::string_view>(path_env) : std::nullopt);
  if (!found) return std::unexpected(found.error());
  g_ffprobe_path.store(found->path);
  g_ffprobe_source.store(found->source);
  return found->path;
}

}  // namespace

MediaResult<fs::path> resolve_ffmpeg(shell::App&) { return resolve_ffmpeg_impl(); }
MediaResult<fs::path> resolve_ffprobe(shell::App&) { return resolve_ffprobe_impl(); }

std::string ffmpeg_source_label() {
  if (auto label = g_ffmpeg_source.get()) return *label;
  return "unknown";
}

std::optional<fs::path> cached_ffprobe_path() {
  if (auto cached = g_ffprobe_path.get()) return *cached;
  return std::nullopt;
}

MediaResult<fs::path> find_sidecar_program(std::string_view name) {
  for (const auto& candidate : media_tool_candidates(name, current_media_tool_folders()))
    if (media_tool_usable(candidate)) return candidate;
  return std::unexpected(fmt::format("sidecar {} not found beside the program", name));
}

void reset_media_tool_cells_for_tests() {
  g_ffmpeg_path.forget();
  g_ffmpeg_source.forget();
  g_ffprobe_path.forget();
  g_ffprobe_source.forget();
}

void probe_media_tools_at_startup() {
  if (debug_enabled() || video_diag_enabled()) {
    std::string tried;
    for (const auto& candidate : media_tool_candidates("ffmpeg", current_media_tool_folders())) {
      std::error_code ec;
      bool exists = fs::is_regular_file(candidate, ec) && !ec;
      if (!tried.empty()) tried += ", ";
      tried += fmt::format("{} (exists={})", path_lossy_text(candidate), exists);
    }
    write_diag_line(fmt::format("[ffmpeg-tools] probe triple={} expected={} tried=[{}]", kMediaTargetTriple,
                                sidecar_base("ffmpeg"), tried));
  }
  (void)resolve_ffmpeg_impl();
  (void)resolve_ffprobe_impl();
}

void probe_media_tools_at_startup(shell::App&) { probe_media_tools_at_startup(); }

MediaResult<MediaCommand> ffmpeg_shell_command(shell::App&) {
  auto folders = current_media_tool_folders();
  for (const auto& candidate : media_tool_candidates("ffmpeg", folders)) {
    if (!media_tool_usable(candidate)) continue;
    // The shell's sidecar command names "ffmpeg" beside the running program; when that one
    // is not there, the ordinary resolution below decides.
    if (!folders.exe_dir.empty()) {
      fs::path sidecar = folders.exe_dir / "ffmpeg";
      if (media_tool_usable(sidecar)) return MediaCommand{sidecar, {}};
    }
    break;
  }
  auto path = resolve_ffmpeg_impl();
  if (!path) return std::unexpected(path.error());
  return MediaCommand{*path, {}};
}

namespace {

/// Characters the quoted form writes as "\u{..}": controls, format and private-use characters,
/// unassigned code points, separators other than the space, and combining marks (which would
/// otherwise join the quote or the character before them).
bool needs_escape(char32_t cp) {
  if (cp == ' ') return false;
  switch (g_unichar_type(static_cast<gunichar>(cp))) {
    case G_UNICODE_CONTROL:
    case G_UNICODE_FORMAT:
    case G_UNICODE_UNASSIGNED:
    case G_UNICODE_PRIVATE_USE:
    case G_UNICODE_SURROGATE:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
    case G_UNICODE_SPACE_SEPARATOR:
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string quoted_form(std::string_view text) {
  std::string out = "\"";
  // Walk by code point so non-printable characters beyond ASCII are escaped whole.
  std::string valid = lossy_utf8(text);
  std::size_t i = 0;
  while (i < valid.size()) {
    unsigned char c = static_cast<unsigned char>(valid[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    char32_t cp = 0;
    if (len == 1) cp = c;
    else if (len == 2) cp = ((c & 0x1F) << 6) | (valid[i + 1] & 0x3F);
    else if (len == 3) cp = ((c & 0x0F) << 12) | ((valid[i + 1] & 0x3F) << 6) | (valid[i + 2] & 0x3F);
    else cp = ((c & 0x07) << 18) | ((valid[i + 1] & 0x3F) << 12) | ((valid[i + 2] & 0x3F) << 6) | (valid[i + 3] & 0x3F);
    switch (cp) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default: {
        if (needs_escape(cp)) out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        else out.append(valid, i, len);
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string format_command_line(const fs::path& program, const std::vector<std::string>& args) {
  std::string joined;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) joined += ' ';
    joined += args[i].find(' ') != std::string::npos ? quoted_form(args[i]) : args[i];
  }
  return path_lossy_text(program) + " " + joined;
}

}  // namespace lumora
