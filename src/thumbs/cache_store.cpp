// Thumbnail cache store: reading and judging cache files, atomic writes, failure markers, the
// start-up purge, the removal of one path's thumbnails and the cache commands.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/command_table.hpp"
#include "core/diagnostics.hpp"
#include "core/path_keys.hpp"
#include "shell/shell.hpp"
#include "thumbs/thumbs_internal.hpp"

namespace lumora {

namespace fs = std::filesystem;

namespace {

// The limit is inclusive: a file of 100 bytes is taken as corrupt and one of 101 is kept.
constexpr std::uint64_t corrupt_max_bytes = 100;

std::string os_error(int error_number) {
  return fmt::format("{} (os error {})", std::system_category().message(error_number), error_number);
}

// Failure is ignored, including that of a missing file or an empty path. A link is removed itself;
// its target stays.
void remove_quietly(const fs::path& path) { ::unlink(path.c_str()); }

/// Length of a file when its metadata can be read (links followed).
std::optional<std::uint64_t> file_length(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// lstat also sees a link whose target is gone, so such a leftover counts as present and can be
// purged.
bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void debug_purge_line(const fs::path& file, std::optional<std::uint64_t> length) {
  if (debug_enabled()) {
    write_diag_line(fmt::format("[thumb] purge corrupt cache: {} ({} bytes)", path_lossy_text(file), length.value_or(0)));
  }
}

std::int64_t timespec_ns(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The system clock, because the result is compared with file modification times and also goes into
// temporary names.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string hex_bytes(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(' ');
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reading

bool purge_tiny_cache_file(const fs::path& file) {
  // An absent file returns false, since nothing was removed. This test must come first: the next
  // step treats an unreadable length as corrupt, and without it a plain miss would be reported as
  // a purge.
  if (!exists_no_follow(file)) return false;
  const auto length = file_length(file);
  // With no length, as for a link that leads nowhere, the code goes on to the removal.
  if (length && *length > corrupt_max_bytes) return false;
  debug_purge_line(file, length);
  remove_quietly(file);
  return true;
}

// Returns the complete contents or nothing. The tiny-file purge runs first, and the size is judged
// again on what was actually read, because the file can change between the two.
std::optional<ThumbBytes> read_cache_file(const fs::path& file) {
  if (purge_tiny_cache_file(file)) return std::nullopt;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  ThumbBytes bytes;
  // Only a reservation: the loop reads up to the end of the file, whatever length was reported.
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t chunk[65536];
  bool failed = false;
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      // A signal cut the call short before it read anything; the read is repeated and not counted
      // as a failure.
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  ::close(fd);
  // A read error is only a miss and the file stays, since the error does not show that its
  // contents are bad. A file read to its end and found too short is deleted below.
  if (failed) return std::nullopt;
  if (bytes.size() <= corrupt_max_bytes) {
    remove_quietly(file);
    return std::nullopt;
  }
  return bytes;
}

namespace {

// Device and inode are included so that a source replaced by another file is noticed even when
// size and modification time agree.
SourceStamp stamp_of(const struct stat& st) {
  return SourceStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::uint64_t>(st.st_size), timespec_ns(st.st_mtim)};
}

}  // namespace

// stat follows links, so the stamp describes the file a link leads to, and an edit of that file
// changes it.
std::optional<SourceStamp> source_stamp(const fs::path& source) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return std::nullopt;
  return stamp_of(st);
}

// Stamps the file that is open, which stays the same one even if its path is given to another file
// meanwhile. A negative descriptor gives nullopt.
std::optional<SourceStamp> open_file_stamp(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return std::nullopt;
  return stamp_of(st);
}

// `before` has to be taken before the source is read, so that a change during the work shows up as
// a different stamp. A source that has vanished gives no stamp, which differs too, and the cache
// file is removed. Without a `before` there is nothing to compare and the file stays.
bool drop_if_source_changed(const fs::path& cache_file, const fs::path& source, const std::optional<SourceStamp>& before) {
  if (!before || source_stamp(source) == before) return false;
  remove_quietly(cache_file);
  return true;
}

// A misfit with the source is reported as a miss; this function does not delete the file for it.
std::optional<ThumbBytes> read_cache_file_for_source(const fs::path& file, const fs::path& source) {
  auto bytes = read_cache_file(file);
  if (!bytes || !thumb_bytes_fit_source(*bytes, source)) return std::nullopt;
  return bytes;
}

// Gathers what does not depend on the size, so one probe can serve look-ups at several sizes
// without resolving the path again.
ThumbCacheProbe thumb_cache_probe(shell::App& app, std::string_view path) {
  ThumbCacheProbe probe;
  probe.folder = thumbs_dir(app);
  probe.source = resolve_input_path(existing_or_trimmed(path));
  // `thumb_identity_key` (path) is the identity key of this same canonical look-up: it runs once.
  std::unordered_set<std::string> seen;
  // The canonical key goes in first and is therefore tried first at each size; variants equal to a
  // key already listed are dropped.
  push_unique_key(seen, probe.keys, path_identity_key(path_to_slash_string(probe.source)));
  for (auto& variant : path_key_variants(path)) push_unique_key(seen, probe.keys, std::move(variant));
  return probe;
}

// Sizes are the outer loop, so the wanted size is tried under every key before another size is
// considered: with keys A and B the order is 180/A, 180/B, 200/A and so on. The caller must accept
// bytes of a size other than the one it asked for.
std::optional<ThumbBytes> lookup_thumb_cache_with(const ThumbCacheProbe& probe, std::uint32_t size) {
  for (const std::uint32_t candidate : thumb_size_candidates(size)) {
    for (const auto& key : probe.keys) {
      const fs::path file = thumb_cache_file_for_key(probe.folder, key, candidate);
      // An absent file is the usual case and is passed over here; otherwise its missing length
      // would count as corrupt below and be logged as a purge.
      if (!exists_no_follow(file)) continue;
      const auto length = file_length(file);
      if (!length || *length <= corrupt_max_bytes) {
        debug_purge_line(file, length);
        remove_quietly(file);
        continue;
      }
      // A file that cannot be read or does not fit the source does not end the search; the next
      // key or size still gets its turn.
      if (auto bytes = read_cache_file_for_source(file, probe.source)) return bytes;
    }
  }
  return std::nullopt;
}

std::optional<ThumbBytes> lookup_thumb_cache(shell::App& app, std::string_view path, std::uint32_t size) {
  return lookup_thumb_cache_with(thumb_cache_probe(app, path), size);
}

// For the four extensions tested first the probe is not used, so an empty one will do. For the
// others it must have been made from this same path. A yes means that the bytes could really be
// read, not merely that a file exists.
bool thumb_is_cached_with(shell::App& app, std::string_view path, const ThumbCacheProbe& probe, std::uint32_t size) {
  const std::string ext = thumb_path_extension(path);
  if (ext == "gif" || ext == "heic" || ext == "heif" || ext == "avif") {
    for (const std::uint32_t candidate : thumb_size_candidates(size)) {
      const fs::path file = imgff_cache_path(app, path, candidate);
      if (purge_tiny_cache_file(file)) continue;
      const auto length = file_length(file);
      if (length && *length > corrupt_max_bytes && read_cache_file(file)) return true;
    }
    // No fallback to the generic names: for these formats only the imgff files count.
    return false;
  }
  return lookup_thumb_cache_with(probe, size).has_value();
}

bool thumb_is_cached(shell::App& app, std::string_view path, std::uint32_t size) {
  const std::string ext = thumb_path_extension(path);
  // The empty probe saves resolving the path and building key variants that this branch would not
  // look at.
  if (ext == "gif" || ext == "heic" || ext == "heif" || ext == "avif") return thumb_is_cached_with(app, path, {}, size);
  return thumb_is_cached_with(app, path, thumb_cache_probe(app, path), size);
}

bool validate_thumb_jpeg(std::string_view source_tag, std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  // Checks only the start marker FF D8 and the end marker FF D9, without decoding. The length test
  // keeps the indexes in range and the two pairs apart: the 4 bytes FF D8 FF D9 just pass. A JPEG
  // cut off before its end marker fails.
  if (n > 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[n - 2] == 0xFF && bytes[n - 1] == 0xD9) return true;
  if (env_switch_on("LUMORA_THUMB_VALIDATE") || debug_enabled()) {
    // `first` and `last` must not ask for more than there is. With 5 bytes k is 5, and head and
    // tail show the same bytes.
    const std::size_t k = std::min<std::size_t>(16, n);
    write_diag_line(fmt::format("[thumb] invalid jpeg bytes ({}) len={} head=[{}] tail=[{}]", source_tag, n,
                                hex_bytes(bytes.first(k)), hex_bytes(bytes.last(k))));
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Writing

/// A name `cache_temp_path` makes: "STEM.EXT.tmp.PID.NANOS".
bool is_cache_temp_name(std::string_view name) {
  // An empty piece must not pass as a number, and `all_of` alone would accept it.
  auto digits = [](std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const auto last = name.rfind('.');
  if (last == std::string_view::npos || !digits(name.substr(last + 1))) return false;
  // For "ab.jpg.tmp.42.1700", `last` is the dot before 1700 and `pid` the dot before 42, leaving
  // "ab.jpg.tmp". With `last` at 0, as in ".123", the subtraction wraps to npos, the search finds
  // the same dot at 0, and the `pid == 0` test refuses the name.
  const auto pid = name.rfind('.', last - 1);
  if (pid == std::string_view::npos || pid == 0 || !digits(name.substr(pid + 1, last - pid - 1))) return false;
  return name.substr(0, pid).ends_with(".tmp");
}

// The temporary file lies beside its target, so the later rename stays within one folder. The
// shape of the name must match `is_cache_temp_name`, or the start-up purge would no longer
// recognise leftovers: "ab.jpg" becomes "ab.jpg.tmp.42.1700".
fs::path cache_temp_path(const fs::path& target) {
  std::string ext = target.extension().native();
  if (!ext.empty()) ext.erase(0, 1);
  if (ext.empty() || lossy_utf8(ext) != ext) ext = "bin";
  // A clock before 1970 would put a minus sign in the name, which the digit test of
  // `is_cache_temp_name` refuses.
  const std::int64_t ns = std::max<std::int64_t>(now_ns(), 0);
  fs::path temp = target;
  temp.replace_extension(fmt::format("{}.tmp.{}.{}", ext, ::getpid(), ns));
  return temp;
}

std::expected<void, std::string> write_cache_file_atomic(const fs::path& file, std::span<const std::uint8_t> bytes) {
  // Only the cache folder of our own data folder is written; without one there is no disk cache.
  if (!file.is_absolute()) return std::unexpected(std::string("cache write failed: no thumbnail cache folder"));
  // The result is not looked at: if the folder could not be made, the open below fails and its
  // error text is returned.
  std::error_code ec;
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);

  // The temporary file is created exclusively: a name that somebody else holds (or a link planted
  // there) is never written through; a fresh time stamp is taken instead.
  fs::path temp;
  int fd = -1;
  int error_number = 0;
  // Only a name already taken is worth another try, and each try builds a new name from the
  // current time. Other errors end the loop at once; after eight taken names the write is given
  // up.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    temp = cache_temp_path(file);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      error_number = errno;
      if (error_number != EEXIST) break;
    }
  }
  if (fd < 0) {
    return std::unexpected(fmt::format("cache write failed: {} ({})", path_lossy_text(temp), os_error(error_number)));
  }
  std::size_t done = 0;
  // write may accept only part of the data, so the loop goes on from `done` until the whole span
  // is out. An empty span skips the loop and gives an empty file.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_number = errno;
      ::close(fd);
      remove_quietly(temp);
      return std::unexpected(fmt::format("cache write failed: {} ({})", path_lossy_text(temp), os_error(error_number)));
    }
    done += static_cast<std::size_t>(n);
  }
  // close can still report a failed write. The temporary file is then removed, not renamed, so the
  // previous cache file stays as it was.
  if (::close(fd) != 0) {
    error_number = errno;
    remove_quietly(temp);
    return std::unexpected(fmt::format("cache write failed: {} ({})", path_lossy_text(temp), os_error(error_number)));
  }
  // rename() replaces the target in one step, so a reader sees the old file or the new one.
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    error_number = errno;
    remove_quietly(temp);
    return std::unexpected(fmt::format("cache rename failed: {} -> {} ({})", path_lossy_text(temp),
                                       path_lossy_text(file), os_error(error_number)));
  }
  return {};
}

