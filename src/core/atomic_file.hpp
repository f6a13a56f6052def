// Files replaced whole: written under a unique name beside the target, flushed, then renamed over it,
// so a reader or a crash never meets half a file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace lumora {

/// A platform error as text: "Permission denied (os error 13)".
std::string os_error_text(int error_number);

/// "cannot {what} {path}: {system text} (os error {n})".
std::string file_io_error(std::string_view what, const std::filesystem::path& path, int err);

/// The longest file name Linux file systems take, in bytes (NAME_MAX).
inline constexpr std::size_t max_name_bytes = 255;

/// The start of `name` that leaves room for `extra` more bytes within `max_name_bytes`, cut
/// before a UTF-8 character (the whole name when it fits). Temporary names beside a user's file
/// are built from it, so they fit whenever the final name fits.
std::string_view name_part_fitting(std::string_view name, std::size_t extra);

/// A small file read whole (a settings or list file of ours).
struct FileRead {
  enum class State {
    missing,     ///< nothing there, or something that is no regular file (`not_regular`)
    read,        ///< the bytes of a regular file
    unreadable,  ///< a name that cannot be opened or a file that cannot be read (no permission, an I/O error)
  };
  State state = State::missing;
  std::string bytes;
  dev_t device = 0;  ///< of the file read
  ino_t inode = 0;
  bool not_regular = false;  ///< a FIFO, a folder, a device or a socket stands there
  int error = 0;             ///< errno of an unreadable file
};

/// Reads `file` whole without ever waiting on it: opened without blocking, then anything but a
/// regular file (a FIFO nobody writes to would hold the reader for ever) reads as missing, said
/// in one diagnostic line. A link is followed. Any thread.
FileRead read_regular_file(const std::filesystem::path& file);

/// Up to `limit` bytes from the start of `file` (fewer when it is shorter), or the errno of a
/// failed open. For the readers that look only at a file's head. Any thread.
std::expected<std::string, int> read_file_head(const std::filesystem::path& file, std::size_t limit);

/// The file that writing `file` replaces: a link is followed, so the user's link stays a link.
std::filesystem::path replacement_target(const std::filesystem::path& file);

/// Permission bits for the new version of `target`: the old regular file's, else 0666 less the umask.
mode_t replacement_mode(const std::filesystem::path& target);

/// A new file beside `target` holding `bytes` with `mode`, created exclusively under a unique hidden
/// name and flushed to the disk. On failure nothing is left behind.
std::expected<std::filesystem::path, std::string> write_temp_beside(const std::filesystem::path& target,
                                                                    std::string_view bytes, mode_t mode);

/// True for a name `write_temp_beside` gives a new version of a file: "." NAME ".tmp-" and six
/// letters or digits, NAME cut by `name_part_fitting` when the whole would be too long. With
/// `target_name` given, only the temporary names of that file.
bool is_replacement_temp_name(std::string_view name, std::string_view target_name = {});

/// Removes from `folder` (not its sub-folders) the temporary files that replacements cut short
/// by a crash left behind, when last changed at least `min_age` ago; only those of `target_name`
/// when it is given. Best effort; the number removed. Any thread.
std::size_t remove_leftover_temps(const std::filesystem::path& folder, std::chrono::seconds min_age,
                                  std::string_view target_name = {});

/// Flushes a folder's entries, so a rename in it outlives a crash. Best effort.
void sync_folder(const std::filesystem::path& folder);

/// Replaces `file` with `bytes`: a temporary file beside it, written and flushed, then renamed over
/// the target. A link at `file` is followed, so the link stays. Keeps the old file's permission bits.
/// On failure the old file is untouched and no temporary file is left. The first replacement in a
/// folder in a run also removes the leftovers of replacements a crash cut short there (older than
/// a minute); later ones do not list the folder. Any thread.
std::expected<void, std::string> replace_file_atomically(const std::filesystem::path& file, std::string_view bytes);
/// An open file's bytes from `offset` to its end.
struct FileBytesFrom {
  int fd = -1;
  off_t offset = 0;
};

/// How a replacement reaches the disk. `flushed`: the new bytes and the rename are on the disk
/// when it returns (settings, lists, a picture the editor saved). `ordered`: both are left to the
/// file system's writeback, which on ext4 (auto_da_alloc, its default) and btrfs writes a file's
/// data before a rename over an older file commits, so a crash leaves the old version or the new
/// one; this is what tools that edit photos' metadata in batches do, and it spares each photo a
/// wait for its whole image data to reach the disk.
enum class Durability { flushed, ordered };

/// The same with the new content given in pieces, written one after the other, then the bytes of
/// `rest` when it has a file, copied by the kernel (a photo's new head, then the image data it
/// had, neither joined in memory nor read a second time).
std::expected<void, std::string> replace_file_atomically(const std::filesystem::path& file,
                                                         std::span<const std::string_view> pieces,
                                                         FileBytesFrom rest = {},
                                                         Durability durability = Durability::flushed);

}  // namespace lumora
