// Pieces the thumbnail renderers share (raster, SVG, HEIF frames): libvips start-up, the 8-bit
// RGB form every thumbnail is encoded from, and the resize to exact dimensions.
#pragma once

#include <cstdint>

#include <vips/vips8>

#include "thumbs/thumbs.hpp"

namespace lumora {


/// The image as 3-band 8-bit RGB: alpha dropped without blending, grey replicated, 16-bit and
/// float channels and other colour spaces converted to 8-bit sRGB.
vips::VImage to_rgb8(const vips::VImage& image);

/// Resamples to exactly width x height (box-averaged when shrinking, linear when enlarging).
vips::VImage resize_exact(const vips::VImage& image, std::uint32_t width, std::uint32_t height);

}  // namespace lumora