// "ab.jpg" has its marker at "ab.fail", so each cache name has a marker of its own. An empty path
// must stay empty, because replacing its extension would give the relative name ".fail".
fs::path fail_marker_path(const fs::path& cache_file) {
  if (cache_file.empty()) return {};
  fs::path marker = cache_file;
  marker.replace_extension("fail");
  return marker;
}

// The result is dropped: without a marker the failure is merely not remembered. With no cache
// folder the marker path is empty and the writer refuses it. Writing again renews the modification
// time from which the freshness is counted.
void write_fail_marker(const fs::path& cache_file, std::string_view error) {
  (void)write_cache_file_atomic(fail_marker_path(cache_file),
                                std::span(reinterpret_cast<const std::uint8_t*>(error.data()), error.size()));
}

// nullopt means that no marker could be opened, while an empty string is a marker without text.
// After a read error the text read so far is returned.
std::optional<std::string> fail_marker_text(const fs::path& cache_file) {
  const fs::path marker = fail_marker_path(cache_file);
  if (marker.empty()) return std::nullopt;
  const int fd = ::open(marker.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[4096];
  // A marker holds one error text; more than 64 KiB of it is not read.
  while (text.size() < 65536) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

bool fail_marker_is_fresh_at(const fs::path& cache_file, std::uint64_t limit_secs, std::int64_t now_ns_value) {
  struct stat st {};
  if (::stat(fail_marker_path(cache_file).c_str(), &st) != 0) return false;
  const std::int64_t modified = timespec_ns(st.st_mtim);
  // A marker dated in the future counts as stale. This also keeps the difference below from being
  // negative, which the unsigned cast would turn into a huge age.
  if (modified > now_ns_value) return false;
  const std::uint64_t elapsed_secs = static_cast<std::uint64_t>(now_ns_value - modified) / 1'000'000'000u;
  // The limit is inclusive and counts full seconds: with a limit of 60, an age of 60.9 seconds is
  // cut to 60 and still fresh, and 61 is not.
  return elapsed_secs <= limit_secs;
}

bool fail_marker_is_fresh(const fs::path& cache_file, std::uint64_t limit_secs) {
  return fail_marker_is_fresh_at(cache_file, limit_secs, now_ns());
}

// ---------------------------------------------------------------------------------------------
// Purge and removal

namespace {

/// Judges one entry of the cache folder at start-up; true when it was removed.
bool purge_entry_on_startup(const fs::path& dir, int folder_fd, const std::string& name, bool debug) {
  struct stat st {};
  // An entry whose metadata cannot be read is left alone and not counted.
  if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  const auto dot = name.rfind('.');
  // The extension as a path gives it: none for a name whose only dot leads it.
  const bool fail_marker = dot != std::string::npos && dot > 0 && name.size() - dot == 5 &&
                           ascii_lower(std::string_view(name).substr(dot)) == ".fail";
  // Tested ahead of the size rule, because an interrupted write can already be larger than 100
  // bytes and would then be kept as a good file.
  if (is_cache_temp_name(name)) {
    // Only one instance runs and its workers have not started: a write a killed run cut short.
    ::unlinkat(folder_fd, name.c_str(), 0);
    return true;
  }
  // Also ahead of the size rule: a marker with a long error text would otherwise pass for a
  // thumbnail. Removing markers at start-up lets earlier failures be tried afresh.
  if (fail_marker) {
    if (debug) write_diag_line(fmt::format("[thumb] purge fail marker: {}", path_lossy_text(dir / name)));
    ::unlinkat(folder_fd, name.c_str(), 0);
    return true;
  }
  if (S_ISREG(st.st_mode)) {
    if (static_cast<std::uint64_t>(st.st_size) > corrupt_max_bytes) return false;
    debug_purge_line(dir / name, static_cast<std::uint64_t>(st.st_size));
    ::unlinkat(folder_fd, name.c_str(), 0);
    return true;
  }
  // Sub-folders are not the cache's; anything else (a link) is judged by what it leads to.
  return !S_ISDIR(st.st_mode) && purge_tiny_cache_file(dir / name);
}

}  // namespace

void purge_thumb_cache_on_startup(shell::App& app) {
  const fs::path dir = thumbs_dir(app);
  // Only our own cache folder is purged: never a relative folder, never one missing.
  if (!dir.is_absolute()) return;
  // The page waits for this walk, and a filled cache holds a file a photo: the names are listed
  // first, then each entry's metadata is read once, relative to the open folder, by a few
  // threads when there are many; a path is built only to remove an entry or to name it.
  DIR* folder = ::opendir(dir.c_str());
  if (!folder) return;
  // The descriptor belongs to `folder` and the threads use it, so the folder may be closed only
  // after they have been joined.
  const int folder_fd = ::dirfd(folder);
  // The names are copied because a later readdir may overwrite the entry. After this loop the
  // vector is not changed again, so the threads can read it without a lock.
  std::vector<std::string> names;
  while (const dirent* item = ::readdir(folder)) {  // to the end, or where the folder cannot be read further
    const std::string_view name(item->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const bool debug = debug_enabled();
  std::atomic<std::size_t> next{0}, removed{0};
  constexpr std::size_t chunk = 512;
  auto work = [&] {
    std::size_t mine = 0;
    // fetch_add returns the old value, so no two threads get the same block. With 1000 names the
    // blocks are 0 to 512 and 512 to 1000; the next start, 1024, is past the end and stops the
    // thread.
    for (std::size_t begin; (begin = next.fetch_add(chunk)) < names.size();) {
      const std::size_t end = std::min(names.size(), begin + chunk);
      for (std::size_t i = begin; i < end; ++i) mine += purge_entry_on_startup(dir, folder_fd, names[i], debug);
    }
    // Each thread counts for itself and adds its sum once, which spares the shared counter an
    // update for every file.
    removed += mine;
  };
  // One helper for each full 2048 names, at most 7 and at most one fewer than the reported CPUs:
  // 10000 names ask for 4, fewer than 2048 for none. An unknown CPU count is taken as 1 and also
  // gives none.
  const std::size_t helpers = std::min<std::size_t>({names.size() / (4 * chunk), 7, get_cpu_info().value_or(1) - 1});
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < helpers; ++i) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // the calling thread does the rest
    }
  }
  // The calling thread takes blocks too, so the list is finished even when no helper was started.
  work();
  for (auto& thread : threads) thread.join();
  ::closedir(folder);
  if (removed > 0 && debug) {
    write_diag_line(fmt::format("[thumb] startup purge: removed {} corrupt cache and/or .fail file(s)", removed.load()));
  }
}

// Only collects names and deletes nothing. The imgff names depend on the source's present time and
// length, so they must be collected before the source is changed or deleted; afterwards the same
// call gives other names.
ThumbCacheNames thumb_cache_names(shell::App& app, std::string_view path, std::uint32_t size) {
  ThumbCacheNames names;
  const std::uint32_t clamped = clamp_thumb_size(size);
  // The set drops a repeated size: a clamped size of 200 leaves three sizes and 15 file names,
  // while one outside the fixed three gives four sizes and 20 names.
  const std::set<std::uint32_t> sizes{clamped, 200, 1920, 4096};
  for (const std::uint32_t s : sizes) {
    const fs::path generic = thumb_cache_path(app, path, s);
    names.files.push_back(fail_marker_path(generic));
    names.files.push_back(generic);
    names.files.push_back(video_thumb_cache_path(app, path, s));
    const fs::path imgff = imgff_cache_path(app, path, s);
    names.files.push_back(fail_marker_path(imgff));
    names.files.push_back(imgff);
  }
  const std::string key = thumb_identity_key(path);
  names.memory_keys.push_back(video_mem_cache_key(key, clamped));
  // When the clamped size is 200 its key is already in the list.
  if (clamped != 200) names.memory_keys.push_back(video_mem_cache_key(key, 200));
  return names;
}

// Names without a file are expected, as most sizes were never made, and their failed removal is
// ignored. This step does not look at the source, so it also works after the source is gone.
void remove_thumb_cache_names(const ThumbCacheNames& names) {
  for (const auto& file : names.files) remove_quietly(file);
  for (const auto& key : names.memory_keys) video_mem_cache_remove(key);
}

// Collects and removes in one go, so for the imgff files it reaches only those made from the
// source as it is now.
void clear_thumb_cache_for(shell::App& app, std::string_view path, std::uint32_t size) {
  remove_thumb_cache_names(thumb_cache_names(app, path, size));
}

void forget_thumbnails_of(shell::App& app, const fs::path& path) {
  // The grid sizes of the settings and the look-up's candidates; each call also covers 200,
  // 1920 and 4096.
  for (const std::uint32_t size : {120u, 180u, 220u, 240u, 256u, 320u, 400u})
    clear_thumb_cache_for(app, path.native(), size);
}

void register_thumb_cache_commands(CommandTable& t) {
  t.sync(
      "thumb_identity_key", [](std::string path) -> Result<std::string> { return thumb_identity_key(path); },
      Arg<std::string>{"path"});
  t.sync(
      "clear_thumb_cache_for",
      [](shell::App& app, std::string path) -> Result<void> {
        // With 200 the set holds just 200, 1920 and 4096; thumbnails of other sizes stay.
        clear_thumb_cache_for(app, path, 200);
        return {};
      },
      AppParam{}, Arg<std::string>{"path"});
  // Despite its name the command only deletes; no thumbnail is generated here. A missing size
  // means 200, and a given one is clamped first.
  t.sync(
      "rebuild_thumbnails",
      [](shell::App& app, std::vector<std::string> paths, std::optional<std::uint32_t> size) -> Result<void> {
        const std::uint32_t s = size ? clamp_thumb_size(*size) : 200;
        for (const auto& path : paths) {
          const std::string_view trimmed = existing_or_trimmed(path);
          // An entry with nothing left after trimming is skipped, and the remaining paths are
          // still handled.
          if (!trimmed.empty()) clear_thumb_cache_for(app, trimmed, s);
        }
        return {};
      },
      AppParam{}, Arg<std::vector<std::string>>{"paths"}, Opt<std::uint32_t>{"size"});
}

}  // namespace lumora
