// Colours of pixels that carry their own ICC profile, turned into sRGB with Little CMS.
#include <lcms2.h>

#include <algorithm>

#include "imaging/imaging.hpp"

namespace lumora {

bool rgb8_to_srgb(std::span<std::uint8_t> rgb, std::span<const std::uint8_t> icc) {
  if (icc.empty() || rgb.size() < 3) return false;
  cmsHPROFILE source = cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
  if (!source) return false;
  bool done = false;
  if (cmsGetColorSpace(source) == cmsSigRgbData) {
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHTRANSFORM transform =
        srgb ? cmsCreateTransform(source, TYPE_RGB_8, srgb, TYPE_RGB_8, INTENT_PERCEPTUAL, 0) : nullptr;
    if (transform) {
      // In pieces, so that the count of pixels always fits the library's 32-bit count.
      constexpr std::size_t kPiece = 1u << 20;
      const std::size_t pixels = rgb.size() / 3;
      for (std::size_t at = 0; at < pixels; at += kPiece) {
        const auto n = static_cast<cmsUInt32Number>(std::min(kPiece, pixels - at));
        cmsDoTransform(transform, rgb.data() + at * 3, rgb.data() + at * 3, n);
      }
      cmsDeleteTransform(transform);
      done = true;
    }
    if (srgb) cmsCloseProfile(srgb);
  }
  cmsCloseProfile(source);
  return done;
}

}  // namespace lumora
