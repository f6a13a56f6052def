// Batch conversion inside src/batch/: the folder batch, the convert trace, the conversion of one
// file and the animated conversion through ffmpeg. The rest of the program reaches it only through
// the commands that register_convert_commands declares.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vips {
class VImage;
}

namespace lumora {

namespace shell {
class App;
}
class CommandTable;

template <class T>
using ConvertResult = std::expected<T, std::string>;

// ---------------------------------------------------------------------------------------------
// Records

/// The reply of run_batch_v2: {total, success, failed, skipped} in that order.
struct BatchResult {
  std::uint64_t total = 0;
  std::uint64_t success = 0;
  std::uint64_t failed = 0;
  std::uint64_t skipped = 0;  ///< files left out because a file already stood at their destination
  bool operator==(const BatchResult&) const = default;
};
void to_json(nlohmann::ordered_json& out, const BatchResult& result);

/// The options of one conversion; the batch leaves both bounds absent.
struct ConvertOptions {
  std::string format;                ///< as stored; compared trimmed and lower-cased
  std::optional<std::uint32_t> max_w;
  std::optional<std::uint32_t> max_h;
  std::uint8_t quality = 85;  ///< JPEG, HEIF, AVIF, lossy WebP and animated WebP quality (clamped to 1..100)
};

// ---------------------------------------------------------------------------------------------
// Trace (trace.cpp)

/// "[convert] " + message to standard error, to convert-trace.log in the configuration folder
/// (one O_APPEND write per line, so lines of concurrent workers never interleave) and as the event
/// "convert_trace" (the message alone). Never fails. Any thread.
void write_convert_trace(shell::App& app, std::string_view message);

/// convert-trace.log in the configuration folder, when that folder resolves.
std::optional<std::filesystem::path> convert_trace_log_path(shell::App& app);

// ---------------------------------------------------------------------------------------------
// Names and extensions (convert_names.cpp)

/// The text trimmed of white space and ASCII lower-cased.
std::string normalized_format(std::string_view format);

/// The extension of the path's file name (after its last dot, none for "x" or ".x"), lower-cased;
/// empty when missing or not valid UTF-8.
std::string convert_extension(const std::filesystem::path& path);

/// The destination extension for a format and a source ("jpeg" -> "jpg", "apng" -> "png"; other
/// formats keep the source's kind, "tif" -> "tiff", unknown -> "jpg"). Never fails.
std::string resolve_target_ext(std::string_view format, const std::filesystem::path& source);

/// "gif", "apng" or "webp": the format when it names one, else the target extension decides.
std::string animated_output_kind(std::string_view format, std::string_view target_ext);

/// The walk's filter: a regular file (not a link) whose lower-cased UTF-8 extension is one of
/// jpg png bmp gif jpeg webp tiff heic heif avif apng.
bool batch_input_filter(const std::filesystem::directory_entry& entry);

// ---------------------------------------------------------------------------------------------
// Staged outputs (convert_output.cpp)

/// A file created exclusively beside a destination, under a unique name that keeps the
/// destination's extension last; removed on destruction unless committed.
class StagedOutput {
 public:
  /// Creates the empty file; the I/O error's text when it cannot.
  static ConvertResult<StagedOutput> create(const std::filesystem::path& destination);
  StagedOutput(StagedOutput&& other) noexcept;
  StagedOutput& operator=(StagedOutput&&) = delete;
  StagedOutput(const StagedOutput&) = delete;
  ~StagedOutput();

  const std::filesystem::path& path() const { return temp_; }
  const std::filesystem::path& destination() const { return destination_; }
  /// Renames the file into place, never over anything that stands at the destination (then the
  /// error is `kept_existing_text` of it); on failure the file is removed and the error returned.
  ConvertResult<void> commit();

