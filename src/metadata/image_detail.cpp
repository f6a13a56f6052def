// get_image_detail: file facts, the displayed pixel size from the image header, the EXIF
// orientation, the camera texts and the GPS position of one file.
#include <sys/stat.h>

#include <cerrno>
#include <cmath>

#include <vips/vips8>

#include "core/atomic_file.hpp"
#include "core/command_table.hpp"
#include "core/path_keys.hpp"
#include "imaging/imaging.hpp"
#include "metadata/metadata.hpp"
#include "metadata/metadata_internal.hpp"

namespace lumora {

namespace {

/// The libvips loader for an extension; nothing for the ones whose header is not read here
/// (heic, heif and avif among them: their decoder applies the orientation itself).
const char* loader_for(std::string_view ext) {
  static constexpr std::pair<std::string_view, const char*> loaders[] = {
      {"jpg", "jpegload"}, {"jpeg", "jpegload"}, {"jpe", "jpegload"}, {"png", "pngload"},   {"webp", "webpload"},
      {"tif", "tiffload"}, {"tiff", "tiffload"}, {"gif", "gifload"},  {"bmp", "magickload"}, {"svg", "svgload"},
      {"jxl", "jxlload"},
  };
  for (const auto& [name, loader] : loaders) {
    if (name == ext) return loader;
  }
  return nullptr;
}

/// Stored width and height from the header of the loader the extension names; 0 x 0 on failure.
std::pair<std::uint32_t, std::uint32_t> stored_dimensions(const std::string& path, std::string_view ext) {
  const char* loader = loader_for(ext);
  if (loader == nullptr) return {0, 0};
  ensure_vips_started();
  try {
    vips::VImage out;
    vips::VImage::call(loader, vips::VImage::option()->set("filename", path.c_str())->set("out", &out));
    const int w = out.width(), h = out.height();
    if (w > 0 && h > 0) return {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
  } catch (const vips::VError&) {
    vips_error_clear();
  }
  return {0, 0};
}

/// D + M/60 + S/3600 of a RATIONAL or SRATIONAL value (phones write both) with three components or more.
std::optional<double> decimal_degrees(const Exiv2::Exifdatum* datum) {
  if (datum == nullptr || (datum->typeId() != Exiv2::unsignedRational && datum->typeId() != Exiv2::signedRational) ||
      datum->count() < 3)
    return std::nullopt;
  const bool is_signed = datum->typeId() == Exiv2::signedRational;
  const auto part = [&](long i) {
    const auto r = datum->toRational(i);
    // toRational gives signed halves; a RATIONAL's are unsigned.
    const ExifRational q{static_cast<std::uint32_t>(r.first), static_cast<std::uint32_t>(r.second), is_signed};
    return q.value();
  };
  return part(0) + part(1) / 60.0 + part(2) / 3600.0;
}

bool reference_has(const ExifBlock& exif, std::uint16_t tag, char letter) {
  const Exiv2::Exifdatum* datum = find_tag(exif, tag, "GPSInfo");
  return datum != nullptr && display_value(exif, *datum, DisplayForm::general).find(letter) != std::string::npos;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const ImageDetail& d) {
  const auto text_or_null = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; };
  const auto finite_or_null = [](const std::optional<double>& v) {
    return v && std::isfinite(*v) ? nlohmann::ordered_json(*v) : nullptr;
  };
  out = nlohmann::ordered_json::object();
  out["name"] = d.name;
  out["path"] = d.path;
  out["size_bytes"] = d.size_bytes;
  out["modified"] = d.modified;
  out["width"] = d.width;
  out["height"] = d.height;
  out["orientation_exif"] = d.orientation_exif;
  out["format"] = d.format;
  out["make"] = text_or_null(d.make);
  out["model"] = text_or_null(d.model);
  out["datetime"] = text_or_null(d.datetime);
  out["f_number"] = text_or_null(d.f_number);
  out["iso"] = text_or_null(d.iso);
  out["shutter_speed"] = text_or_null(d.shutter_speed);
  out["focal_length"] = text_or_null(d.focal_length);
  out["gps_lat"] = finite_or_null(d.gps_lat);
  out["gps_lon"] = finite_or_null(d.gps_lon);
}

Result<ImageDetail> get_image_detail(std::string_view path_text) {
  const std::string path(path_text);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(os_error_text(errno));

  ImageDetail d;
  d.path = path;
  d.size_bytes = static_cast<std::uint64_t>(st.st_size);
  d.modified = st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtim.tv_sec);
  const auto slash = path.rfind('/');
  d.name = std::string(slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1));
  d.format = lossy_utf8(extension_key(path));

  auto [w, h] = stored_dimensions(path, d.format);
  d.orientation_exif = get_exif_orientation(path);
  if (d.orientation_exif >= 5) std::swap(w, h);
  d.width = w;
  d.height = h;

  const ExifFind found = find_exif_by_content(path);
  if (!found.block) return d;
  const ExifBlock& exif = *found.block;
  d.make = field_display_text(exif, "make");
  d.model = field_display_text(exif, "model");
  d.datetime = field_display_text(exif, "dateTimeOriginal");
  d.f_number = field_display_text(exif, "fNumber");
  d.iso = field_display_text(exif, "photographicSensitivity");
  d.shutter_speed = field_display_text(exif, "exposureTime");
  d.focal_length = field_display_text(exif, "focalLength");

  const Exiv2::Exifdatum* lat = find_tag(exif, 0x0002, "GPSInfo");
  const Exiv2::Exifdatum* lon = find_tag(exif, 0x0004, "GPSInfo");
  if (lat != nullptr && lon != nullptr) {
    d.gps_lat = decimal_degrees(lat);
    d.gps_lon = decimal_degrees(lon);
    // The reference gives the sign, also over a negative SRATIONAL.
    if (d.gps_lat && reference_has(exif, 0x0001, 'S')) d.gps_lat = -std::fabs(*d.gps_lat);
    else if (d.gps_lat && reference_has(exif, 0x0001, 'N')) d.gps_lat = std::fabs(*d.gps_lat);
    if (d.gps_lon && reference_has(exif, 0x0003, 'W')) d.gps_lon = -std::fabs(*d.gps_lon);
    else if (d.gps_lon && reference_has(exif, 0x0003, 'E')) d.gps_lon = std::fabs(*d.gps_lon);
  }
  return d;
}

}  // namespace lumora
