// Still and HEIC frames: one small JPEG of a media file, made by ffmpeg, with libheif standing in
// for the HEIF container where ffmpeg cannot read it.
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>
#include <vips/vips8>

#include "core/diagnostics.hpp"
#include "core/path_keys.hpp"
#include "media/media.hpp"
#include "media/media_internal.hpp"
#include "imaging/imaging.hpp"

namespace lumora {

namespace fs = std::filesystem;

namespace {

/// Set once ffmpeg has failed on a HEIF file that libheif then decoded: this ffmpeg cannot read
/// the container, so later calls skip the two doomed runs.
std::atomic<bool> g_ffmpeg_cannot_read_heif{false};

bool heif_family_extension(std::string_view path) {
  std::string ext = thumb_path_extension(path);
  return ext == "heic" || ext == "heif" || ext == "avif";
}

}  // namespace

std::string media_vips_error(const std::exception& e) {
  std::string text = e.what();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  vips_error_clear();
  return text;
}

MediaResult<std::string> encode_rgb_jpeg(const vips::VImage& image, int quality) {
  ensure_vips_started();
  try {
    VipsBlob* blob =
        to_rgb8(image).jpegsave_buffer(vips::VImage::option()->set("Q", quality)->set("strip", true));
    size_t len = 0;
    const void* data = vips_blob_get(blob, &len);
    std::string out(static_cast<const char*>(data), len);
    vips_area_unref(VIPS_AREA(blob));
    if (out.empty()) return std::unexpected("empty JPEG");
    return out;
  } catch (const vips::VError& e) {
    return std::unexpected(media_vips_error(e));
  }
}

MediaResult<vips::VImage> decode_heif_file(const fs::path& path) {
  ensure_vips_started();
  try {
    // Decoded into memory here, so a damaged file fails now and not inside the encoder.
    const vips::VImage loaded = vips::VImage::heifload(path.c_str());
    vips::VImage decoded = loaded.copy_memory();
    // This libvips's HEIF loader keeps the EXIF, XMP and colour profile blobs in memory owned by
    // the loader's image and shares them with every copy; once the loader's image is gone (the
    // operation cache drops it), a save that reads them reads freed memory. The copy in memory
    // outlives the loader, so it gets blobs of its own while the loader's are still alive.
    char** fields = vips_image_get_fields(decoded.get_image());
    for (char** field = fields; field && *field; ++field) {
      if (vips_image_get_typeof(decoded.get_image(), *field) != VIPS_TYPE_BLOB) continue;
      const void* data = nullptr;
      size_t length = 0;
      if (vips_image_get_blob(decoded.get_image(), *field, &data, &length) == 0 && data)
        vips_image_set_blob_copy(decoded.get_image(), *field, data, length);
    }
    g_strfreev(fields);
    return decoded;
  } catch (const vips::VError& e) {
    return std::unexpected(media_vips_error(e));
  }
}

MediaResult<std::string> heif_file_to_jpeg(const fs::path& path, std::uint32_t n, bool enlarge) {
  auto image = decode_heif_file(path);
  if (!image) return std::unexpected("heic jpeg decode failed: " + image.error());
  auto w = static_cast<std::uint32_t>(image->width()), h = static_cast<std::uint32_t>(image->height());
  ThumbDims dims{w, h};
  if (enlarge || w > n || h > n) dims = fit_into_square(w, h, n);
  try {
    auto scaled = resize_exact(*image, dims.width, dims.height);
    auto jpeg = encode_rgb_jpeg(scaled, 85);
    if (!jpeg) return std::unexpected("heic jpeg encode failed: " + jpeg.error());
    return jpeg;
  } catch (const vips::VError& e) {
    return std::unexpected("heic jpeg encode failed: " + media_vips_error(e));
  }
}

std::string thumb_scale_filter(std::uint32_t n) {
  return fmt::format(
      "format=yuvj420p,scale='min(iw,{0})':'min(ih,{0})':force_original_aspect_ratio=decrease:flags="
      "lanczos+accurate_rnd+full_chroma_inp",
      n);
}

std::vector<std::string> ffmpeg_image_thumbnail_args(const std::string& path, std::uint32_t n,
                                                     std::optional<std::uint32_t> seek_secs) {
  std::vector<std::string> args{"-hide_banner", "-loglevel", "error", "-y", "-sws_flags",
                                "lanczos+accurate_rnd+full_chroma_int"};
  if (seek_secs && static_cast<double>(*seek_secs) > 0.000001) {
    args.push_back("-ss");
    args.push_back(fmt::format("{:.6f}", static_cast<double>(*seek_secs)));
  }
  args.push_back("-i");
  args.push_back(path);
  args.push_back("-vf");
  args.push_back(thumb_scale_filter(n));
  for (const char* a : {"-vframes", "1", "-f", "image2pipe", "-vcodec", "mjpeg", "-q:v", "2", "-an", "-sn", "pipe:1"})
    args.push_back(a);
  return args;
}

MediaResult<std::string> ffmpeg_image_thumbnail(shell::App& app, const std::string& path, std::uint32_t size,
                                                std::optional<std::uint32_t> seek_secs) {
  if (is_video_path(fs::path(path))) return ffmpeg_mjpeg_video_thumbnail_best(app, path, size);
  const std::uint32_t n = clamp_thumb_size(size);
  const bool heif_family = heif_family_extension(path);
  if (heif_family && g_ffmpeg_cannot_read_heif.load()) return heif_file_to_jpeg(path, n, false);

  auto run = run_ffmpeg_capture(app, ffmpeg_image_thumbnail_args(path, n, seek_secs));
  if (!run) {
    // Without a usable ffmpeg, libheif still reads the HEIF family; other files keep the runner's text.
    if (heif_family)
      if (auto jpeg = heif_file_to_jpeg(path, n, false)) return jpeg;
    return std::unexpected(run.error());
  }
  if (run->status != 0) {
    std::string failure = lossy_utf8(run->err);
    if (heif_family) {
      // ffmpeg may not know the container; libheif reads it. Its own failure keeps ffmpeg's text.
      if (auto jpeg = heif_file_to_jpeg(path, n, false)) {
        g_ffmpeg_cannot_read_heif.store(true);
        return jpeg;
      }
    }
    return std::unexpected(std::move(failure));
  }
  if (run->out.empty()) return std::unexpected("ffmpeg returned empty stdout");
  return std::move(run->out);
}

std::vector<std::string> heic_ffmpeg_args(const fs::path& input, const fs::path& output, bool force_heif) {
  std::vector<std::string> args{"-hide_banner", "-loglevel", "error", "-y"};
  if (force_heif) {
    args.push_back("-f");
    args.push_back("heif");
  }
  args.push_back("-i");
  args.push_back(path_to_slash_string(input));
  for (const char* a : {"-frames:v", "1", "-update", "1", "-q:v", "3", "-an", "-sn"}) args.push_back(a);
  args.push_back(path_to_slash_string(output));
  return args;
}

namespace {

std::optional<std::string> read_whole_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

void remove_quietly(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
}

}  // namespace

MediaResult<std::string> heic_thumbnail_ffmpeg(shell::App& app, const std::string& path, std::uint32_t size) {
  const std::uint32_t n = clamp_thumb_size(size);
  if (g_ffmpeg_cannot_read_heif.load()) return heif_file_to_jpeg(path, n, true);

  auto ffmpeg = resolve_ffmpeg(app);
  const std::string ffmpeg_text = ffmpeg ? path_lossy_text(*ffmpeg) : fmt::format("(unresolved: {})", ffmpeg.error());
  const std::string source = ffmpeg_source_label();
  if (debug_enabled())
    write_diag_line(fmt::format("[heic-decode] start path={} ffmpeg={} source={}", path, ffmpeg_text, source));

  auto dir = media_temp_dir();
  if (!dir) return std::unexpected("heic thumbnail: temporary folder: " + dir.error());
  const std::uint64_t seq = ffmpeg_temp_seq.fetch_add(1);
  const fs::path temp = *dir / fmt::format("lmheic_{}_{}_{}.jpg", ::getpid(), seq, unix_nanos_text());
  remove_quietly(temp);

  auto run = run_ffmpeg_capture(app, heic_ffmpeg_args(path, temp, false));
  if (run && run->status != 0) {
    remove_quietly(temp);
    run = run_ffmpeg_capture(app, heic_ffmpeg_args(path, temp, true));
  }

  // The ffmpeg route's verdict; when it fails, libheif gets the file before the verdict stands.
  std::string failure;
  bool ffmpeg_ran_and_failed = false;
  if (!run) {
    failure = run.error();
  } else {
    const std::string command = format_command_line(ffmpeg_text, heic_ffmpeg_args(path, temp, false));
    if (run->status != 0) {
      remove_quietly(temp);
      std::string err = lossy_utf8(run->err);
      write_diag_line(fmt::format("[heif] ffmpeg cmd={} exit=Some({}) source={} stderr={}", command, run->status,
                                  source, truncate_chars(trim_unicode_whitespace(err), 240)));
      failure = std::move(err);
      ffmpeg_ran_and_failed = true;
    } else {
      if (debug_enabled())
        write_diag_line(fmt::format("[heif] ffmpeg cmd={} exit=Some({}) source={} ok", command, run->status, source));
      auto bytes = read_whole_file(temp);
      remove_quietly(temp);
      if (!bytes || bytes->empty()) return std::unexpected("heic thumbnail: empty output file");
      ensure_vips_started();
      try {
        auto image = vips::VImage::new_from_buffer(*bytes, "").copy_memory();
        auto dims = fit_into_square(static_cast<std::uint32_t>(image.width()),
                                    static_cast<std::uint32_t>(image.height()), n);
        auto scaled = resize_exact(image, dims.width, dims.height);
        auto jpeg = encode_rgb_jpeg(scaled, 85);
        if (!jpeg) return std::unexpected("heic jpeg encode failed: " + jpeg.error());
        return jpeg;
      } catch (const vips::VError& e) {
        return std::unexpected("heic jpeg decode failed: " + media_vips_error(e));
      }
    }
  }
  if (auto jpeg = heif_file_to_jpeg(path, n, true)) {
    if (ffmpeg_ran_and_failed) g_ffmpeg_cannot_read_heif.store(true);
    return jpeg;
  }
  return std::unexpected(std::move(failure));
}

void reset_heif_route_for_tests() { g_ffmpeg_cannot_read_heif.store(false); }
bool heif_route_skips_ffmpeg() { return g_ffmpeg_cannot_read_heif.load(); }
void note_ffmpeg_cannot_read_heif() { g_ffmpeg_cannot_read_heif.store(true); }

}  // namespace lumora
