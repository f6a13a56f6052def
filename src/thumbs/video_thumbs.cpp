// Video thumbnails: the 180-second memory cache, the video cache file and ffmpeg poster frames.
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "core/diagnostics.hpp"
#include "core/path_keys.hpp"
#include "media/media.hpp"
#include "thumbs/thumbs_internal.hpp"

namespace lumora {

namespace fs = std::filesystem;

namespace {

struct MemEntry {
  std::shared_ptr<const ThumbBytes> bytes;
  // Seconds since the epoch, as supplied by whoever stores the entry.
  std::uint64_t stored_at = 0;
};

struct VideoMemCache {
  std::mutex mutex;
  std::unordered_map<std::string, MemEntry> entries;
};

// The local static is built on first use, and the language makes that safe when several threads
// arrive together.
VideoMemCache& mem_cache() {
  static VideoMemCache cache;
  return cache;
}

std::uint64_t entry_age(const MemEntry& entry, std::uint64_t now) {
  // If the clock was set back, the unsigned subtraction would wrap to a huge age. Stored at 1000,
  // an entry has age 100 at 1100 and age 0 at 990.
  return entry.stored_at > now ? 0 : now - entry.stored_at;
}

std::uint64_t now_secs() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which would turn into a huge unsigned value.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::span<const std::uint8_t> view(const ThumbBytes& bytes) { return {bytes.data(), bytes.size()}; }

}  // namespace

std::string video_mem_cache_key(std::string_view key, std::uint32_t size) {
  std::string out = "v13_vid_thumb";
  // The zero bytes keep the fields apart. Without them, key "a1" with size 20 and key "a" with
  // size 120 would both end in "a120".
  out.push_back('\0');
  out.append(key);
  out.push_back('\0');
  out += std::to_string(size);
  return out;
}

std::shared_ptr<const ThumbBytes> video_mem_cache_get(const std::string& mem_key, std::uint64_t now) {
  auto& cache = mem_cache();
  std::lock_guard lock(cache.mutex);
  const auto it = cache.entries.find(mem_key);
  if (it == cache.entries.end()) return nullptr;
  // The limit itself still counts as valid: with 180 seconds, an entry aged 180 is served and one
  // aged 181 is erased.
  if (entry_age(it->second, now) > video_mem_cache_max_age_secs) {
    cache.entries.erase(it);
    return nullptr;
  }
  // The caller gets shared ownership, so the bytes outlive a later removal of the entry.
  return it->second.bytes;
}

void video_mem_cache_store(const std::string& mem_key, std::shared_ptr<const ThumbBytes> bytes,
                           std::uint64_t stored_at) {
  auto& cache = mem_cache();
  std::lock_guard lock(cache.mutex);
  // Entries past their age are never served again: drop them so the map holds only the last
  // 180 seconds of posters.
  std::erase_if(cache.entries,
                [&](const auto& item) { return entry_age(item.second, stored_at) > video_mem_cache_max_age_secs; });
  // Storing an existing key replaces its bytes and restarts its age. Reading an entry does not
  // extend it.
  cache.entries[mem_key] = MemEntry{std::move(bytes), stored_at};
}

void video_mem_cache_remove(const std::string& mem_key) {
  auto& cache = mem_cache();
  std::lock_guard lock(cache.mutex);
  cache.entries.erase(mem_key);
}

std::size_t video_mem_cache_size() {
  auto& cache = mem_cache();
  std::lock_guard lock(cache.mutex);
  return cache.entries.size();
}

std::int64_t file_age_secs(const fs::path& path) {
  struct stat st {};
  // A failed stat gives -1, distinct from the 0 of a file modified just now.
  if (::stat(path.c_str(), &st) != 0) return -1;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  // Nanoseconds are kept until the final division. Modified at 10.9 s and read at 12.1 s, the file
  // is 1 second old; subtracting whole seconds would say 2.
  const std::int64_t modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  // A modification time in the future counts as age 0, so a negative result can only mean a failed
  // stat.
  if (modified_ns > now_ns) return 0;
  return (now_ns - modified_ns) / 1'000'000'000;
}

// Tries memory, then the disk file, then ffmpeg, and each later source fills the memory cache.
// With bypass both reads are skipped but the new poster is still written to both places, replacing
// what was there.
std::expected<std::shared_ptr<const ThumbBytes>, std::string> video_thumb_request(
    shell::App& app, std::string_view path, std::uint32_t size, std::string_view key, const fs::path& resolved,
    std::string_view io, bool bypass) {
  const bool debug = debug_enabled();
  const std::string memkey = video_mem_cache_key(key, size);
  // Read once for the lookup and the stores, so an entry ages from the start of the request and
  // ffmpeg's running time counts towards its limit.
  const std::uint64_t now = now_secs();

  if (!bypass) {
    // A memory hit returns without looking at the source file, so a changed video shows its new
    // poster only once the entry has expired, been removed or been bypassed.
    if (auto hit = video_mem_cache_get(memkey, now)) {
      if (debug) {
        write_diag_line(fmt::format("[thumb] video mem HIT norm={} bytes={} contentHash={}", key, hit->size(),
                                    blake3_hex(view(*hit))));
      }
      return hit;
    }
  }

  const fs::path vpath = video_thumb_cache_path(app, path, size);
  if (debug) write_diag_line(fmt::format("[thumb] video cache disk norm={} path={}", key, path_lossy_text(vpath)));
  const std::int64_t age = file_age_secs(resolved);

  if (!bypass) {
    if (auto bytes = read_cache_file_for_source(vpath, resolved)) {
      validate_thumb_jpeg("video_disk_cache", view(*bytes));
      auto shared = std::make_shared<const ThumbBytes>(std::move(*bytes));
      if (debug) {
        write_diag_line(fmt::format("[thumb] video disk HIT norm={} bytes={} age_secs={} contentHash={}", key,
                                    shared->size(), static_cast<std::uint64_t>(age), blake3_hex(view(*shared))));
      }
      video_mem_cache_store(memkey, shared, now);
      return shared;
    }
  }

  // Affects only the log: a source modified less than 8 seconds ago goes to ffmpeg like any other.
  if (age >= 0 && age < 8 && debug) {
    write_diag_line(fmt::format("[thumb] video disk MISS unstable norm={} age_secs={} -> ffmpeg once", key, age));
  }

  // Taken before ffmpeg reads the video. If the file changes meanwhile, the record describes the
  // earlier state and does not tie an old frame to the new contents.
  const auto stamp = source_stamp(resolved);
  auto frame = ffmpeg_image_thumbnail(app, std::string(io), size);
  if (!frame) {
    // Logged even without debug. Nothing is cached on failure, so the next request runs ffmpeg
    // again.
    write_diag_line(fmt::format("[thumb] video get_thumbnail_binary ffmpeg FAIL norm_key={} io_path={} err={}", key, io,
                                frame.error()));
    return std::unexpected(std::move(frame.error()));
  }
  // The check sees the plain frame, before the source record is added to the bytes that get stored
  // and returned.
  validate_thumb_jpeg("video_ffmpeg", std::span(reinterpret_cast<const std::uint8_t*>(frame->data()), frame->size()));
  auto shared = std::make_shared<const ThumbBytes>(
      with_source_record(std::span(reinterpret_cast<const std::uint8_t*>(frame->data()), frame->size()), stamp));
  if (debug) {
    write_diag_line(fmt::format("[thumb] video ffmpeg OK norm={} bytes={} outContentHash={}", key, shared->size(),
                                blake3_hex(view(*shared))));
  }
  // A failed disk write does not fail the request: the poster still goes into memory and back to
  // the caller.
  if (auto written = store_thumb_file(vpath, view(*shared)); !written) {
    if (debug) write_diag_line(fmt::format("[thumb] video disk write failed norm={}: {}", key, written.error()));
  } else if (debug) {
    write_diag_line(fmt::format("[thumb] video disk wrote norm={} bytes={}", key, shared->size()));
  }
  video_mem_cache_store(memkey, shared, now);
  return shared;
}

}  // namespace lumora
