// GIF, HEIC, HEIF and AVIF thumbnails: the imgff cache family, the GIF first frame through
// ffmpeg and the HEIF frames through the media tools.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "core/diagnostics.hpp"
#include "core/path_keys.hpp"
#include "media/media.hpp"
#include "thumbs/thumbs_internal.hpp"

namespace lumora {

namespace fs = std::filesystem;

namespace {

// Borrows the bytes, so the vector must outlive the span and keep its size.
std::span<const std::uint8_t> view(const ThumbBytes& bytes) { return {bytes.data(), bytes.size()}; }

// No value means that opening or reading failed. An empty file gives an empty vector, which the
// caller must test for itself.
std::optional<ThumbBytes> read_whole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  ThumbBytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace

// Lets ffmpeg write one JPEG to a temporary file, reads it back and removes the file on success
// and failure alike.
std::expected<ThumbBytes, std::string> gif_thumbnail_ffmpeg(shell::App& app, std::string_view io, std::uint32_t size) {
  const std::uint32_t n = clamp_thumb_size(size);
  auto dir = media_temp_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  // Process id, counter and time together keep parallel calls and other processes from sharing an
  // output name.
  const std::uint64_t seq = ffmpeg_temp_seq.fetch_add(1);
  const fs::path output = *dir / fmt::format("lmgif_{}_{}_{}.jpg", ::getpid(), seq, unix_nanos_text());
  ::unlink(output.c_str());

  // The min() terms prevent enlarging and the aspect option then shrinks the box to the picture's
  // shape. With n = 200, a 400x100 source gets the box 200x100 and ends as 200x50, while 100x50
  // stays as it is. The quotes keep the commas inside min() from splitting the filter.
  const std::string filter =
      fmt::format("scale='min(iw,{})':'min(ih,{})':force_original_aspect_ratio=decrease:flags=lanczos", n, n);
  // One video frame is taken, and -update makes the image muxer write a single file under the
  // exact name instead of a numbered series.
  const std::vector<std::string> args = {
      "-hide_banner", "-loglevel", "error", "-y",  "-i",    std::string(io), "-frames:v", "1",   "-vf", filter,
      "-q:v",         "5",        "-f",    "image2", "-update", "1",          "-an",       "-sn", path_to_slash_string(output)};
  auto run = run_ffmpeg_capture(app, args);
  if (!run) {
    ::unlink(output.c_str());
    return std::unexpected(std::move(run.error()));
  }
  if (run->status == 0) {
    auto bytes = read_whole(output);
    ::unlink(output.c_str());
    // Exit status 0 alone is not enough: an unreadable or empty output also counts as failure.
    if (!bytes || bytes->empty()) return std::unexpected(std::string("gif thumbnail: empty output file"));
    return std::move(*bytes);
  }
  ::unlink(output.c_str());
  return std::unexpected(lossy_utf8(run->err));
}

std::expected<ThumbBytes, std::string> imgff_thumb_request(shell::App& app, std::string_view path, std::uint32_t size,
                                                           std::string_view, std::string_view io,
                                                           std::string_view extension) {
  // The cache file is keyed by `path`, while ffmpeg is given `io`.
  const fs::path ipath = imgff_cache_path(app, path, size);
  if (auto cached = read_cache_file(ipath)) {
    // A cached file that fails validation is deleted and the request goes on to make a new one.
    if (validate_thumb_jpeg("imgff_disk_cache_force", view(*cached))) return std::move(*cached);
    ::unlink(ipath.c_str());
  }

  std::expected<ThumbBytes, std::string> made;
  if (extension == "gif") {
    made = gif_thumbnail_ffmpeg(app, io, size);
  } else {
    // Every extension other than gif takes this route, AVIF included.
    auto heif = heic_thumbnail_ffmpeg(app, std::string(io), size);
    if (heif) {
      made = ThumbBytes(heif->begin(), heif->end());
    } else {
      made = std::unexpected(std::move(heif.error()));
    }
  }

  if (!made) {
    // AVIF falls through to the shorter message below, without the diagnostic line.
    if (extension == "heic" || extension == "heif") {
      // Looked up only for the diagnostic line; if the lookup fails, its own error stands there in
      // parentheses.
      const auto location = resolve_ffmpeg(app);
      const std::string where = location ? path_lossy_text(*location) : fmt::format("({})", location.error());
      write_diag_line(fmt::format("[heif] thumb path={} ffmpeg={} source={} err={}", path, where, ffmpeg_source_label(),
                                  made.error()));
      return std::unexpected(fmt::format(
          "heif decode failed in Lumora (ffmpeg/libheif): {} — see Settings > Linux compatibility", made.error()));
    }
    return std::unexpected(fmt::format("ffmpeg failed for {}: {}", extension, made.error()));
  }

  const ThumbBytes& bytes = *made;
  // The size test comes first so that the indexing stays in range. FF D8 is the JPEG start marker,
  // and checking it before the store keeps other output out of the cache.
  if (bytes.size() < 5 || bytes[0] != 0xFF || bytes[1] != 0xD8) {
    write_diag_line(fmt::format("[thumb] {} invalid jpeg header, len={}", extension, bytes.size()));
    return std::unexpected(fmt::format("{} ffmpeg returned invalid jpeg", extension));
  }
  (void)store_thumb_file(ipath, view(bytes));
  // The picture is returned even when storing it failed; the next request then has to make it
  // again.
  return made;
}

}  // namespace lumora
