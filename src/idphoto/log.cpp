// id_photo_log: the page's "[idPhoto]" console lines on the program's standard error.
#include "idphoto/idphoto.hpp"

#include <fmt/format.h>

#include "core/diagnostics.hpp"

namespace lumora {
namespace {

/// Appends the text with every control character (C0 and DEL) spelled out, so a line break
/// sent by the page can never start a line of its own in the log.
void append_escaped(std::string& out, std::string_view text) {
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
}

}  // namespace

std::string id_photo_log_line(std::string_view level, std::string_view line) {
  // The cut counts the page's own characters, before escaping lengthens any of them.
  std::string out = "[idPhoto][webview][";
  append_escaped(out, level);
  out += "] ";
  append_escaped(out, cut_chars(line, id_photo_log_max_chars));
  return out;
}

std::expected<void, std::string> id_photo_log(const std::string& level, const std::string& line) {
  write_diag_line(id_photo_log_line(level, line));
  return {};
}

}  // namespace lumora
