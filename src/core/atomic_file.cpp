// Whole-file replacement through a temporary file and a rename.
#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "core/diagnostics.hpp"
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

/// True the first time it is asked about `folder` in this run: a folder's leftovers are looked
/// for once, so a thousand photos written in one folder cost one listing of it, not a thousand.
bool first_replacement_in(const fs::path& folder) {
  static std::mutex lock;
  static std::unordered_set<std::string> seen;
  std::lock_guard guard(lock);
  return seen.insert(folder.native()).second;
}

/// The bytes a temporary name adds to the cut target name: ".", ".tmp-" and six random characters.
constexpr std::size_t temp_name_extra = 1 + 5 + 6;

}  // namespace

std::string_view name_part_fitting(std::string_view name, std::size_t extra) {
  if (extra >= max_name_bytes) return name.substr(0, 0);
  std::size_t keep = std::min(name.size(), max_name_bytes - extra);
  // Back up to the start of a character: a continuation byte is 10xxxxxx.
  while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return name.substr(0, keep);
}

std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", std::system_category().message(error_number), error_number);
}

std::string file_io_error(std::string_view what, const fs::path& path, int err) {
  return fmt::format("cannot {} {}: {} (os error {})", what, path_lossy_text(path), std::strerror(err), err);
}

namespace {

std::string_view kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "no regular file";
}

}  // namespace

FileRead read_regular_file(const fs::path& file) {
  FileRead out;
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    out.error = errno;
    out.state = out.error == ENOENT || out.error == ENOTDIR ? FileRead::State::missing : FileRead::State::unreadable;
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out.error = errno;
    ::close(fd);
    out.state = FileRead::State::unreadable;
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    out.not_regular = true;
    write_diag_line(fmt::format("[files] {} is {}, not a regular file: read as missing", path_lossy_text(file),
                                kind_of(st.st_mode)));
    return out;
  }
  out.device = st.st_dev;
  out.inode = st.st_ino;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.error = errno;
      ::close(fd);
      out.bytes.clear();
      out.state = FileRead::State::unreadable;
      return out;
    }
    if (n == 0) break;
    out.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  out.state = FileRead::State::read;
  return out;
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

namespace {

/// File systems that copy a range themselves (on the server, or by their own daemon): for them
/// copy_file_range spares the data a trip through this machine.
bool copies_by_itself(int fd) {
  struct statfs fs_info {};
  if (::fstatfs(fd, &fs_info) != 0) return false;
  constexpr std::uint32_t nfs = 0x6969, smb2 = 0xFE534D42, cifs = 0xFF534D42, fuse = 0x65735546, ceph = 0x00C36400;
  const auto type = static_cast<std::uint32_t>(fs_info.f_type);
  return type == nfs || type == smb2 || type == cifs || type == fuse || type == ceph;
}

enum class Moved { all, failed, unsupported };

/// Moves the bytes from `from` to the end of `in` onto the end of `out` through a pipe of 1 MiB:
/// the page cache's pages are copied once, in large steps. (copy_file_range does the same for
/// local file systems through a pipe of 64 KiB, and costs a third more CPU for a photo's image
/// data.) `unsupported` when the first step finds no splice for these files; nothing moved then.
Moved splice_rest(int in, loff_t& from, int out) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Moved::unsupported;
  constexpr int pipe_bytes = 1 << 20;
  (void)::fcntl(pipe_fds[1], F_SETPIPE_SZ, pipe_bytes);  // the default 64 KiB pipe works too, in smaller steps
  Moved result = Moved::all;
  bool moved = false;
  while (true) {
    ssize_t n = ::splice(in, &from, pipe_fds[1], nullptr, pipe_bytes, SPLICE_F_MOVE);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = !moved && (errno == EINVAL || errno == ENOSYS) ? Moved::unsupported : Moved::failed;
      break;
    }
    if (n == 0) break;
    moved = true;
    while (n > 0) {
      const ssize_t m = ::splice(pipe_fds[0], nullptr, out, nullptr, static_cast<std::size_t>(n), SPLICE_F_MOVE);
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) break;
      n -= m;
    }
    if (n > 0) {
      result = Moved::failed;
      break;
    }
  }
  const int err = errno;
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  errno = err;
  return result;
}

