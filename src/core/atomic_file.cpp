// Whole-file replacement through a temporary file and a rename.
#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "core/path_keys.hpp"

namespace lumora {
namespace fs = std::filesystem;
namespace {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

/// The process's file-creation mask, read without changing it (umask(2) can only swap it).
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("Umask:")) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  return 022;
}

}  // namespace

std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", std::system_category().message(error_number), error_number);
}

std::string file_io_error(std::string_view what, const fs::path& path, int err) {
  return fmt::format("cannot {} {}: {} (os error {})", what, path_lossy_text(path), std::strerror(err), err);
}

fs::path replacement_target(const fs::path& file) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(file, ec))) {
    auto resolved = fs::weakly_canonical(file, ec);
    if (!ec) return resolved;
  }
  return file;
}

mode_t replacement_mode(const fs::path& target) {
  struct stat old_stat {};
  if (::stat(target.c_str(), &old_stat) == 0 && S_ISREG(old_stat.st_mode)) return old_stat.st_mode & 07777;
  return 0666 & ~current_umask();
}

std::expected<fs::path, std::string> write_temp_beside(const fs::path& target, std::string_view bytes, mode_t mode) {
  std::string pattern = (target.parent_path() / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(file_io_error("create a temporary file beside", target, errno));
  const fs::path temp = pattern;
  bool ok = ::fchmod(fd, mode) == 0 && write_all(fd, bytes) && ::fsync(fd) == 0;
  int err = ok ? 0 : (errno != 0 ? errno : EIO);
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return std::unexpected(file_io_error("write", temp, err));
  }
  return temp;
}

void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // best effort: the rename is done either way
  ::close(fd);
}

std::expected<void, std::string> replace_file_atomically(const fs::path& file, std::string_view bytes) {
  const fs::path target = replacement_target(file);
  struct stat old_stat {};
  if (::stat(target.c_str(), &old_stat) == 0 && S_ISDIR(old_stat.st_mode))
    return std::unexpected(file_io_error("replace", target, EISDIR));
  auto temp = write_temp_beside(target, bytes, replacement_mode(target));
  if (!temp) return std::unexpected(temp.error());
  if (::rename(temp->c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp->c_str());
    return std::unexpected(file_io_error("replace", target, err));
  }
  sync_folder(target.parent_path());
  return {};
}

}  // namespace lumora
