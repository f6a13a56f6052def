// Image operations shared by the thumbnail pipeline and the media tools: libvips start-up, the
// 8-bit RGB form every JPEG is encoded from, the resize to exact dimensions and the fit rule;
// and the few libheif functions the program calls itself.
// Every function here may be called from any thread.
#pragma once

#include <libheif/heif.h>

#include <cstdint>
#include <span>
#include <string>

namespace vips {
class VImage;
}

namespace lumora {

/// Starts libvips once per process (operation cache off). Every user of libvips calls this first,
/// so two first uses on two threads never initialise it twice. Any thread.
void ensure_vips_started();

/// The image as 3-band 8-bit RGB: alpha dropped without blending, grey replicated, 16-bit and
/// float channels and other colour spaces converted to 8-bit sRGB.
vips::VImage to_rgb8(const vips::VImage& image);

/// Turns 8-bit RGB pixels (three bytes each) described by the ICC profile `icc` into sRGB, in
/// place. False, the pixels left as they are, when the profile cannot be read or describes no RGB
/// space (a CMYK or grey profile).
bool rgb8_to_srgb(std::span<std::uint8_t> rgb, std::span<const std::uint8_t> icc);

/// Resamples to exactly width x height (box-averaged when shrinking, linear when enlarging).
vips::VImage resize_exact(const vips::VImage& image, std::uint32_t width, std::uint32_t height);

/// The fit rule: ratio = min(s / w, s / h); each side max(round(side x ratio), 1).
struct ThumbDims {
  std::uint32_t width = 0, height = 0;
  bool operator==(const ThumbDims&) const = default;
};
ThumbDims fit_into_square(std::uint32_t width, std::uint32_t height, std::uint32_t side);

/// The lowest and highest thumbnail edge that requests, look-ups and the clear operation clamp to.
inline constexpr std::uint32_t thumb_size_min = 64;
inline constexpr std::uint32_t thumb_size_max = 4096;
/// The size clamped to 64..4096.
std::uint32_t clamp_thumb_size(std::uint32_t size);

/// The libheif functions the program calls itself (libvips decodes HEIF through its own module),
/// taken from the library at their first use: a start does not load libheif and its codecs.
struct HeifApi {
  decltype(&heif_get_version) get_version = nullptr;
  decltype(&heif_context_alloc) context_alloc = nullptr;
  decltype(&heif_context_free) context_free = nullptr;
  decltype(&heif_context_read_from_file) context_read_from_file = nullptr;
  decltype(&heif_context_get_primary_image_handle) context_get_primary_image_handle = nullptr;
  decltype(&heif_image_handle_release) image_handle_release = nullptr;
  decltype(&heif_image_handle_get_list_of_metadata_block_IDs) image_handle_get_list_of_metadata_block_IDs = nullptr;
  decltype(&heif_image_handle_get_metadata_size) image_handle_get_metadata_size = nullptr;
  decltype(&heif_image_handle_get_metadata) image_handle_get_metadata = nullptr;
  decltype(&heif_image_handle_get_metadata_content_type) image_handle_get_metadata_content_type = nullptr;
  /// Empty when every function is set; else why libheif cannot be used (every function null).
  std::string error;
};

/// libheif, opened at the first call; the same record at every call.
const HeifApi& heif_api();

}  // namespace lumora
