// The thumbnail producers, as the rest of src/thumbs/ sees them: the disk cache store (names,
// reads, atomic writes, failure markers, purges), the raster and SVG generators with their JPEG
// encoder, and the video, GIF and HEIC/HEIF/AVIF branches of a thumbnail request.
//
// Every function here may be called from any thread. The generators and the request branches
// block (decoding, ffmpeg runs, file I/O): call them on an urgent worker, the backfill pool or
// the blocking pool, never on the dispatch thread or an async task that must stay responsive.
//
// Freshness rule (applies to every reader of the generic and video families): a cache file is
// fresh only for the version of its source that it was made from. Each such file carries a
// source record (source_record.cpp: the source's size and modification time in nanoseconds)
// written by its generator; a file whose record differs in any way from the source as it is now
// (an older time too, as after a restore from a backup or a `cp -p`), or that has no record,
// belongs to another version and is treated as missing. `lookup_thumb_cache`, `thumb_is_cached`,
// the reuse step of `generate_thumb_into_cache` and `video_thumb_request` apply it themselves;
// any other reader of a generic or video file for a known source (the disk-cache reply for PDF,
// SVG and video files) reads through `read_cache_file_for_source` instead of `read_cache_file`.
// imgff names carry the source's time and length, so they never need it.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "imaging/imaging.hpp"
#include "media/media.hpp"
#include "thumbs/thumbs.hpp"

namespace vips {
class VImage;
}

namespace lumora {

namespace shell {
class App;
}
class CommandTable;


// ---------------------------------------------------------------------------------------------
// Naming

/// The cache folder: the local data folder joined with "thumbs", created with its parents at
/// every call (a failure ignored). Empty when there is no local data folder: then there is no
/// disk cache, and every cache file name below is empty too (nothing is read, written or purged).
std::filesystem::path thumbs_dir(shell::App& app);

/// The key of the ffmpeg-made (imgff) and video families: like `thumb_identity_key`, but the
/// path text is resolved without being trimmed first.
std::string thumb_identity_key_untrimmed(std::string_view path);



/// folder / "{thumb_key_hash(key, size)}.jpg".
std::filesystem::path thumb_cache_file_for_key(const std::filesystem::path& folder, std::string_view key,
                                               std::uint32_t size);
/// The imgff file: named from ("imgff", 0x04, size, the source's mtime seconds, its length, key);
/// one metadata read of the resolved path (time and length 0 when it cannot be read).
std::filesystem::path imgff_cache_path(shell::App& app, std::string_view path, std::uint32_t size);
/// The video file: named from ("video", "_ULTRA_HQ_V13_FULLDIGEST_SHORTFIRST_Q1", 0x04, size, key).
std::filesystem::path video_thumb_cache_path(shell::App& app, std::string_view path, std::uint32_t size);
/// The generic file's stem (64 hex digits) for size 180.
std::optional<std::string> thumb_cache_stem_180(shell::App& app, std::string_view path);

/// The look-up sizes: the size clamped, then 180, 200, 220, 256, 320, 400 (each left out when it
/// equals the size as given).
std::vector<std::uint32_t> thumb_size_candidates(std::uint32_t size);

// ---------------------------------------------------------------------------------------------
// Reading

/// The whole file when it is longer than 100 bytes; a file of 100 bytes or less (or whose
/// metadata cannot be read) is deleted and absent; a missing or unreadable file is absent.
std::optional<ThumbBytes> read_cache_file(const std::filesystem::path& file);

/// True when the cache file was made from another version of the source than the one there now:
/// its source record differs from the source's size or modification time, or it has none.
/// False when either file cannot be read (a source out of reach keeps its thumbnail).
bool cache_file_is_stale(const std::filesystem::path& cache_file, const std::filesystem::path& source);


/// True when the file exists and is 100 bytes or less (or its metadata cannot be read); it is then
/// deleted (a failed deletion still answers true).
bool purge_tiny_cache_file(const std::filesystem::path& file);

/// The first usable, fresh generic file over the candidate sizes and key variants.
std::optional<ThumbBytes> lookup_thumb_cache(shell::App& app, std::string_view path, std::uint32_t size);

/// What the look-up of one path works out before it tries any file: the cache folder, the source
/// as `resolve_input_path` (`existing_or_trimmed` (path)) gives it, and the key list, whose first
/// key is `thumb_identity_key` (path). A caller that needs several of these for one path (the
/// backfill's per-entry checks) computes them once.
struct ThumbCacheProbe {
  std::filesystem::path folder;
  std::filesystem::path source;
  std::vector<std::string> keys;
};
ThumbCacheProbe thumb_cache_probe(shell::App& app, std::string_view path);
/// `lookup_thumb_cache` on a probe of the path.
std::optional<ThumbBytes> lookup_thumb_cache_with(const ThumbCacheProbe& probe, std::uint32_t size);
/// `thumb_is_cached` on a probe of the path (unused for gif/heic/heif/avif, whose imgff names
/// are worked out from the path).
bool thumb_is_cached_with(shell::App& app, std::string_view path, const ThumbCacheProbe& probe, std::uint32_t size);

/// gif/heic/heif/avif: a usable imgff file over the candidate sizes; others: `lookup_thumb_cache`.
bool thumb_is_cached(shell::App& app, std::string_view path, std::uint32_t size);

/// More than 3 bytes, starting FF D8 and ending FF D9. A failure prints a diagnostic line when
/// LUMORA_THUMB_VALIDATE is "1" or debug is on.
bool validate_thumb_jpeg(std::string_view source_tag, std::span<const std::uint8_t> bytes);

// ---------------------------------------------------------------------------------------------
// Writing and removal

/// The temporary name of a write: the target with its extension replaced by
/// "{ext}.tmp.{pid}.{nanoseconds}" ("bin" when the target has no extension).
std::filesystem::path cache_temp_path(const std::filesystem::path& target);

/// True for a name `cache_temp_path` makes.
bool is_cache_temp_name(std::string_view name);

/// Writes to an exclusively created temporary file beside the target, then renames it over the
/// target. Errors: "cache write failed: {} ({})", "cache rename failed: {} -> {} ({})".
std::expected<void, std::string> write_cache_file_atomic(const std::filesystem::path& file,
                                                         std::span<const std::uint8_t> bytes);

/// `write_cache_file_atomic` for a thumbnail, which also keeps what its folder's last write said:
/// the first failure of a folder whose writes went well until then is written to the diagnostics
/// (always), once; a success there ends that state, so a later failure is reported again. The
/// caller still answers the picture it made.
std::expected<void, std::string> store_thumb_file(const std::filesystem::path& file,
                                                  std::span<const std::uint8_t> bytes);
/// Whether the last thumbnail write in the folder failed.
bool cache_folder_refuses_writes(const std::filesystem::path& folder);

/// What identifies the version of a source file a thumbnail is made from: its inode, size and
/// modification time. Nothing when the file cannot be read.
struct SourceStamp {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const SourceStamp&) const = default;
};
std::optional<SourceStamp> source_stamp(const std::filesystem::path& source);
/// The stamp of an open file (nothing for a descriptor that cannot be read).
std::optional<SourceStamp> open_file_stamp(int fd);

