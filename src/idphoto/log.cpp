// id_photo_log: the page's "[idPhoto]" console lines on the program's standard error.
#include "idphoto/idphoto.hpp"

#include "core/diagnostics.hpp"

namespace lumora {

std::string id_photo_log_line(std::string_view level, std::string_view line) {
  // The cut counts the page's own characters, before escaping lengthens any of them.
  return "[idPhoto][webview][" + escape_log_text(level) + "] " + escape_log_text(cut_chars(line, id_photo_log_max_chars));
}

std::expected<void, std::string> id_photo_log(const std::string& level, const std::string& line) {
  write_diag_line(id_photo_log_line(level, line));
  return {};
}

}  // namespace lumora
