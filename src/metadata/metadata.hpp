// Metadata of image files: the EXIF readings other subsystems call.
#pragma once

#include <cstdint>
#include <string_view>

namespace lumora {

/// The EXIF orientation (tag 0x0112 of the primary image, type SHORT) as 1..8: 0 reads as 1,
/// 9 and above as 8; 1 when the file has no EXIF, cannot be read or the tag is not a SHORT.
/// A PNG (by its ".png" extension) is read from its eXIf chunk. Never fails; any thread.
std::uint8_t get_exif_orientation(std::string_view path);

}  // namespace lumora
