// Shared by the files of src/media/ and their tests; the rest of the program uses media.hpp.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>

#include "media/media.hpp"

namespace vips {
class VImage;
}

namespace lumora {

/// The text of a libvips failure, trailing line ends removed; clears the vips error buffer.
std::string media_vips_error(const std::exception& e);

/// 8-bit RGB (alpha dropped) encoded as JPEG of the given quality, metadata stripped.
MediaResult<std::string> encode_rgb_jpeg(const vips::VImage& image, int quality);


/// A HEIF-family file as JPEG (quality 85) fitted into n x n: enlarged when smaller only with
/// `enlarge`. Errors "heic jpeg decode failed: {}" and "heic jpeg encode failed: {}".
MediaResult<std::string> heif_file_to_jpeg(const std::filesystem::path& path, std::uint32_t n, bool enlarge);

/// Tests only: forget that finding.
void reset_heif_route_for_tests();

}  // namespace lumora
