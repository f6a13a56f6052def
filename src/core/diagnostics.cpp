// Diagnostics: environment switches, the page's log commands, the processor count and the memory log.
#include "core/diagnostics.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/command_table.hpp"

namespace lumora {

namespace {

/// Texts longer than this many characters are cut in the folder-open and HEIF lines.
constexpr std::size_t client_detail_max_chars = 480;

constexpr std::uint64_t bytes_per_mib = 1024 * 1024;

bool is_utf8_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

/// Resident set size from /proc/self/statm (second field, in pages).
std::optional<std::uint64_t> rss_from_statm() {
  std::ifstream in("/proc/self/statm");
  std::uint64_t size_pages = 0;
  std::uint64_t resident_pages = 0;
  if (!(in >> size_pages >> resident_pages)) return std::nullopt;
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (page_size <= 0) return std::nullopt;
  return resident_pages * static_cast<std::uint64_t>(page_size);
}

/// Resident set size from the "VmRSS:" line of /proc/self/status (in kB), for kernels without statm.
std::optional<std::uint64_t> rss_from_status() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("VmRSS:")) continue;
    std::istringstream fields(line.substr(6));
    std::uint64_t kib = 0;
    if (fields >> kib) return kib * 1024;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

bool env_switch_on(const char* name) {
  // A value that is not valid UTF-8 cannot be the single byte "1", so the byte test covers it.
  const char* value = std::getenv(name);
  return value != nullptr && value[0] == '1' && value[1] == '\0';
}

bool debug_enabled() {
  // A function-local static is initialised once, and concurrent first callers wait for it;
  // afterwards each call is a plain load, cheap enough for per-file loops.
  static const bool enabled = env_switch_on("LUMORA_DEBUG");
  return enabled;
}

bool video_diag_enabled() { return debug_enabled() || env_switch_on("LUMORA_VIDEO_DIAG"); }

bool pdf_thumb_log_enabled() { return debug_enabled() || env_switch_on("LUMORA_PDF_THUMB_LOG"); }

bool pdf_thumbs_disabled() {
  return env_switch_on("LUMORA_DISABLE_PDF_THUMBS") || env_switch_on("LUMORA_DISABLE_PDFIUM");
}

DebugFlags current_debug_flags() {
  const bool debug = debug_enabled();
  return DebugFlags{
      .debug = debug,
      .lumvp = debug,
      .linux_video = false,
      .window = debug,
      .thumb = debug,
      .video_diag = debug || env_switch_on("LUMORA_VIDEO_DIAG"),
  };
}

void to_json(nlohmann::ordered_json& out, const DebugFlags& flags) {
  out = nlohmann::ordered_json::object();
  out["debug"] = flags.debug;
  out["lumvp"] = flags.lumvp;
  out["linuxVideo"] = flags.linux_video;
  out["window"] = flags.window;
  out["thumb"] = flags.thumb;
  out["videoDiag"] = flags.video_diag;
}

void write_diag_line(std::string_view line) {
  // A line break or control character inside the line (a path, a text from the page) is spelled
  // out, so nothing written here can forge a line of its own.
  const bool plain = std::none_of(line.begin(), line.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
  std::string text = plain ? std::string(line) : escape_log_text(line);
  text.push_back('\n');
  // One write call per line keeps lines of different threads apart; the loop only
  // continues a write the kernel cut short (a full pipe) or a signal interrupted.
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // standard error is gone; a diagnostic has nowhere else to go
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

std::string escape_log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string_view cut_chars(std::string_view text, std::size_t n) {
  // Count character starts; the cut lands on the start of character n + 1, so a
  // multi-byte character is either kept whole or left out whole.
  std::size_t seen = 0;
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    if (pos > 0 && is_utf8_continuation(static_cast<unsigned char>(text[pos]))) continue;
    if (seen == n) return text.substr(0, pos);
    ++seen;
  }
  return text;
}

std::expected<DebugFlags, std::string> lumora_debug_flags() { return current_debug_flags(); }

std::expected<void, std::string> video_diag_client_log(const std::string& tag, const std::string& message) {
  if (video_diag_enabled()) write_diag_line(fmt::format("[{}] {}", tag, message));
  return {};
}

std::expected<void, std::string> log_folder_open_client(const std::string& phase, const std::string& detail) {
  write_diag_line(fmt::format("[linux-folder-open] ui {} {}", phase, cut_chars(detail, client_detail_max_chars)));
  return {};
}

std::expected<void, std::string> log_heif_ui_toast(const std::string& path, const std::string& reason,
                                                   const std::string& source) {
  write_diag_line(fmt::format("[heif] ui-toast source={} path={} reason={}", source, path,
                              cut_chars(reason, client_detail_max_chars)));
  return {};
}

std::expected<void, std::string> linux_video_client_log(const std::string& /*tag*/, const std::string& /*message*/) {
  // The page calls this on Linux only; the arguments are still read (and checked by the
  // table) so a malformed call answers an error like every other command.
  return {};
}

std::expected<std::uint64_t, std::string> get_cpu_info() {
  // The processors this process may run on: a program pinned to two cores (taskset, a cgroup's
  // cpuset, a container) that sized its workers by the machine's count would starve itself.
  unsigned count = 0;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) count = static_cast<unsigned>(CPU_COUNT(&allowed));
  if (count == 0) count = std::thread::hardware_concurrency();
  if (count == 0) {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (online > 0) count = static_cast<unsigned>(online);
  }
  // A machine that reports nothing still runs this code on one processor, and the
  // page divides work by this number.
  return static_cast<std::uint64_t>(count == 0 ? 1 : count);
}

std::string mem_log_line() {
  std::optional<std::uint64_t> rss = rss_from_statm();
  if (!rss) rss = rss_from_status();
  if (!rss) return "[lumora mem] physical rss unavailable on this platform";
  return fmt::format("[lumora mem] physical rss ~{} MiB", *rss / bytes_per_mib);
}

void mem_log_loop() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(120));
    write_diag_line(mem_log_line());
  }
}

void start_mem_log() {
  if (!env_switch_on("LUMORA_MEM_LOG")) return;
  try {
    std::thread worker([] {
      // Named from inside so the name is set before the first line, whatever the scheduling.
      ::pthread_setname_np(::pthread_self(), "lumora-memlog");
      mem_log_loop();
    });
    worker.detach();
  } catch (const std::system_error&) {
    // A memory log that cannot start is not worth failing start-up for.
  }
}

void register_diagnostics_commands(CommandTable& table) {
  table.sync("lumora_debug_flags", lumora_debug_flags);
  table.sync("video_diag_client_log", video_diag_client_log, Arg<std::string>{"tag"}, Arg<std::string>{"message"});
  table.sync("log_folder_open_client", log_folder_open_client, Arg<std::string>{"phase"},
             Arg<std::string>{"detail"});
  table.sync("log_heif_ui_toast", log_heif_ui_toast, Arg<std::string>{"path"}, Arg<std::string>{"reason"},
             Arg<std::string>{"source"});
  table.sync("linux_video_client_log", linux_video_client_log, Arg<std::string>{"tag"},
             Arg<std::string>{"message"});
  table.sync("get_cpu_info", get_cpu_info);
}

}  // namespace lumora