 private:
  StagedOutput(std::filesystem::path temp, std::filesystem::path destination)
      : temp_(std::move(temp)), destination_(std::move(destination)) {}
  std::filesystem::path temp_, destination_;
  bool done_ = false;
};

/// "既にあるファイルは置き換えません: {destination}": an output not put in place because a file
/// the batch did not write already stands at its destination. The batch counts it as skipped.
std::string kept_existing_text(const std::filesystem::path& destination);

// ---------------------------------------------------------------------------------------------
// One file (convert_one.cpp, convert_heic.cpp, convert_writers.cpp)

/// Converts one file by the three routes. The destination's folder must exist. The output is
/// written beside the destination and renamed into place only when it was written and checked.
ConvertResult<void> convert_one(shell::App& app, const std::filesystem::path& source,
                                const std::filesystem::path& destination, const ConvertOptions& options);

/// The whole picture decoded by content into a reused pixel buffer (pixel_buffers.cpp); the
/// buffer is free again once the last image over it closes. The texts are the decoder's, or the
/// OS error when the file cannot be read.
ConvertResult<vips::VImage> decode_to_pixel_buffer(const std::filesystem::path& source);
/// Unmaps the pixel buffers that no image holds (a batch calls it when it ends).
void release_idle_pixel_buffers();

/// Baseline JPEG of the image as 8-bit RGB, quality clamped to 1..100, no metadata.
ConvertResult<void> save_jpeg(const std::filesystem::path& destination, const vips::VImage& image,
                              std::uint8_t quality);
/// PNG with the encoder's defaults; the pixels keep their layout.
ConvertResult<void> save_png(const std::filesystem::path& destination, const vips::VImage& image);
/// Still WebP: lossy at the quality given (clamped to 1..100), else lossless; "webp save failed: {}".
ConvertResult<void> save_webp(const std::filesystem::path& destination, const vips::VImage& image,
                              std::optional<std::uint8_t> lossy_quality);

/// Writes the image in the container its target extension names (jpg png webp tiff bmp gif heic
/// heif avif), its colours through with_target_colours; a WebP is lossy at `quality` when
/// `lossy` (the source was), else lossless. "{ext} には書き出せません: {destination}" for any
/// other extension. `shown` is the destination named in that text.
ConvertResult<void> save_by_extension(const std::filesystem::path& path, const std::filesystem::path& shown,
                                      std::string_view target_ext, const vips::VImage& image,
                                      std::uint8_t quality, bool lossy);

/// The picture as the target's writer must get it to render as a colour-managed decode of it:
/// PNG, WebP (an RGB or grey profile) and TIFF keep the ICC profile with the pixels unchanged;
/// for the other targets (JPEG and HEIF are written without metadata, BMP and GIF carry no
/// profile) the pixels are converted from the profile to sRGB and no profile is left. A picture
/// without a profile is returned as it is.
vips::VImage with_target_colours(const vips::VImage& image, std::string_view target_ext);

/// True when the file's bytes are a lossy picture: JPEG, a HEIF container (HEIC, HEIF, AVIF) or
/// a WebP whose picture is VP8. Unreadable files are not.
bool lossy_source(const std::filesystem::path& source);

/// libvips's text of a failure, trailing line ends and blanks removed; clears its error buffer.
std::string library_error(const std::exception& e);

/// Runs one libvips step of a conversion (decoding, saving) while sharing the steps' lock. The
/// library keeps one error buffer for the process, which holds whatever any thread's steps said
/// (warnings of pictures that loaded too); so a failed step runs once more holding the lock alone
/// over an emptied buffer, and its failure text is what that run said. Nothing when either run
/// succeeded.
ConvertResult<void> run_library_step(const std::function<void()>& step);
/// A share of the steps' lock, held while it lives: taken around library work of a conversion that
/// is not a step of its own (another subsystem's decoder), so that none of its lines reaches a
/// failed step's second run. A failed step waiting for the lock alone goes before new shares.
class LibraryStepShare {
 public:
  LibraryStepShare();
  ~LibraryStepShare();
  LibraryStepShare(const LibraryStepShare&) = delete;
  LibraryStepShare& operator=(const LibraryStepShare&) = delete;
};

/// "{ext} には書き出せません: {destination}".
std::string cannot_write_text(std::string_view ext, const std::filesystem::path& destination);

/// The picture's metadata for pixels that stand upright: EXIF orientation 1, and the XMP packet it
/// carries (which the PNG, WebP, TIFF and HEIF writers keep) with its tiff:Orientation 1 too.
vips::VImage with_upright_metadata(const vips::VImage& image);

/// The fit into the bounds (never enlarges; nothing without bounds), area-averaged.
vips::VImage fit_into_bounds(const vips::VImage& image, std::optional<std::uint32_t> max_w,
                             std::optional<std::uint32_t> max_h);

/// The HEIC route (HEIC, HEIF and AVIF sources); `staged` is the output file to write.
ConvertResult<void> convert_heic_route(shell::App& app, const std::filesystem::path& source,
                                       const StagedOutput& staged, std::string_view source_ext,
                                       std::string_view target_ext, const ConvertOptions& options);

// ---------------------------------------------------------------------------------------------
// ffmpeg (ffmpeg_runner.cpp, ffmpeg_animated.cpp, ffmpeg_checks.cpp)

/// Runs ffmpeg once under convert_ffmpeg_lock with the runner's time limit; nothing on exit code 0.
/// "ffmpeg ロック取得失敗: {}", "ffmpeg 初期化失敗: {}", "ffmpeg sidecar 起動失敗: {}",
/// "ffmpeg 変換失敗: {whole standard error}".
ConvertResult<void> run_ffmpeg_sidecar(shell::App& app, const std::vector<std::string>& args);

/// Runs `body` while holding convert_ffmpeg_lock. When the lock is broken, returns false without
/// running it. An exception escaping `body` breaks the lock for good and is rethrown.
bool with_convert_ffmpeg_lock(const std::function<void()>& body);

/// The frames ffmpeg's APNG demuxer reads from the file (at least 1), or nothing.
std::optional<std::uint32_t> count_apng_frames(shell::App& app, const std::filesystem::path& path);

/// The largest "frame=" report of ffmpeg's standard error, lines split at LF and at CR;
/// 0 when none reads.
std::uint32_t max_frame_report(std::string_view stderr_text);

/// True when the bytes are a PNG with an acTL chunk anywhere in its chunk walk.
bool has_actl_chunk(std::string_view bytes);
/// True when the file reads and is a PNG with an acTL chunk.
bool is_animated_png_file(const std::filesystem::path& path);
/// True for a PNG with an acTL chunk, or a GIF or WebP of at least two frames (by content).
bool is_animated_source(const std::filesystem::path& path);
/// Whether a conversion takes the animated route: an .apng target, or an animated source (only
/// png, apng, gif and webp sources are read for that) from an animated container or bound for one.
bool takes_animated_route(const std::filesystem::path& source, std::string_view source_ext,
                          std::string_view target_ext);

/// The file type of the leading bytes: "GIF", "PNG/APNG", "WebP" or "unknown".
struct MagicKind {
  bool is_gif = false, is_png = false, is_webp = false;
};
MagicKind classify_magic(std::string_view bytes);

/// Checks the leading bytes of `path` against the kind; the trace line and the error name `shown`.
ConvertResult<void> verify_magic(shell::App& app, const std::filesystem::path& path, std::string_view kind,
                                 const std::filesystem::path& shown);

/// The output must hold as many frames as the source; a count that cannot be read fails. The
/// texts name `shown` for the output.
ConvertResult<void> verify_frames(shell::App& app, const std::filesystem::path& source,
                                  const std::filesystem::path& output, std::string_view kind,
                                  const std::filesystem::path& shown);

/// The frames libvips reads from a GIF or WebP (ffprobe cannot decode an animated WebP), 1 for a
/// picture of one page; 0 when unreadable.
std::uint32_t webp_frame_count(const std::filesystem::path& path);

/// The scale filter of the bounds, or empty.
std::string animated_scale_filter(std::optional<std::uint32_t> max_w, std::optional<std::uint32_t> max_h);

/// The ffmpeg arguments of an animated conversion of one kind.
std::vector<std::string> animated_ffmpeg_args(std::string_view kind, const std::string& source,
                                              const std::string& output, const std::string& scale,
                                              std::uint8_t quality);

/// GIF and WebP sources (animated_frames.cpp): every frame decoded by libvips with its delay and
/// written as `kind` ("gif", "webp" or "apng") into the staged file.
ConvertResult<void> convert_animated_frames(shell::App& app, const std::filesystem::path& source,
                                            const StagedOutput& staged, std::string_view kind,
                                            const ConvertOptions& options);

/// The animated route: animated PNG content through ffmpeg, GIF and WebP through libvips, each
/// output checked (its bytes and its frame count) before it takes the destination's name.
ConvertResult<void> convert_animated_ffmpeg(shell::App& app, const std::filesystem::path& source,
                                            const std::filesystem::path& destination,
                                            const ConvertOptions& options);

/// The number of video streams ffprobe lists in the file (0 when it cannot say).
std::uint32_t ffprobe_stream_count(shell::App& app, const std::filesystem::path& path);

// ---------------------------------------------------------------------------------------------
// The batch (convert_batch.cpp, convert_run.cpp)

/// Walks, checks and converts; must run inside the batch's arena, whose size picks the path.
ConvertResult<BatchResult> batch_convert_folder(shell::App& app, const std::string& input,
                                                const std::string& output, const ConvertOptions& options,
                                                shell::App& events);

/// Command run_batch_v2 {input, output}: the settings' format, quality and threads. Runs on the
/// wait pool; the batch itself on the blocking pool inside an arena of max(threads, 1).
ConvertResult<BatchResult> run_batch_v2(shell::App& app, const std::string& input, const std::string& output);

/// Declares run_batch_v2.
void register_convert_commands(CommandTable& table);

}  // namespace lumora
