// The writers of batch conversion: one container per target extension, and the fit into bounds.
#include <vips/vips8>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "batch/convert.hpp"
#include "core/path_keys.hpp"
#include "imaging/imaging.hpp"
#include "metadata/metadata.hpp"

namespace lumora {

namespace fs = std::filesystem;
using vips::VImage;

namespace {

int jpeg_quality(std::uint8_t quality) { return std::clamp<int>(quality, 1, 100); }

/// Runs one libvips save; its exception becomes the error text.
template <class F>
ConvertResult<void> guarded(F&& save, std::string_view prefix = {}) {
  try {
    save();
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(std::string(prefix) + library_error(e));
  }
}

VImage heif_ready(const VImage& image) {
  return image.has_alpha() && image.bands() == 4 && image.format() == VIPS_FORMAT_UCHAR ? image : to_rgb8(image);
}

}  // namespace

std::string library_error(const std::exception& e) {
  std::string text = e.what();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  vips_error_clear();
  return text;
}

std::string cannot_write_text(std::string_view ext, const fs::path& destination) {
  return fmt::format("{} には書き出せません: {}", ext, path_lossy_text(destination));
}

ConvertResult<void> save_jpeg(const fs::path& destination, const VImage& image, std::uint8_t quality) {
  return guarded([&] {
    to_rgb8(image).jpegsave(destination.c_str(), VImage::option()
                                                     ->set("Q", jpeg_quality(quality))
                                                     ->set("strip", true)
                                                     ->set("optimize_coding", false)
                                                     ->set("interlace", false));
  });
}

ConvertResult<void> save_png(const fs::path& destination, const VImage& image) {
  return guarded([&] { image.pngsave(destination.c_str()); });
}

ConvertResult<void> save_webp(const fs::path& destination, const VImage& image) {
  return guarded([&] { image.webpsave(destination.c_str(), VImage::option()->set("lossless", true)); },
                 "webp save failed: ");
}

ConvertResult<void> save_by_extension(const fs::path& path, const fs::path& shown, std::string_view target_ext,
                                      const VImage& image, std::uint8_t quality) {
  const std::string_view t = target_ext;
  if (t == "jpg" || t == "jpeg") return save_jpeg(path, image, quality);
  if (t == "png") return save_png(path, image);
  if (t == "webp") return save_webp(path, image);
  if (t == "tiff" || t == "tif") return guarded([&] { image.tiffsave(path.c_str()); });
  if (t == "bmp")
    return guarded([&] { to_rgb8(image).magicksave(path.c_str(), VImage::option()->set("format", "BMP")); });
  if (t == "gif") return guarded([&] { image.gifsave(path.c_str()); });
  if (t == "heic" || t == "heif" || t == "avif") {
    const auto compression = t == "avif" ? VIPS_FOREIGN_HEIF_COMPRESSION_AV1 : VIPS_FOREIGN_HEIF_COMPRESSION_HEVC;
    return guarded([&] {
      heif_ready(image).heifsave(path.c_str(), VImage::option()
                                                   ->set("Q", jpeg_quality(quality))
                                                   ->set("compression", compression)
                                                   ->set("strip", true));
    });
  }
  return std::unexpected(cannot_write_text(target_ext, shown));
}

VImage with_upright_metadata(const VImage& image) {
  VImage out = image.copy();
  out.set(VIPS_META_ORIENTATION, 1);
  if (out.get_typeof(VIPS_META_XMP_NAME) != 0) {
    std::size_t size = 0;
    const auto* data = static_cast<const char*>(out.get_blob(VIPS_META_XMP_NAME, &size));
    const std::string packet = xmp_with_upright_orientation(std::string(data, size));
    void* copy = g_malloc(packet.size());
    std::memcpy(copy, packet.data(), packet.size());
    out.set(VIPS_META_XMP_NAME, reinterpret_cast<VipsCallbackFn>(g_free), copy, packet.size());
  }
  return out;
}

VImage fit_into_bounds(const VImage& image, std::optional<std::uint32_t> max_w, std::optional<std::uint32_t> max_h) {
  if (!max_w && !max_h) return image;
  constexpr std::uint32_t unbounded = std::numeric_limits<std::uint32_t>::max();
  const std::uint32_t bw = max_w.value_or(unbounded), bh = max_h.value_or(unbounded);
  const auto w = static_cast<std::uint32_t>(image.width()), h = static_cast<std::uint32_t>(image.height());
  if (w <= bw && h <= bh) return image;
  const double box_w = std::min(std::max(w, 1u), bw), box_h = std::min(std::max(h, 1u), bh);
  const double r = std::min(box_w / w, box_h / h);
  const auto side = [r](std::uint32_t v) {
    return static_cast<std::uint32_t>(std::max<double>(std::round(v * r), 1.0));
  };
  return resize_exact(image, side(w), side(h));
}

}  // namespace lumora
