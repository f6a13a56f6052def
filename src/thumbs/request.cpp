// The thumbnail request (get_thumbnail_binary): the disk-cache fast path, then the per-key
// generation lock and the branch of the file's kind; and the per-key lock map itself.
#include <fmt/format.h>

#include "core/diagnostics.hpp"
#include "core/path_keys.hpp"
#include "media/media.hpp"
#include "pdf/pdf.hpp"
#include "thumbs/pipeline.hpp"
#include "thumbs/thumbs_internal.hpp"

namespace lumora {

// ---------------------------------------------------------------------------------------------
// The lock map

struct ThumbKeyLocks::Entry {
  // Read and written only under the map's mutex_: set by the request whose wait ends, cleared by
  // unlock.
  bool locked = false;
  std::size_t users = 0;  ///< the holder and every waiter
  // One condition per key, waited on with the map's shared mutex, so releasing one key wakes no
  // request that waits for another.
  std::condition_variable turn;
};

// The source loses its owner, so its destructor releases nothing and the key is unlocked once, by
// the new guard.
ThumbKeyLocks::Guard::Guard(Guard&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), key_(std::move(other.key_)) {}

// The key held so far is released before the other guard's key is taken over. Without the self
// check, a guard moved onto itself would give up its own lock.
ThumbKeyLocks::Guard& ThumbKeyLocks::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    key_ = std::move(other.key_);
  }
  return *this;
}

ThumbKeyLocks::Guard::~Guard() { release(); }

void ThumbKeyLocks::Guard::release() {
  // owner_ is emptied before the unlock, so a second release, or the destructor after an explicit
  // one, does nothing.
  if (auto* owner = std::exchange(owner_, nullptr)) owner->unlock(key_);
}

// Blocks until no other request holds the key. Each caller is counted before it waits, which keeps
// the entry in the map: with A holding and B waiting, users is 2; A's unlock makes it 1 and wakes
// B, and B's unlock makes it 0 and erases the entry.
ThumbKeyLocks::Guard ThumbKeyLocks::lock(const std::string& key) {
  std::unique_lock lock(mutex_);
  auto& slot = entries_[key];
  if (!slot) slot = std::make_shared<Entry>();
  // A copy of the pointer, not the reference into the map, is used across the wait, because other
  // keys come and go while the mutex is released.
  auto entry = slot;
  ++entry->users;
  entry->turn.wait(lock, [&] { return !entry->locked; });
  entry->locked = true;
  return Guard(this, key);
}

// Called by the guard that holds the key. Waking one waiter is enough, since only one can take the
// key and its own unlock wakes the next.
void ThumbKeyLocks::unlock(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  auto entry = it->second;
  entry->locked = false;
  // The last request of a key takes its entry with it.
  if (--entry->users == 0) entries_.erase(it);
  else entry->turn.notify_one();
}

std::size_t ThumbKeyLocks::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// Allocated once and not deleted, so a guard released while the process is exiting still finds its
// map.
ThumbKeyLocks& thumb_key_locks() {
  static ThumbKeyLocks* locks = new ThumbKeyLocks();
  return *locks;
}

// The NUL, which a file path cannot contain, keeps key and size apart: without it, key "a1" at
// size 2 and key "a" at size 12 would both give "a12".
std::string thumb_size_key(std::string_view identity_key, std::uint32_t size) {
  std::string out(identity_key);
  out.push_back('\0');
  out += std::to_string(size);
  return out;
}

// ---------------------------------------------------------------------------------------------
// The request

