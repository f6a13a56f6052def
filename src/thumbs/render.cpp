// Raster thumbnails: the source check, decoding at reduced size, the fit rule, EXIF orientation,
// the thumbnail JPEG and the generator that writes the cache file.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <vips/vips8>

#include "core/diagnostics.hpp"
#include "core/path_keys.hpp"
#include "metadata/metadata.hpp"
#include "imaging/imaging.hpp"
#include "thumbs/pipeline.hpp"
#include "thumbs/thumbs_internal.hpp"

namespace lumora {

namespace fs = std::filesystem;
using vips::VImage;

namespace {

std::string os_error(int error_number) {
  return fmt::format("{} (os error {})", std::system_category().message(error_number), error_number);
}

/// Extensions whose header the pixel cap reads; other names skip the cap (they still decode by content).
bool has_raster_extension(std::string_view path) {
  static constexpr std::array<std::string_view, 12> known = {"jpg", "jpeg", "jpe", "jfif", "png",  "webp",
                                                             "bmp", "tif",  "tiff", "gif", "jxl", "jp2"};
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string ext = thumb_path_extension(name.substr(dot + 1));
  return std::find(known.begin(), known.end(), ext) != known.end();
}

std::string vips_message(const vips::VError& e) {
  std::string text = e.what();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  vips_error_clear();
  return text;
}

/// Loads the file by content; JPEGs are decoded at 1/2, 1/4 or 1/8 when that still covers
/// `want_w` x `want_h` (the dimensions of the target in stored orientation). `whole` decodes the
/// picture in one piece instead of streaming it: a streamed decode of damaged data can hand on
/// the rows it has while another worker meets the damage, and so answer a truncated file.
VImage load_for_target(const std::string& file, const VImage& header, std::uint32_t want_w, std::uint32_t want_h,
                       bool whole) {
  const char* loader = vips_foreign_find_load(file.c_str());
  auto options = VImage::option()
                     ->set("access", whole ? VIPS_ACCESS_RANDOM : VIPS_ACCESS_SEQUENTIAL)
                     ->set("fail_on", VIPS_FAIL_ON_TRUNCATED);
  // The loader is named by its class ("VipsForeignLoadJpegFile").
  if (loader != nullptr && std::string_view(loader).starts_with("VipsForeignLoadJpeg")) {
    const auto w = static_cast<std::uint64_t>(header.width());
    const auto h = static_cast<std::uint64_t>(header.height());
    int shrink = 1;
    for (const int s : {8, 4, 2}) {
      if ((w + s - 1) / s >= want_w && (h + s - 1) / s >= want_h) {
        shrink = s;
        break;
      }
    }
    if (shrink > 1) options->set("shrink", shrink);
  }
  return VImage::new_from_file(file.c_str(), options);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Dimensions

ThumbDims thumb_output_dims(std::uint32_t width, std::uint32_t height, std::uint32_t size) {
  if (size < 1920) return fit_into_square(width, height, size);
  if (width > 4096 || height > 4096) return fit_into_square(width, height, 4096);
  return {width, height};
}

// ---------------------------------------------------------------------------------------------
// Decoding, orientation, encoding

std::optional<std::string> thumb_source_skip_reason(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return fmt::format("thumb source metadata: {} ({})", path_lossy_text(path), os_error(errno));
  }
  if (st.st_size < 1000) {
    if (debug_enabled()) {
      write_diag_line(fmt::format("[thumb] skip: too small file={} bytes={}", path_lossy_text(path), st.st_size));
    }
    return std::string("file too small");
  }
  return std::nullopt;
}

std::expected<VImage, std::string> open_and_decode_image(std::string_view path) {
  ensure_vips_started();
  const std::string file(path);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  try {
    VImage image = VImage::new_from_file(
        file.c_str(), VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
    return image.copy_memory();
  } catch (const vips::VError& e) {
    return std::unexpected(vips_message(e));
  }
}

VImage apply_exif_orientation(const VImage& image, std::uint8_t orientation) {
  switch (orientation) {
    case 2: return image.flip(VIPS_DIRECTION_HORIZONTAL);
    case 3: return image.rot(VIPS_ANGLE_D180);
    case 4: return image.flip(VIPS_DIRECTION_VERTICAL);
    case 5: return image.rot(VIPS_ANGLE_D90).flip(VIPS_DIRECTION_HORIZONTAL);
    case 6: return image.rot(VIPS_ANGLE_D90);
    case 7: return image.rot(VIPS_ANGLE_D270).flip(VIPS_DIRECTION_HORIZONTAL);
    case 8: return image.rot(VIPS_ANGLE_D270);
    default: return image;
  }
}

std::uint8_t orientation_still_due(const VImage& image, std::string_view path) {
  const char* loader = nullptr;
  if (image.get_typeof("vips-loader") != 0 && vips_image_get_string(image.get_image(), "vips-loader", &loader) == 0 &&
      loader != nullptr && std::string_view(loader).starts_with("heif"))
    return 1;
  return get_exif_orientation(path);
}

std::expected<ThumbBytes, std::string> encode_thumb_jpeg(const VImage& image) {
  ensure_vips_started();
  try {
    const VImage rgb = to_rgb8(image);
    if (rgb.width() < 1 || rgb.height() < 1 || rgb.width() > 65535 || rgb.height() > 65535) {
      return std::unexpected(fmt::format("jpeg encode failed: image of {} x {} pixels is outside 1..65535",
                                         rgb.width(), rgb.height()));
    }
    // Baseline, standard Huffman and quantisation tables at quality 85, every component at full
    // resolution, no metadata.
    VipsBlob* blob = rgb.jpegsave_buffer(VImage::option()
                                             ->set("Q", thumb_jpeg_quality)
                                             ->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_OFF)
                                             ->set("optimize_coding", false)
                                             ->set("interlace", false)
                                             ->set("trellis_quant", false)
                                             ->set("overshoot_deringing", false)
                                             ->set("optimize_scans", false)
                                             ->set("quant_table", 0)
                                             ->set("strip", true));
    std::size_t length = 0;
    const auto* data = static_cast<const std::uint8_t*>(vips_blob_get(blob, &length));
    ThumbBytes bytes;
    if (length >= 2) {
      // libvips writes no JFIF segment: put the standard one (version 1.01, no units, 1:1) after SOI.
      static constexpr std::uint8_t jfif[] = {0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',  'F',  0x00,
                                              0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
      bytes.reserve(length + sizeof jfif);
      bytes.insert(bytes.end(), data, data + 2);
      bytes.insert(bytes.end(), std::begin(jfif), std::end(jfif));
      bytes.insert(bytes.end(), data + 2, data + length);
    }
    vips_area_unref(VIPS_AREA(blob));
    if (bytes.empty()) return std::unexpected(std::string("jpeg encode failed: empty output"));
    return bytes;
  } catch (const vips::VError& e) {
    return std::unexpected(fmt::format("jpeg encode failed: {}", vips_message(e)));
  }
}

// ---------------------------------------------------------------------------------------------
// The raster generator

namespace {

/// The raster generator; `opened`, when given, is the JPEG source the caller has opened on the
/// resolved path and that the route took, and `resolved_given`, when given, that path.
std::expected<ThumbBytes, std::string> generate_raster(std::string_view path, std::uint32_t size,
                                                       const fs::path& cache_file, const ThumbAbortContext* abort,
                                                       std::optional<std::string_view> tag, JpegThumbSource* opened,
                                                       const fs::path* resolved_given) {
  const auto outdated = [&] { return abort != nullptr && abort->outdated(); };
  const fs::path resolved = resolved_given != nullptr ? *resolved_given : resolve_input_path(path);

  // 1. A usable cache file made from the source as it is now.
  if (auto bytes = read_cache_file_for_source(cache_file, resolved)) return std::move(*bytes);
  if (outdated()) return std::unexpected(std::string(backfill_abort_text));

  // 3. The source check.
  if (auto reason = thumb_source_skip_reason(resolved)) {
    return std::unexpected(fmt::format("thumb source rejected: {} ({})", path, *reason));
  }

  const std::string text = path_to_slash_string(resolved);

  // 4. The pixel cap, from the header alone. A JPEG by content goes the JPEG route (one read of
  // the file, its header read once); everything else, and a JPEG that route gives back, is read
  // by libvips. The stamp of the JPEG route is the open file's: the version that is decoded.
  JpegThumbSource own;
  JpegThumbSource& jpeg = opened != nullptr ? *opened : own;
  const bool jpeg_route = opened != nullptr ? opened->taken() : own.open(text);
  const auto stamp = jpeg_route ? jpeg.stamp() : source_stamp(resolved);
  std::optional<VImage> header;
  // libvips is started only for a file the JPEG route does not take: its start loads its modules
  // and their libraries, which a program that has only met JPEGs so far never needs.
  if (!jpeg_route) {
    ensure_vips_started();
    try {
      header = VImage::new_from_file(text.c_str(), VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
    } catch (const vips::VError& e) {
      header.reset();
      vips_error_clear();
    }
  }
  if ((jpeg_route || header) && has_raster_extension(text)) {
    const std::uint64_t pixels = jpeg_route ? static_cast<std::uint64_t>(jpeg.width()) * jpeg.height()
                                            : static_cast<std::uint64_t>(header->width()) *
                                                  static_cast<std::uint64_t>(header->height());
    if (pixels > thumb_max_source_pixels) {
      return std::unexpected(fmt::format(
          "thumb source rejected: {} ({})", path,
          fmt::format("画像が大きすぎます（約 {} メガピクセル／上限 {}）。サムネイルを省略します", pixels / 1'000'000, 96)));
    }
  }
  if (outdated()) return std::unexpected(std::string(backfill_abort_text));
  if (tag && debug_enabled()) write_diag_line(fmt::format("[{}] Generating: {}", *tag, path_file_name_text(path)));
  if (outdated()) return std::unexpected(std::string(backfill_abort_text));

  // 13-14. The encoded thumbnail, with the record of the version it was made from, into the
  // cache file. A folder that cannot keep it does not take the picture from the caller.
  const auto store = [&](std::expected<ThumbBytes, std::string> bytes) -> std::expected<ThumbBytes, std::string> {
    if (!bytes) return bytes;
    ThumbBytes recorded = with_source_record(*bytes, stamp);
    if (store_thumb_file(cache_file, recorded)) (void)drop_if_source_changed(cache_file, resolved, stamp);
    return recorded;
  };

  // 8-11. Decode at reduced size, scale to the fit rule's dimensions, orient.
  bool damaged = false;
  if (jpeg_route) {
    const std::uint8_t turn = get_exif_orientation(text);
    const ThumbDims target = thumb_output_dims(jpeg.width(), jpeg.height(), size);
    if (auto picture = jpeg.decode_fitted(target.width, target.height)) {
      Rgb8Picture upright = orient_rgb8(std::move(*picture), turn);
      if (outdated()) return std::unexpected(std::string(backfill_abort_text));
      return store(encode_thumb_jpeg_rgb8(upright));
    }
    // Damaged data, or a target larger than the picture: the general decoder decides, on
    // damaged data from the whole picture (it fits in the route's 64 MiB at that scale).
    damaged = jpeg.damaged();
    ensure_vips_started();
  }
  // libvips starts its worker threads from the thread that first needs them, and they keep that
  // thread's priority: on a backfill thread the work goes to its partner at the start priority
  // (in place anywhere else), so that no later urgent picture runs on lowered workers.
  std::expected<ThumbBytes, std::string> encoded;
  BackfillPool::at_start_priority([&] {
    std::uint8_t orientation = 1;
    VImage thumb;
    try {
      if (!header) {
        header = VImage::new_from_file(text.c_str(), VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
      }
      orientation = orientation_still_due(*header, text);
      const ThumbDims target = thumb_output_dims(static_cast<std::uint32_t>(header->width()),
                                                 static_cast<std::uint32_t>(header->height()), size);
      VImage image = to_rgb8(load_for_target(text, *header, target.width, target.height, damaged));
      thumb = resize_exact(image, target.width, target.height).copy_memory();
    } catch (const vips::VError& e) {
      encoded = std::unexpected(fmt::format("thumb open failed: {} (resolved: {}) ({})", path, text, vips_message(e)));
      return;
    }
    thumb = apply_exif_orientation(thumb, orientation);
    if (outdated()) {
      encoded = std::unexpected(std::string(backfill_abort_text));
      return;
    }
    encoded = encode_thumb_jpeg(thumb);
  });
  if (!encoded) return std::unexpected(encoded.error());
  return store(std::move(*encoded));
}

}  // namespace

std::expected<ThumbBytes, std::string> generate_thumb_into_cache(shell::App&, std::string_view path, std::uint32_t size,
                                                                 const fs::path& cache_file,
                                                                 const ThumbAbortContext* abort,
                                                                 std::optional<std::string_view> tag) {
  return generate_raster(path, size, cache_file, abort, tag, nullptr, nullptr);
}

std::expected<ThumbBytes, std::string> generate_thumb_from_jpeg_source(shell::App&, std::string_view path,
                                                                       std::uint32_t size, const fs::path& cache_file,
                                                                       const ThumbAbortContext* abort,
                                                                       std::optional<std::string_view> tag,
                                                                       JpegThumbSource& opened) {
  return generate_raster(path, size, cache_file, abort, tag, &opened, nullptr);
}

std::expected<ThumbBytes, std::string> generate_thumb_from_jpeg_source(shell::App&, std::string_view path,
                                                                       std::uint32_t size, const fs::path& cache_file,
                                                                       const ThumbAbortContext* abort,
                                                                       std::optional<std::string_view> tag,
                                                                       JpegThumbSource& opened, const fs::path& resolved) {
  return generate_raster(path, size, cache_file, abort, tag, &opened, &resolved);
}

}  // namespace lumora