/// What a thumbnail's source record keeps of the version it was made from.
struct SourceVersion {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const SourceVersion&) const = default;
};
SourceVersion source_version_of(const SourceStamp& stamp);
/// The source's size and time as they are now (links followed); nothing when it cannot be read.
std::optional<SourceVersion> current_source_version(const std::filesystem::path& source);
/// The JPEG with the record of `stamp` put after its SOI and JFIF segments (replacing a record it
/// has). Bytes that are not a JPEG, or no stamp, come back unchanged, so they never count as fresh.
ThumbBytes with_source_record(std::span<const std::uint8_t> jpeg, const std::optional<SourceStamp>& stamp);
/// The record among the segments before the scan, or nothing.
std::optional<SourceVersion> source_record_of(std::span<const std::uint8_t> bytes);
/// Whether the thumbnail bytes were made from the source as it is now (true when the source
/// cannot be read).
bool thumb_bytes_fit_source(std::span<const std::uint8_t> bytes, const std::filesystem::path& source);

/// Removes a thumbnail just written when its source is gone or changed since `before` was
/// taken: the file watcher clears the thumbnails of a deleted or replaced file when it sees the
/// change, which may come while the old picture was still being read. True when it removed it.
bool drop_if_source_changed(const std::filesystem::path& cache_file, const std::filesystem::path& source,
                            const std::optional<SourceStamp>& before);

/// The cache file with its extension replaced by "fail".
std::filesystem::path fail_marker_path(const std::filesystem::path& cache_file);
/// The error text that the cache file's failure marker records, or nothing without one.
std::optional<std::string> fail_marker_text(const std::filesystem::path& cache_file);
/// `fail_marker_is_fresh` at a given moment (nanoseconds since 1970).
bool fail_marker_is_fresh_at(const std::filesystem::path& cache_file, std::uint64_t limit_secs, std::int64_t now_ns);


/// thumb_identity_key, clear_thumb_cache_for and rebuild_thumbnails; called by
/// register_thumbs_commands.
void register_thumb_cache_commands(CommandTable& table);

// ---------------------------------------------------------------------------------------------
// Path helpers (the media kinds by name are in media/media.hpp)

