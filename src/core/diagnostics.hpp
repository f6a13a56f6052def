// Diagnostics: the environment switches, the page's log commands and the memory-log thread.
//
// Diagnostics are off unless a variable is exactly "1". Every diagnostic line goes
// to standard error as one write, so lines printed by different threads never mix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace lumora {

class CommandTable;

/// True only when the variable is set and its value is exactly "1". Any thread; reads the environment now.
bool env_switch_on(const char* name);

/// LUMORA_DEBUG, read once at the first call on any thread; later changes of the variable have no effect.
bool debug_enabled();

/// Debug on, or LUMORA_VIDEO_DIAG exactly "1" (read at every call). Any thread.
bool video_diag_enabled();

/// Debug on, or LUMORA_PDF_THUMB_LOG exactly "1" (read at every call). Any thread.
bool pdf_thumb_log_enabled();

/// LUMORA_DISABLE_PDF_THUMBS or LUMORA_DISABLE_PDFIUM exactly "1"; independent of debug. Any thread.
bool pdf_thumbs_disabled();

/// Which diagnostic groups are on, as the page reads them.
struct DebugFlags {
  bool debug = false;
  bool lumvp = false;
  bool linux_video = false;  ///< always false: the Linux video code has no switch of its own
  bool window = false;
  bool thumb = false;
  bool video_diag = false;
};

/// The flags as they stand now.
DebugFlags current_debug_flags();

/// Serialises in field order under the keys debug, lumvp, linuxVideo, window, thumb, videoDiag.
void to_json(nlohmann::ordered_json& out, const DebugFlags& flags);

/// Writes the text followed by a line end to standard error in one write call, control characters
/// inside it spelled out as `escape_log_text` does. Any thread.
void write_diag_line(std::string_view line);

/// The text with every control character (C0 and DEL) spelled out ("\\n", "\\r", "\\x1b"), so a
/// text from the page can never start a log line of its own. Other bytes unchanged.
std::string escape_log_text(std::string_view text);

/// The first `n` Unicode characters of a UTF-8 text; never splits a character.
std::string_view cut_chars(std::string_view text, std::size_t n);

/// Command lumora_debug_flags: the current flags (the table answers them through `to_json`). Dispatch thread.
std::expected<DebugFlags, std::string> lumora_debug_flags();

/// Command video_diag_client_log: prints "[tag] message" when video diagnostics are on. Dispatch thread.
std::expected<void, std::string> video_diag_client_log(const std::string& tag, const std::string& message);

/// Command log_folder_open_client: always prints "[linux-folder-open] ui phase detail", detail cut to 480 characters.
std::expected<void, std::string> log_folder_open_client(const std::string& phase, const std::string& detail);

/// Command log_heif_ui_toast: always prints "[heif] ui-toast source= path= reason=", reason cut to 480 characters.
std::expected<void, std::string> log_heif_ui_toast(const std::string& path, const std::string& reason,
                                                   const std::string& source);

/// Command linux_video_client_log: takes its arguments and prints nothing. Dispatch thread.
std::expected<void, std::string> linux_video_client_log(const std::string& tag, const std::string& message);

/// Command get_cpu_info: the number of logical processors this process may run on (its affinity
/// mask; the machine's count when that cannot be read), at least 1. Any thread.
std::expected<std::uint64_t, std::string> get_cpu_info();

/// One memory-log line without its line end: "[lumora mem] physical rss ~{} MiB", or the unavailable line.
std::string mem_log_line();

/// The memory-log thread's body: every 120 s prints `mem_log_line`, for ever.
[[noreturn]] void mem_log_loop();

/// Starts the detached "lumora-memlog" thread when LUMORA_MEM_LOG is exactly "1". Called once by the setup hook.
void start_mem_log();

/// Declares lumora_debug_flags, the four client-log commands and get_cpu_info.
void register_diagnostics_commands(CommandTable& table);

}  // namespace lumora
