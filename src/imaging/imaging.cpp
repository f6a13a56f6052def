// The image operations that the thumbnail pipeline and the media tools share: libvips start-up,
// the 8-bit RGB form, the resize to exact dimensions and the fit rule.
#include "imaging/imaging.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <vips/vips8>
// After vips8: the vector header leans on the types the main header declares.
#include <vips/vector.h>

namespace lumora {

using vips::VImage;

void ensure_vips_started() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("lumora") != 0) vips_error_clear();
    // Thumbnails touch every file once: caching operations would only hold files open.
    vips_cache_set_max(0);
    // No run-time compiled (orc) vector code: freeing an orc program while other threads compile
    // or free theirs crashes liborc 0.4.33 (a SIGSEGV in orc_code_free, seen in backfills of
    // thousands of small photos on eight threads).
    vips_vector_set_enabled(FALSE);
  });
}

VImage to_rgb8(const VImage& source) {
  VImage image = source;
  // Alpha is dropped first, so every colour keeps its stored value whatever its transparency.
  if (image.has_alpha()) image = image.extract_band(0, VImage::option()->set("n", image.bands() - 1));
  const VipsInterpretation interpretation = image.interpretation();
  const bool plain_rgb8 = image.format() == VIPS_FORMAT_UCHAR && image.bands() == 3 &&
                          (interpretation == VIPS_INTERPRETATION_sRGB || interpretation == VIPS_INTERPRETATION_RGB ||
                           interpretation == VIPS_INTERPRETATION_MULTIBAND);
  const bool plain_grey8 = image.format() == VIPS_FORMAT_UCHAR && image.bands() == 1;
  if (!plain_rgb8 && !plain_grey8) {
    try {
      image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    } catch (const vips::VError&) {
      vips_error_clear();
    }
  }
  if (image.bands() > 3) image = image.extract_band(0, VImage::option()->set("n", 3));
  if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
  if (image.bands() == 1) image = image.bandjoin({image, image});
  if (image.bands() == 2) image = image.bandjoin(image.extract_band(0));
  return image;
}

VImage resize_exact(const VImage& image, std::uint32_t width, std::uint32_t height) {
  const int w = image.width(), h = image.height();
  if (w == static_cast<int>(width) && h == static_cast<int>(height)) return image;
  const double hscale = static_cast<double>(width) / w;
  const double vscale = static_cast<double>(height) / h;
  VImage out = image.resize(hscale, VImage::option()->set("vscale", vscale)->set("kernel", VIPS_KERNEL_LINEAR));
  // The resampler may round a side one pixel off; the fit rule's dimensions are exact.
  if (out.width() > static_cast<int>(width) || out.height() > static_cast<int>(height)) {
    out = out.crop(0, 0, std::min(out.width(), static_cast<int>(width)), std::min(out.height(), static_cast<int>(height)));
  }
  if (out.width() < static_cast<int>(width) || out.height() < static_cast<int>(height)) {
    out = out.embed(0, 0, static_cast<int>(width), static_cast<int>(height),
                    VImage::option()->set("extend", VIPS_EXTEND_COPY));
  }
  return out;
}

ThumbDims fit_into_square(std::uint32_t width, std::uint32_t height, std::uint32_t side) {
  if (width == 0 || height == 0) return {std::max(width, 1u), std::max(height, 1u)};
  const double ratio = std::min(static_cast<double>(side) / width, static_cast<double>(side) / height);
  const auto scaled = [&](std::uint32_t v) {
    const double r = std::round(static_cast<double>(v) * ratio);
    return r < 1.0 ? 1u : static_cast<std::uint32_t>(r);
  };
  return {scaled(width), scaled(height)};
}

std::uint32_t clamp_thumb_size(std::uint32_t size) {
  return size < thumb_size_min ? thumb_size_min : size > thumb_size_max ? thumb_size_max : size;
}

}  // namespace lumora