/// Copies `rest` to the end of `fd`: in the kernel where the file system lets it, else through a
/// buffer.
bool copy_rest(int fd, FileBytesFrom rest) {
  loff_t from = rest.offset;
  if (!copies_by_itself(fd)) {
    if (const Moved moved = splice_rest(rest.fd, from, fd); moved != Moved::unsupported) return moved == Moved::all;
  }
  while (true) {
    const ssize_t n = ::copy_file_range(rest.fd, &from, fd, nullptr, std::size_t{1} << 30, 0);
    if (n > 0) continue;
    if (n == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    break;
  }
  std::string buffer(std::size_t{1} << 20, '\0');
  while (true) {
    const ssize_t n = ::pread(rest.fd, buffer.data(), buffer.size(), from);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!write_all(fd, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return false;
    from += n;
  }
}

std::expected<fs::path, std::string> write_pieces_beside(const fs::path& target, std::span<const std::string_view> pieces,
                                                         mode_t mode, FileBytesFrom rest = {},
                                                         Durability durability = Durability::flushed) {
  const std::string name = target.filename().native();
  const std::string stem(name_part_fitting(name, temp_name_extra));
  std::string pattern = (target.parent_path() / ("." + stem + ".tmp-XXXXXX")).native();
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(file_io_error("create a temporary file beside", target, errno));
  const fs::path temp = pattern;
  bool ok = ::fchmod(fd, mode) == 0;
  // No blocks are given to the file ahead (fallocate): ext4 writes a renamed file's data before
  // the rename only while its blocks are still to be allocated (auto_da_alloc), and a crash
  // would leave a photo of zeros where its blocks were given but not yet written.
  for (const auto piece : pieces) ok = ok && write_all(fd, piece);
  if (rest.fd >= 0) ok = ok && copy_rest(fd, rest);
  if (durability == Durability::flushed) ok = ok && ::fsync(fd) == 0;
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

}  // namespace

std::expected<fs::path, std::string> write_temp_beside(const fs::path& target, std::string_view bytes, mode_t mode) {
  return write_pieces_beside(target, std::span(&bytes, 1), mode);
}

bool is_replacement_temp_name(std::string_view name, std::string_view target_name) {
  constexpr std::string_view infix = ".tmp-";
  constexpr std::size_t random = 6;
  if (name.size() < 1 + 1 + infix.size() + random || name.front() != '.') return false;
  const std::string_view tail = name.substr(name.size() - random);
  if (!std::all_of(tail.begin(), tail.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
    return false;
  const std::string_view middle = name.substr(1, name.size() - 1 - random);
  if (!middle.ends_with(infix)) return false;
  const std::string_view target = middle.substr(0, middle.size() - infix.size());
  return target_name.empty() ? !target.empty() : target == name_part_fitting(target_name, temp_name_extra);
}

std::size_t remove_leftover_temps(const fs::path& folder, std::chrono::seconds min_age, std::string_view target_name) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  const auto now = std::chrono::system_clock::now();
  std::size_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!is_replacement_temp_name(name, target_name)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto changed = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    if (now - changed < min_age) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // best effort: the rename is done either way
  ::close(fd);
}

std::expected<void, std::string> replace_file_atomically(const fs::path& file, std::string_view bytes) {
  return replace_file_atomically(file, std::span(&bytes, 1));
}

std::expected<void, std::string> replace_file_atomically(const fs::path& file, std::span<const std::string_view> pieces,
                                                         FileBytesFrom rest, Durability durability) {
  const fs::path target = replacement_target(file);
  struct stat old_stat {};
  if (::stat(target.c_str(), &old_stat) == 0 && S_ISDIR(old_stat.st_mode))
    return std::unexpected(file_io_error("replace", target, EISDIR));
  // Files beside the target that replacements cut short by a crash left: they end with the first
  // replacement in their folder in this run, once no write of this run can still be making them.
  // A unique name comes from mkostemp, not from a listing, so later writes never list the folder.
  if (first_replacement_in(target.parent_path())) remove_leftover_temps(target.parent_path(), std::chrono::minutes(1));
  auto temp = write_pieces_beside(target, pieces, replacement_mode(target), rest, durability);
  if (!temp) return std::unexpected(temp.error());
  if (::rename(temp->c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp->c_str());
    return std::unexpected(file_io_error("replace", target, err));
  }
  if (durability == Durability::flushed) sync_folder(target.parent_path());
  return {};
}

std::expected<std::string, int> read_file_head(const std::filesystem::path& file, std::size_t limit) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string head(limit, '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::read(fd, head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  head.resize(got);
  return head;
}

}  // namespace lumora
