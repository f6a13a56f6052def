// The GPS tags of a file's primary image as stored, for the GPS subsystem's readers.
#include "metadata/metadata.hpp"
#include "metadata/metadata_internal.hpp"

namespace lumora {

namespace {

// Nullopt stands for an absent tag or one of another type; a rational tag with no components gives
// an empty vector instead, so check the size before indexing.
std::optional<std::vector<ExifRational>> rationals_of(const Exiv2::Exifdatum* datum) {
  // Phones store positions as SRATIONAL as well as RATIONAL.
  if (datum == nullptr || (datum->typeId() != Exiv2::unsignedRational && datum->typeId() != Exiv2::signedRational))
    return std::nullopt;
  const bool is_signed = datum->typeId() == Exiv2::signedRational;
  std::vector<ExifRational> out;
  for (long i = 0; i < static_cast<long>(datum->count()); ++i) {
    const Exiv2::Rational r = datum->toRational(i);
    // Both parts keep their bit pattern in unsigned storage, and is_signed tells how to read them
    // back: a stored -1 becomes 4294967295 with is_signed true.
    out.push_back({static_cast<std::uint32_t>(r.first), static_cast<std::uint32_t>(r.second), is_signed});
  }
  return out;
}

std::string ascii_of(const Exiv2::Exifdatum* datum) {
  if (datum == nullptr || datum->typeId() != Exiv2::asciiString) return {};
  std::string text = datum->toString();
  // The stored text can include its terminating NUL and padding after it, so it is cut at the
  // first one.
  if (const auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  return text;
}

}  // namespace

std::optional<ExifGpsTags> read_exif_gps_tags(std::string_view path) {
  try {
    const ExifFind found = find_exif_by_content(std::string(path));
    if (!found.block) return std::nullopt;
    const ExifBlock& exif = *found.block;
    ExifGpsTags tags;
    tags.date_time_original = ascii_of(find_tag(exif, 0x9003, "Photo"));
    tags.date_time = ascii_of(find_tag(exif, 0x0132, "Image"));
    const Exiv2::Exifdatum* latitude = find_tag(exif, 0x0002, "GPSInfo");
    // Presence is recorded apart from the value: a latitude tag of a non-rational type gives
    // has_latitude true while latitude stays nullopt.
    tags.has_latitude = latitude != nullptr;
    tags.latitude = rationals_of(latitude);
    tags.longitude = rationals_of(find_tag(exif, 0x0004, "GPSInfo"));
    tags.altitude = rationals_of(find_tag(exif, 0x0006, "GPSInfo"));
    if (const auto* ref = find_tag(exif, 0x0001, "GPSInfo")) tags.latitude_ref = ref->toString();
    if (const auto* ref = find_tag(exif, 0x0003, "GPSInfo")) tags.longitude_ref = ref->toString();
    // toLong(0) needs a component to read, so a tag with a count of 0 is passed over.
    if (const auto* ref = find_tag(exif, 0x0005, "GPSInfo"); ref != nullptr && ref->count() > 0)
      tags.altitude_ref = static_cast<std::int64_t>(ref->toLong(0));
    return tags;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace lumora