namespace {

using Reply = std::expected<ThumbnailReply, std::string>;

void debug_line(const std::string& line) {
  if (debug_enabled()) write_diag_line(line);
}

// A view without a copy: the string must outlive the span.
std::span<const std::uint8_t> as_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A lookup that fails counts as a missing file, because the error_code overload reports the
// failure instead of throwing.
bool source_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

Reply video_branch(shell::App& app, const std::string& path, std::uint32_t size, const std::string& key,
                   const std::string& path_hash, const std::filesystem::path& resolved, const std::string& io,
                   bool bypass) {
  guess_video_mime("get_thumbnail_binary", path);
  if (!source_exists(resolved)) {
    auto e = fmt::format("video file not found: {}", io);
    video_diag_finish("(n/a)", std::nullopt, e, false);
    return std::unexpected(e);
  }
  if (auto reason = thumb_source_skip_reason(resolved)) return std::unexpected(*reason);
  auto bytes = video_thumb_request(app, path, size, key, resolved, io, bypass);
  if (!bytes) return std::unexpected(bytes.error());
  return build_thumbnail_reply(**bytes, path_hash, key);
}

// Within this branch the source checks and the switch come before the cache file, so a PDF that is
// gone or switched off gets an error even when its thumbnail exists. The switch, an exception and
// a render error leave a failure marker; the source checks do not.
Reply pdf_branch(shell::App& app, const std::string& path, std::uint32_t size, const std::string& key,
                 const std::string& path_hash, const std::filesystem::path& resolved, const std::string& io) {
  if (!source_exists(resolved)) return std::unexpected(fmt::format("pdf file not found: {}", io));
  if (auto reason = thumb_source_skip_reason(resolved)) return std::unexpected(*reason);
  const auto gpath = thumb_cache_path(app, path, size);
  // The switch is asked at every request.
  if (pdf_thumbs_disabled()) {
    write_fail_marker(gpath, "pdf thumbs disabled");
    return std::unexpected(std::string("PDF thumbnails disabled (LUMORA_DISABLE_PDF_THUMBS=1)"));
  }
  if (auto bytes = read_cache_file(gpath)) {
    if (validate_thumb_jpeg("pdf_disk_cache", *bytes)) return build_thumbnail_reply(*bytes, path_hash, key);
    std::error_code ec;
    // A cache file that fails validation is removed and the request goes on to render a new one; a
    // failed removal is ignored.
    std::filesystem::remove(gpath, ec);
  }
  // This request already runs on a pool of its own (the wait pool); the render queues there
  // for the engine behind the viewer's PDF commands. A fresh failure marker stops no render.
  const auto stamp = source_stamp(resolved);
  std::expected<std::vector<std::uint8_t>, std::string> rendered;
  // An exception from the renderer becomes an ordinary error with a marker, just like an error it
  // returns.
  try {
    rendered = pdf_thumbnail(path_to_slash_string(resolved), size);
  } catch (const std::exception& e) {
    const auto m = fmt::format("pdf thumb task: {}", e.what());
    write_fail_marker(gpath, m);
    return std::unexpected(m);
  }
  if (!rendered) {
    write_fail_marker(gpath, rendered.error());
    return std::unexpected(rendered.error());
  }
  validate_thumb_jpeg("pdf_render", *rendered);
  // The stamp dates from before the render, so a PDF changed meanwhile carries a record that no
  // longer matches it and reads as stale, not fresh.
  const ThumbBytes bytes = with_source_record(*rendered, stamp);
  // A failed write costs only the cache file: the caller still gets the rendered picture.
  if (auto written = store_thumb_file(gpath, bytes); !written)
    debug_line(fmt::format("[thumb] pdf disk write failed norm={}: {}", key, written.error()));
  return build_thumbnail_reply(bytes, path_hash, key);
}

Reply svg_branch(shell::App& app, const std::string& path, std::uint32_t size, const std::string& key,
                 const std::string& path_hash, const std::filesystem::path& resolved) {
  const auto gpath = thumb_cache_path(app, path, size);
  if (auto bytes = read_cache_file_for_source(gpath, resolved)) return build_thumbnail_reply(*bytes, path_hash, key);
  auto bytes = render_svg_thumbnail(path, size, gpath);
  if (!bytes) {
    // Written to the diagnostics even when debug output is off, unlike the lines that go through
    // debug_line.
    write_diag_line(fmt::format("[thumb] SVG generate failed: {}", bytes.error()));
    return std::unexpected(bytes.error());
  }
  return build_thumbnail_reply(*bytes, path_hash, key);
}

/// A still image: the imgff file of an earlier ffmpeg fallback, else the urgent runtime, else
/// (only when the image library could not decode the file) ffmpeg.
Reply still_branch(shell::App& app, const std::string& path, std::uint32_t size, const std::string& key,
                   const std::string& path_hash, const std::string& io) {
  // Looked up before the urgent runtime, so a picture that once needed ffmpeg is answered from its
  // file without another attempt by the image library.
  const auto ipath = imgff_cache_path(app, path, size);
  if (auto bytes = read_cache_file(ipath)) {
    if (validate_thumb_jpeg("imgff_disk_cache", *bytes)) {
      debug_line(fmt::format("[thumb] imgff cache HIT path={} cache={} bytes={}", path, path_lossy_text(ipath),
                             bytes->size()));
      return build_thumbnail_reply(*bytes, path_hash, key);
    }
    if (env_switch_on("LUMORA_THUMB_VALIDATE"))
      write_diag_line(fmt::format("[thumb] cache invalid -> deleted -> regenerating (imgff) cache={} path={}",
                                  path_lossy_text(ipath), path));
    std::error_code ec;
    std::filesystem::remove(ipath, ec);
  }

  auto urgent = single_thumbnail_body(app, path, size, /*buffer=*/true);
  if (urgent) {
    auto parts = split_data_url(*urgent);
    if (!parts) return std::unexpected(std::string("unexpected thumbnail data url"));
    // Decoding checks the payload and supplies the bytes for the content hash; the reply carries
    // the base64 text as it came.
    auto decoded = base64_decode(parts->payload);
    if (!decoded) return std::unexpected(fmt::format("thumbnail base64 decode failed: {}", decoded.error()));
    return ThumbnailReply{std::move(parts->media_type), std::move(parts->payload), path_hash, blake3_hex(*decoded),
                          key};
  }
  const std::string& u = urgent.error();
  // The cooldown text does not say what went wrong earlier, so the marker beside the normal cache
  // file is read for the cause.
  const bool fallback = urgent_error_allows_ffmpeg_fallback(u) ||
                        (u == thumb_cooldown_text && cooldown_allows_ffmpeg_fallback(thumb_cache_path(app, path, size)));
  if (!fallback) return std::unexpected(u);

  // A fallback that failed on this version of the file (the imgff name carries its time and
  // length) is not run again while its own marker is fresh.
  if (fail_marker_is_fresh(ipath, fail_marker_limit_secs))
    return std::unexpected(fmt::format("{} ; ffmpeg fallback failed: {}", u, thumb_cooldown_text));
  auto frame = ffmpeg_image_thumbnail(app, io, size);
  if (!frame) {
    // This marker belongs to the imgff name, apart from the one of the normal cache file, so the
    // two routes cool down separately.
    write_fail_marker(ipath, frame.error());
    return std::unexpected(fmt::format("{} ; ffmpeg fallback failed: {}", u, frame.error()));
  }
  const auto bytes = as_bytes(*frame);
  validate_thumb_jpeg("imgff_ffmpeg", bytes);
  if (auto written = store_thumb_file(ipath, bytes); !written)
    debug_line(fmt::format("[thumb] imgff cache write failed: {}", written.error()));
  else
    debug_line(fmt::format("[thumb] imgff cache wrote cache={} bytes={}", path_lossy_text(ipath), bytes.size()));
  return build_thumbnail_reply(bytes, path_hash, key);
}

Reply image_branch(shell::App& app, const std::string& path, std::uint32_t size, const std::string& key,
                   const std::string& path_hash, const std::filesystem::path& resolved, const std::string& io) {
  if (!source_exists(resolved)) return std::unexpected(fmt::format("image file not found: {}", io));
  if (auto reason = thumb_source_skip_reason(resolved)) return std::unexpected(*reason);
  std::string lower(path);
  // Folds ASCII letters only; the bytes of other UTF-8 characters stay as they are.
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower.ends_with(".svg")) return svg_branch(app, path, size, key, path_hash, resolved);
  const auto ext = thumb_path_extension(path);
  // These formats do not reach still_branch, so neither the urgent runtime nor its cooldown is
  // asked here.
  if (ext == "gif" || ext == "heic" || ext == "heif" || ext == "avif") {
    auto bytes = imgff_thumb_request(app, path, size, key, io, ext);
    if (!bytes) return std::unexpected(bytes.error());
    return build_thumbnail_reply(*bytes, path_hash, key);
  }
  return still_branch(app, path, size, key, path_hash, io);
}

}  // namespace

