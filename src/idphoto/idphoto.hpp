// The ID photo maker's native side: its one command, id_photo_log, which writes the screen's
// console warnings and errors to standard error as "[idPhoto][webview][{level}] {line}".
// The maker itself (screen, tilt, mask, output) runs in the page, under web/idphoto/.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace lumora {

class CommandTable;

/// The longest line id_photo_log writes, in Unicode characters.
inline constexpr std::size_t id_photo_log_max_chars = 2000;

/// The stderr line for one call, without its line end: the line cut to its first
/// id_photo_log_max_chars characters, then control characters of level and line written as
/// "\n", "\r" or "\xNN", so one call always gives exactly one line. Pure; any thread.
std::string id_photo_log_line(std::string_view level, std::string_view line);

/// Command id_photo_log: writes id_photo_log_line and a line end to standard error in one write.
/// Dispatch thread.
std::expected<void, std::string> id_photo_log(const std::string& level, const std::string& line);

/// Declares id_photo_log (sync; level and line, both text).
void register_idphoto_commands(CommandTable& t);

}  // namespace lumora
