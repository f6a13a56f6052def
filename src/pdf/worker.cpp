// The PDF worker mode: the process renders page 1 for its parent, hands it over as one frame
// on standard output and exits with a status that says whether the frame arrived.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "core/path_keys.hpp"
#include "pdf/pdf.hpp"

namespace lumora {

namespace {

constexpr std::size_t worker_jpeg_limit = 33'554'432;  // 32 MiB
constexpr std::uint32_t worker_default_dim = 256;

/// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (lossy_utf8(text) != text) return std::nullopt;
  return text;
}

/// An optional "+" and then decimal digits only, at most 2^32 - 1; anything else is 256.
std::uint32_t parse_max_dim(const std::optional<std::string>& value) {
  if (!value) return worker_default_dim;
  std::string_view digits(*value);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return worker_default_dim;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return worker_default_dim;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > 0xFFFF'FFFFULL) return worker_default_dim;
  }
  return static_cast<std::uint32_t>(n);
}

/// Writes all bytes straight to the descriptor (no stdio buffer that could fail after the
/// status is decided); false on any failure.
bool write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void write_error_line(const std::string& text) {
  const std::string line = text + "\n";
  (void)write_all(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

bool run_pdf_worker_if_requested() {
  const char* value = std::getenv("LUMORA_PDF_WORKER");
  if (value == nullptr || std::strcmp(value, "1") != 0) return false;
  // A parent that closed its end makes the write fail (status 3) instead of killing us.
  std::signal(SIGPIPE, SIG_IGN);

  const std::string path = env_text("LUMORA_PDF_PATH").value_or("");
  const std::uint32_t max_dim = parse_max_dim(env_text("LUMORA_PDF_MAX_DIM"));
  auto jpeg = render_pdf_first_page(path, max_dim);
  if (!jpeg) {
    write_error_line(jpeg.error());
    std::_Exit(1);
  }
  const std::size_t length = jpeg->size();
  if (length > worker_jpeg_limit) {
    write_error_line("pdf worker: jpeg too large (" + std::to_string(length) + ")");
    std::_Exit(2);
  }
  const unsigned char head[4] = {static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
                                 static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
  const bool delivered =
      write_all(STDOUT_FILENO, head, sizeof head) && write_all(STDOUT_FILENO, jpeg->data(), jpeg->size());
  std::_Exit(delivered ? 0 : 3);
}

}  // namespace lumora
