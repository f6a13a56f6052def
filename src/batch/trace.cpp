// The convert trace: every step of a batch to standard error, convert-trace.log and the page.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include <nlohmann/json.hpp>

#include "batch/convert.hpp"
#include "core/diagnostics.hpp"
#include "core/path_keys.hpp"
#include "shell/shell.hpp"

namespace lumora {

namespace fs = std::filesystem;

namespace {

/// Writes the whole buffer, going on after short writes and interruptions.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::optional<fs::path> convert_trace_log_path(shell::App& app) {
  auto dir = app.config_dir();
  if (!dir) return std::nullopt;
  return *dir / "convert-trace.log";
}

void write_convert_trace(shell::App& app, std::string_view message) {
  // The message carries the page's texts (folder paths): escaped, it stays one line.
  std::string line = "[convert] ";
  line += escape_log_text(message);
  line += '\n';
  // One write per line on each target: concurrent workers' lines never mix.
  write_all(STDERR_FILENO, line);
  if (auto file = convert_trace_log_path(app)) {
    std::error_code ec;
    fs::create_directories(file->parent_path(), ec);
    const int fd = ::open(file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      write_all(fd, line);
      ::close(fd);
    }
  }
  try {
    app.emit("convert_trace", nlohmann::json(lossy_utf8(message)));
  } catch (...) {
    // A failed emission only loses the line from the page.
  }
}

}  // namespace lumora