/// The last component when it is valid UTF-8, else the whole text; for log lines.
std::string path_file_name_text(std::string_view path);
/// Appends the key unless `seen` holds it; keeps the first occurrence and arrival order.
void push_unique_key(std::unordered_set<std::string>& seen, std::vector<std::string>& keys, std::string key);

// ---------------------------------------------------------------------------------------------
// Raster and SVG rendering

/// The error text with which a generator stops for an outdated backfill run.
inline constexpr std::string_view backfill_abort_text = "__lum_backfill_abort";


/// Raster sources above this many pixels are refused.
inline constexpr std::uint64_t thumb_max_source_pixels = 96'000'000;

/// The output size of a raster thumbnail: below 1920 fit into size x size (enlarging small
/// images); from 1920 on, fit into 4096 x 4096 only when a side exceeds 4096, else unchanged.
ThumbDims thumb_output_dims(std::uint32_t width, std::uint32_t height, std::uint32_t size);

/// Why a source is not thumbnailed at all: "thumb source metadata: {} ({})", "file too small"
/// (below 1000 bytes). No reason: nullopt.
std::optional<std::string> thumb_source_skip_reason(const std::filesystem::path& path);

/// Baseline JFIF, YCbCr 1x1 sampling, quality 85 (standard tables), metadata stripped, alpha
/// dropped without blending. Error: "jpeg encode failed: {}".
std::expected<ThumbBytes, std::string> encode_thumb_jpeg(const vips::VImage& image);

/// The thumbnail JPEG's quality.
inline constexpr int thumb_jpeg_quality = 85;

/// An 8-bit RGB picture, rows packed (width x 3 bytes each).
struct Rgb8Picture {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> pixels;
};

