// The playable mirror: a private copy of a video in the mirror folder, named by a key of the
// source's path, time and size, made as a hard link or a byte copy and renamed when complete. A
// byte copy has a record beside it naming its source, so the sweep keeps it while that source is
// unchanged instead of copying the video again at its next viewing; a mirror this process has
// handed out goes only when its source is gone or changed.
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include <blake3.h>
#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/diagnostics.hpp"
#include "core/path_keys.hpp"
#include "media/playback_internal.hpp"

namespace lumora {

namespace fs = std::filesystem;

namespace {

std::mutex g_link_mutex;
LinkFunction g_link;  // empty: link(2)
SourceStatFunction g_source_stat;  // empty: stat(2); under g_link_mutex too

// Held by the sweep's looks at the folder and by the steps that name a mirror (looking for a
// reusable one and removing an unfit one, writing a copy's record and publishing the copy under
// its name), never while bytes are copied nor while a recorded source is looked at: a sweep of
// this process never meets a record whose copy is about to be published, nor a copy without its
// record, and no call removes the mirror another has just published or handed out.
std::mutex g_folder_mutex;

/// A mirror this process has returned to a caller, who may be about to publish it.
struct HandOut {
  bool copy = false;        ///< a byte copy (else a hard link, whose link count tells its source's fate)
  std::uint64_t seq = 0;    ///< the order of the hand-out
};
/// Under g_folder_mutex: every mirror returned, by path, with the latest hand-out.
std::map<std::string, HandOut> g_handed_out;
std::uint64_t g_hand_out_seq = 0;

/// One sweep at a time: a sweep that finds another on its way leaves the folder to it, so a
/// source on a hung mount holds that one sweep, not every preparation.
std::atomic<bool> g_sweeping{false};

/// The longest record read: a path of PATH_MAX bytes fits many times over.
constexpr std::size_t kMaxRecordBytes = 65536;

std::string system_error_text(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

std::string quoted_path(const fs::path& path) { return quoted_form(path_lossy_text(path)); }

int make_link(const char* from, const char* to) {
  LinkFunction link;
  {
    std::lock_guard lock(g_link_mutex);
    link = g_link;
  }
  return link ? link(from, to) : ::link(from, to);
}

int stat_source(const char* path, struct stat* st) {
  SourceStatFunction stat_function;
  {
    std::lock_guard lock(g_link_mutex);
    stat_function = g_source_stat;
  }
  return stat_function ? stat_function(path, st) : ::stat(path, st);
}

/// Copies every byte of `from` into the new file `to` (created exclusively, mode 0600).
/// On failure the partial file is removed and the system error text returned.
MediaResult<void> copy_bytes(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(system_error_text(errno));
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    const int error = errno;
    ::close(in);
    return std::unexpected(system_error_text(error));
  }
  int error = 0;
  for (;;) {
    const auto n = ::sendfile(out, in, nullptr, 1 << 30);
    if (n > 0) continue;
    if (n == 0) break;
    if (errno == EINTR) continue;
    error = errno;
    break;
  }
  if (error == 0 && ::fsync(out) != 0) error = errno;
  if (::close(out) != 0 && error == 0) error = errno;
  ::close(in);
  if (error != 0) {
    std::error_code ignored;
    fs::remove(to, ignored);
    return std::unexpected(system_error_text(error));
  }
  return {};
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

/// The modification time in whole seconds since 1970 (0 before it).
std::uint64_t mtime_secs(const struct stat& st) {
  return static_cast<std::uint64_t>(std::max<decltype(st.st_mtim.tv_sec)>(st.st_mtim.tv_sec, 0));
}

/// The source path a copy's record holds; nothing when there is no record, or it cannot be read
/// or is empty (the copy is then swept as one without a record).
std::optional<fs::path> read_mirror_record(const fs::path& record) {
  const int fd = ::open(record.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  std::array<char, 4096> buffer{};
  for (;;) {
    const auto n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || bytes.size() + static_cast<std::size_t>(n) > kMaxRecordBytes) {
      if (n != 0) bytes.clear();
      break;
    }
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (bytes.empty()) return std::nullopt;
  return fs::path(std::move(bytes));
}

/// Whether a copy's recorded source still gives the key of the copy's name: it exists as a regular
/// file whose path, time and size hash to `key`. The source may lie on a slow or hung mount.
bool recorded_source_unchanged(const fs::path& source, std::string_view key) {
  struct stat st {};
  if (stat_source(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return mirror_key(source, mtime_secs(st), static_cast<std::uint64_t>(st.st_size)) == key;
}

/// Writes a copy's record; a failure (a full disk, something else of that name) is said in a
/// diagnostic line: the copy then plays and stays for this run, but the next run takes it as it
/// takes an older version's copies. Under g_folder_mutex.
void write_mirror_record(const fs::path& record, const fs::path& source) {
  if (auto written = replace_file_atomically(record, source.native()); !written)
    write_diag_line(fmt::format("[video-viewer] mirror record could not be written record={} source={} error={}",
                                quoted_path(record), quoted_path(source), written.error()));
}

/// Notes a mirror as returned to a caller. Under g_folder_mutex.
void hand_out(const fs::path& mirror, bool copy) { g_handed_out[mirror.native()] = {copy, ++g_hand_out_seq}; }

bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

/// "KEY.PID.NANOS.part": the process id, or nothing for any other name.
std::optional<std::string_view> part_file_pid(std::string_view name) {
  if (name.size() < 64 + 8 || !is_lower_hex(name.substr(0, 64)) || name[64] != '.' || !name.ends_with(".part"))
    return std::nullopt;
  std::string_view middle = name.substr(65, name.size() - 65 - 5);
  const auto dot = middle.find('.');
  if (dot == std::string_view::npos || !is_digits(middle.substr(0, dot)) || !is_digits(middle.substr(dot + 1)))
    return std::nullopt;
  return middle.substr(0, dot);
}

/// "KEY.EXT" with EXT of 1 to 12 lower-case letters and digits.
bool is_mirror_file_name(std::string_view name) {
  if (name.size() < 66 || name.size() > 64 + 1 + 12 || !is_lower_hex(name.substr(0, 64)) || name[64] != '.')
    return false;
  return std::all_of(name.begin() + 65, name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

/// "KEY.EXT.source": the name of the mirror file the record belongs to; nothing for any other name.
std::optional<std::string_view> record_mirror_name(std::string_view name) {
  constexpr std::string_view suffix = ".source";
  if (!name.ends_with(suffix)) return std::nullopt;
  const std::string_view mirror = name.substr(0, name.size() - suffix.size());
  if (!is_mirror_file_name(mirror)) return std::nullopt;
  return mirror;
}

}  // namespace

fs::path mirror_record_path(const fs::path& mirror) {
  fs::path record = mirror;
  record += ".source";
  return record;
}

bool has_still_image_signature(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::array<unsigned char, 65536> buffer{};
  const auto n = ::read(fd, buffer.data(), buffer.size());
  ::close(fd);
  if (n < 4) return false;
  const auto has = [&](std::size_t at, std::string_view bytes) {
    return static_cast<std::size_t>(n) >= at + bytes.size() && std::memcmp(buffer.data() + at, bytes.data(), bytes.size()) == 0;
  };
  if (has(0, "\xFF\xD8\xFF")) return true;
  if (has(0, "\x89PNG\r\n\x1A\n")) return true;
  if (has(0, "GIF") && (has(3, "87a") || has(3, "89a"))) return true;
  if (has(0, "BM")) return true;
  return has(0, "RIFF") && has(8, "WEBP");
}

std::string mirror_extension(const fs::path& source) {
  const std::string name = source.filename().native();
  const auto dot = name.rfind('.');
  std::string out;
  if (dot != std::string::npos && dot != 0 && name != "..") {
    const std::string ext = name.substr(dot + 1);
    if (lossy_utf8(ext) == ext) {
      for (char c : ascii_lower(ext))
        if (out.size() < 12 && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) out += c;
    }
  }
  return out.empty() ? "mp4" : out;
}

std::string mirror_key(const fs::path& source, std::uint64_t mtime_secs, std::uint64_t length) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  // The path's own bytes: two names that differ only in bytes that are no UTF-8 get two keys.
  const std::string& bytes = source.native();
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  std::array<std::uint8_t, 16> numbers{};
  for (std::size_t i = 0; i < 8; ++i) {
    numbers[i] = static_cast<std::uint8_t>(mtime_secs >> (8 * i));
    numbers[8 + i] = static_cast<std::uint8_t>(length >> (8 * i));
  }
  blake3_hasher_update(&hasher, numbers.data(), numbers.size());
  std::array<std::uint8_t, BLAKE3_OUT_LEN> digest{};
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  std::string out;
  for (const auto b : digest) out += fmt::format("{:02x}", b);
  return out;
}

void set_mirror_link_for_tests(LinkFunction link) {
  std::lock_guard lock(g_link_mutex);
  g_link = std::move(link);
}

void set_mirror_source_stat_for_tests(SourceStatFunction stat_function) {
  std::lock_guard lock(g_link_mutex);
  g_source_stat = std::move(stat_function);
}

void sweep_mirror_folder(const fs::path& folder, const fs::path& own) {
  if (g_sweeping.exchange(true)) return;
  struct Done {
    ~Done() { g_sweeping = false; }
  } done;

  // A lone mirror file that may go: a copy, or a hard link whose user's file is gone.
  struct Candidate {
    fs::path entry;
    std::string key;
    dev_t dev = 0;
    ino_t ino = 0;
    std::optional<fs::path> source;  ///< the record's
    bool keep = false;
  };
  std::vector<Candidate> candidates;
  std::uint64_t started = 0;
  const std::string own_pid = std::to_string(::getpid());
  {
    std::lock_guard lock(g_folder_mutex);
    started = g_hand_out_seq;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path entry = it->path();
      const std::string name = entry.filename().native();
      struct stat st {};
      // Links are not followed: only files this folder itself holds are ever removed.
      if (::lstat(entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (auto pid = part_file_pid(name)) {
        // Left by another run of the program, which can no longer finish it.
        if (*pid != own_pid) remove_quietly(entry);
        continue;
      }
      if (auto mirror_name = record_mirror_name(name)) {
        // A record outlives its copy only when something else removed the copy.
        struct stat mirror_st {};
        if (::lstat((folder / *mirror_name).c_str(), &mirror_st) != 0 && errno == ENOENT) remove_quietly(entry);
        continue;
      }
      if (!is_mirror_file_name(name) || entry == own || st.st_nlink != 1) continue;
      auto source = read_mirror_record(mirror_record_path(entry));
      // A copy this run handed out without a record (its write failed) stays for this run.
      if (const auto handed = g_handed_out.find(entry.native());
          !source && handed != g_handed_out.end() && handed->second.copy)
        continue;
      candidates.push_back({entry, name.substr(0, 64), st.st_dev, st.st_ino, std::move(source)});
    }
  }

  // The recorded sources may lie on a slow or hung mount: they are looked at without the lock,
  // so the other steps that name mirrors go on meanwhile.
  for (auto& c : candidates)
    if (c.source) c.keep = recorded_source_unchanged(*c.source, c.key);

  std::lock_guard lock(g_folder_mutex);
  const std::set<std::string> served = playback_session_table().paths();
  for (const auto& c : candidates) {
    if (c.keep) continue;
    // Nothing changed since the look: the same file, still a single link, with the same record,
    // not handed out meanwhile, and no session plays it.
    struct stat st {};
    if (::lstat(c.entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != c.dev || st.st_ino != c.ino ||
        st.st_nlink != 1)
      continue;
    const auto handed = g_handed_out.find(c.entry.native());
    if (handed != g_handed_out.end() && handed->second.seq > started) continue;
    const fs::path record = mirror_record_path(c.entry);
    if (read_mirror_record(record) != c.source) continue;
    auto canonical = simplified_canonical(c.entry);
    if (canonical && served.contains(path_to_slash_string(*canonical))) continue;
    remove_quietly(c.entry);
    remove_quietly(record);
    if (handed != g_handed_out.end()) g_handed_out.erase(handed);
  }
}

MediaResult<fs::path> mirror_video_cached_path(shell::App& app, std::string_view path_text) {
  guess_video_mime("mirror_video_cached_path", path_text);
  if (!is_video_path(fs::path(std::string(path_text)))) {
    video_viewer_prepare_fail(path_text, "not a video file (is_video_path=false)");
    return std::unexpected("not a video file");
  }
  const fs::path resolved = resolve_input_path(existing_or_trimmed(path_text));
  path_check_log("mirror.resolved", resolved);
  std::error_code ec;
  if (!fs::is_regular_file(resolved, ec) || ec) return std::unexpected("video not found: " + quoted_path(resolved));

  auto canonical = simplified_canonical(resolved);
  const fs::path source = canonical ? *canonical : resolved;
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0 || st.st_size == 0) return std::unexpected("video file appears empty");
  if (has_still_image_signature(source))
    return std::unexpected("resolved video path contains still-image bytes (wrong file?): " + quoted_path(source));

  const auto length = static_cast<std::uint64_t>(st.st_size);
  const std::string key = mirror_key(source, mtime_secs(st), length);

  auto data = app.local_data_dir();
  if (!data) return std::unexpected("cache dir: " + data.error());
  const fs::path folder = *data / "video_playback";
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected("create video_playback: " + system_error_text(ec.value()));
  const fs::path mirror = folder / (key + "." + mirror_extension(source));
  sweep_mirror_folder(folder, mirror);

  const fs::path record = mirror_record_path(mirror);
  {
    // The look and the removal of an unfit file are one step, so a mirror that another call
    // publishes meanwhile is found, not removed.
    std::lock_guard lock(g_folder_mutex);
    struct stat existing {};
    if (::stat(mirror.c_str(), &existing) == 0 && static_cast<std::uint64_t>(existing.st_size) == length &&
        S_ISREG(existing.st_mode) && !has_still_image_signature(mirror)) {
      // Not the source's own inode: a copy. One without its record (an older version's, or one
      // whose record could not be written) gets it now, as its source is known.
      const bool copy = existing.st_ino != st.st_ino || existing.st_dev != st.st_dev;
      if (copy && read_mirror_record(record) != source) write_mirror_record(record, source);
      hand_out(mirror, copy);
      video_mirror_log(path_text, source, mirror, "cache-hit");
      return mirror;
    }
    remove_quietly(mirror);
    remove_quietly(record);
    g_handed_out.erase(mirror.native());
  }

  const fs::path part = folder / fmt::format("{}.{}.{}.part", key, ::getpid(), unix_nanos_text());
  bool copied = false;
  if (make_link(source.c_str(), part.c_str()) != 0) {
    const std::string link_error = system_error_text(errno);
    if (auto copy = copy_bytes(source, part); !copy)
      return std::unexpected(fmt::format("mirror video failed (hard_link={}, copy={})", link_error, copy.error()));
    copied = true;
  }
  {
    std::lock_guard lock(g_folder_mutex);
    // The record comes first, so the copy is never seen under its name without it. Without a
    // record (a write that failed) the copy still plays and stays for this run, as a mirror
    // handed out; the next run takes it as it takes an older version's copies.
    if (copied) write_mirror_record(record, source);
    if (::rename(part.c_str(), mirror.c_str()) != 0) {
      const std::string error = system_error_text(errno);
      remove_quietly(part);
      if (copied) remove_quietly(record);
      return std::unexpected("mirror rename failed: " + error);
    }
    hand_out(mirror, copied);
  }
  if (has_still_image_signature(mirror)) {
    std::lock_guard lock(g_folder_mutex);
    remove_quietly(mirror);
    remove_quietly(record);
    g_handed_out.erase(mirror.native());
    return std::unexpected("mirror produced still-image bytes; source " + quoted_path(source) +
                           " may not be the intended video");
  }
  video_mirror_log(path_text, source, mirror, "created");
  return mirror;
}

MediaResult<std::string> mirror_video_for_webview_asset(shell::App& app, const std::string& path) {
  auto mirror = mirror_video_cached_path(app, path);
  if (!mirror) return std::unexpected(mirror.error());
  return path_to_slash_string(*mirror);
}

}  // namespace lumora