// The prefix is the one generate_raster gives to libvips errors on opening or decoding. Its "thumb
// source rejected: " and "jpeg encode failed: " errors do not match, so an oversized picture is
// not handed to ffmpeg. Changing the text there switches the fallback off.
bool urgent_error_allows_ffmpeg_fallback(std::string_view error) { return error.starts_with("thumb open failed: "); }

// Without a marker text the answer is no.
bool cooldown_allows_ffmpeg_fallback(const std::filesystem::path& cache_file) {
  const auto marker = fail_marker_text(cache_file);
  return marker && urgent_error_allows_ffmpeg_fallback(*marker);
}

// Tries the disk cache without a lock, then holds the lock for this key and size until the reply
// is built.
std::expected<ThumbnailReply, std::string> get_thumbnail_binary(shell::App& app, const std::string& path,
                                                                std::uint32_t size, std::optional<bool> bypass_arg) {
  const bool bypass = bypass_arg.value_or(false);
  const auto key = thumb_identity_key(path);
  if (auto hit = read_thumb_disk_cache(app, path, size, key, bypass)) {
    debug_line(fmt::format("[get_thumb_bin] disk cache fast return path={}", path_file_name_text(path)));
    return std::move(*hit);
  }

  // Requests for the same picture at the same size run one after another, while sizes 256 and 512
  // do not wait for each other. The PDF, SVG and still branches look at their cache files again
  // under the lock, so a request that waited can use what the one before it stored.
  auto guard = thumb_key_locks().lock(thumb_size_key(key, size));
  const auto path_hash = thumb_request_hash(key, size);
  const std::filesystem::path as_path{path};
  // Video is judged by the path as requested, and first; PDF by the resolved path.
  const bool video = is_video_path(as_path);
  debug_line(fmt::format("[thumb] req path={} norm={} size={} video={} debugPathHash={} bypassPoster={}", path, key,
                         size, video, path_hash, bypass));
  const auto resolved = resolve_input_path(existing_or_trimmed(path));
  const auto io = to_backslash_path_string(resolved);
  if (video) return video_branch(app, path, size, key, path_hash, resolved, io, bypass);
  if (is_pdf_path(resolved)) return pdf_branch(app, path, size, key, path_hash, resolved, io);
  return image_branch(app, path, size, key, path_hash, resolved, io);
}

}  // namespace lumora
