// What the files of src/similar/ share among themselves: the 8-bit pixel form the hashes read,
// and the pixel-level hash functions that the public ones wrap.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace vips {
class VImage;
}

namespace lumora {

/// 8-bit samples, row-major, `bands` per pixel (1 or 2: grey; 3 or 4: RGB, alpha ignored).
/// `data` points into `storage` or into the decoded image that `keeper` holds.
struct HashPixels {
  int width = 0;
  int height = 0;
  int bands = 0;
  const std::uint8_t* data = nullptr;
  std::vector<std::uint8_t> storage;
  std::shared_ptr<void> keeper;
};

/// The image's pixels as 8 bits per sample (16-bit samples scaled, CMYK turned into sRGB).
HashPixels hash_pixels_of(const vips::VImage& image);
/// The grey value of one pixel: grey bands as they are, RGB by the sRGB weights.
std::uint8_t grey_of(const std::uint8_t* pixel, int bands);
/// The triangle-filter resize to exactly 32 x 32 (vertical pass first); 32 x 32 stays as it is.
HashPixels resize_triangle_32(const HashPixels& pixels);
std::uint64_t dhash64_pixels(const HashPixels& pixels);
std::uint64_t phash64_pixels(const HashPixels& pixels);

/// The decode limit of the whole-image and preview routes: 512 MiB of decoded samples.
inline constexpr std::uint64_t similar_decode_limit_bytes = 536'870'912;

}  // namespace lumora