/// The JPEG route of the raster generator (jpeg_fast.cpp). `open` opens the file and reads its
/// header through a read buffer that the calling thread keeps; it answers false for anything the
/// route does not take (not a JPEG by content, CMYK or YCCK, a damaged header), which then goes
/// the general way. The file stays open, and the header read, until the object goes or opens
/// another: `decode_fitted` goes on from there (a second decode, or one after another source of
/// the thread has read, reads the file again from its start). `decode_fitted` decodes at the
/// smallest DCT scale (1/8, 1/4, 1/2, 1) that still covers want_w x want_h (stored orientation)
/// and shrinks by block averages to exactly that size; nothing when the target is larger than the
/// picture, when the decoded picture would exceed 64 MiB (libvips shrinks those while streaming),
/// or when the decoder reports an error or a warning (damaged or truncated data: the general
/// decoder then decides). `stamp` is the open file's, so it names the version that is decoded
/// even when the name has been given to another file since. `damaged` tells, after a
/// `decode_fitted` that gave nothing, whether the decoder reported damage (the picture then fits
/// in the 64 MiB). Use one object on one thread, `open` before `decode_fitted`.
class JpegThumbSource {
 public:
  JpegThumbSource();
  JpegThumbSource(const JpegThumbSource&) = delete;
  JpegThumbSource& operator=(const JpegThumbSource&) = delete;
  ~JpegThumbSource();
  /// With `keep_icc_profile`, the file's ICC profile is read with the header (`icc_profile`).
  bool open(const std::string& file, bool keep_icc_profile = false);
  /// The ICC profile the last `open` read, when asked to: put together from the APP2
  /// "ICC_PROFILE" segments in their numbered order; empty when there is none, a segment is
  /// missing, out of range or repeated, or the file is no JPEG. Read whether the route takes the
  /// picture or not.
  const std::vector<std::uint8_t>& icc_profile() const { return icc_; }
  /// Whether the last `open` took the file.
  bool taken() const { return taken_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::optional<SourceStamp> stamp() const;
  std::optional<Rgb8Picture> decode_fitted(std::uint32_t want_w, std::uint32_t want_h);
  bool damaged() const { return damaged_; }

 private:
  struct Header;
  bool read_header(std::vector<std::uint8_t>* icc = nullptr);
  void close();
  int fd_ = -1;
  std::uint32_t width_ = 0, height_ = 0;
  bool taken_ = false;
  bool damaged_ = false;
  std::unique_ptr<Header> header_;
  std::vector<std::uint8_t> icc_;
};

/// The ICC profile of the JPEG at `path` (`JpegThumbSource::icc_profile`).
std::vector<std::uint8_t> jpeg_icc_profile(const std::string& path);

/// `generate_thumb_into_cache` with the JPEG source that the caller has opened on the resolved
/// path and that the route takes (`taken`): the file is neither opened nor its header read again.
std::expected<ThumbBytes, std::string> generate_thumb_from_jpeg_source(shell::App& app, std::string_view path,
                                                                       std::uint32_t size,
                                                                       const std::filesystem::path& cache_file,
                                                                       const ThumbAbortContext* abort,
                                                                       std::optional<std::string_view> tag,
                                                                       JpegThumbSource& opened);
/// The same with `resolved` = `resolve_input_path` (path), which the caller has worked out already.
std::expected<ThumbBytes, std::string> generate_thumb_from_jpeg_source(shell::App& app, std::string_view path,
                                                                       std::uint32_t size,
                                                                       const std::filesystem::path& cache_file,
                                                                       const ThumbAbortContext* abort,
                                                                       std::optional<std::string_view> tag,
                                                                       JpegThumbSource& opened,
                                                                       const std::filesystem::path& resolved);

/// `apply_exif_orientation`'s table on an RGB picture.
Rgb8Picture orient_rgb8(Rgb8Picture picture, std::uint8_t orientation);

/// `encode_thumb_jpeg` for an RGB picture, through libjpeg-turbo: the same form (baseline JFIF,
/// 1x1 sampling, quality 85 with the standard tables, no metadata) and the same error texts.
std::expected<ThumbBytes, std::string> encode_thumb_jpeg_rgb8(const Rgb8Picture& picture);


/// The SVG generator (never enlarges; transparent areas come out black). Does not look at an
/// existing cache file. Errors: the bare skip reason, "SVG read failed: {}", "SVG parse failed: {}",
/// "SVG has zero dimensions", "SVG pixmap alloc failed", "SVG rgba buffer size mismatch",
/// "jpeg encode failed: {}", "SVG thumb cache: {}".
std::expected<ThumbBytes, std::string> render_svg_thumbnail(std::string_view path, std::uint32_t size,
                                                            const std::filesystem::path& cache_file);

// ---------------------------------------------------------------------------------------------
// Video thumbnails (the video branch of get_thumbnail_binary)

/// Whole seconds from the file's modification time to now; 0 when in the future; -1 when unknown.
std::int64_t file_age_secs(const std::filesystem::path& path);

/// Memory entries are served while at most this many seconds old.
inline constexpr std::uint64_t video_mem_cache_max_age_secs = 180;
/// "v13_vid_thumb", NUL, key, NUL, size in decimal.
std::string video_mem_cache_key(std::string_view key, std::uint32_t size);
/// The entry when it is at most 180 s old at `now_secs`; an older entry is dropped.
std::shared_ptr<const ThumbBytes> video_mem_cache_get(const std::string& mem_key, std::uint64_t now_secs);
/// Stores the bytes with their time; also drops every entry already past its age.
void video_mem_cache_store(const std::string& mem_key, std::shared_ptr<const ThumbBytes> bytes,
                           std::uint64_t stored_at_secs);
/// Removes one entry (clear_thumb_cache_for).
void video_mem_cache_remove(const std::string& mem_key);
/// The number of entries held (for tests and statistics).
std::size_t video_mem_cache_size();

/// The video branch. `path` as received, `key` its identity key, `resolved` the resolved source,
/// `io` the ffmpeg input text, `bypass` the viewerBypassVideoPosterCache flag. Answers the JPEG
/// bytes (memory cache, fresh video cache file, or a new ffmpeg frame) or ffmpeg's error text.
/// The caller builds the reply: build_thumbnail_reply(*bytes, pathHash, key).
std::expected<std::shared_ptr<const ThumbBytes>, std::string> video_thumb_request(
    shell::App& app, std::string_view path, std::uint32_t size, std::string_view key,
    const std::filesystem::path& resolved, std::string_view io, bool bypass);

// ---------------------------------------------------------------------------------------------
// GIF, HEIC, HEIF and AVIF thumbnails (the imgff branch of get_thumbnail_binary)

/// The imgff branch for the extensions "gif", "heic", "heif" and "avif" (`extension` as
/// `thumb_path_extension` gives it). Answers a valid imgff cache file, else makes the frame
/// (GIF through ffmpeg; HEIC/HEIF/AVIF through the media tools' HEIC routine), checks and
/// stores it. Errors: "ffmpeg failed for {}: {}", "heif decode failed in Lumora (ffmpeg/libheif):
/// {} — see Settings > Linux compatibility", "{} ffmpeg returned invalid jpeg". The caller builds
/// the reply: build_thumbnail_reply(bytes, pathHash, key).
std::expected<ThumbBytes, std::string> imgff_thumb_request(shell::App& app, std::string_view path,
                                                           std::uint32_t size, std::string_view key,
                                                           std::string_view io, std::string_view extension);

/// The GIF run: first frame, scaled down to fit N x N (N = size clamped), JPEG through ffmpeg into
/// a temporary "lmgif_" file. Error: "gif thumbnail: empty output file", ffmpeg's stderr text, or
/// the runner's error.
std::expected<ThumbBytes, std::string> gif_thumbnail_ffmpeg(shell::App& app, std::string_view io,
                                                            std::uint32_t size);

}  // namespace lumora
