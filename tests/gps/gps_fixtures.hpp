// Fixtures of the GPS tests: JPEG photos with a capture time and GPS tags, and GPX text.
#pragma once

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "library/library_fixtures.hpp"
#include "metadata/exif_fixtures.hpp"
#include "support/lumora_process.hpp"

namespace lumora::test {

/// A suite's one program in Asia/Tokyo and a folder for its files, shared by its tests; each
/// suite (the template argument) has its own.
template <class Suite>
class TokyoProgramSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    LumoraProcess::Options options;
    options.env["TZ"] = "Asia/Tokyo";
    process_ = LumoraProcess::start(options).release();
    ipc_ = IpcClient::connect(*process_).release();
  }
  static void TearDownTestSuite() {
    delete ipc_;
    delete process_;
    delete dir_;
  }

  static inline TempDir* dir_ = nullptr;
  static inline LumoraProcess* process_ = nullptr;
  static inline IpcClient* ipc_ = nullptr;
};

/// Degrees of latitude in one metre (on the mean sphere the distances use).
inline constexpr double kMetre = 1 / 111194.92664455873;

/// GPS tags of a fixture photo: rationals as (numerator, denominator).
struct GpsTags {
  std::vector<std::pair<std::int64_t, std::int64_t>> lat, lon, alt;
  std::string lat_ref, lon_ref;
  std::optional<std::uint8_t> alt_ref;
};

/// The EXIF block (TIFF) of a fixture photo: Make, DateTimeOriginal ("2024:05:03 10:15:30";
/// empty: none), the GPS tags, an ImageDescription of `padding` bytes when > 0, and the
/// Orientation and DateTime when given.
inline std::string photo_exif_tiff(const std::string& date_time_original, const std::optional<GpsTags>& gps = std::nullopt,
                                   std::size_t padding = 0, std::uint16_t orientation = 0,
                                   const std::string& date_time = {}) {
  ExifWriter w(false);
  w.ifd0 = {w.ascii(0x010F, std::string("Canon\0", 6))};
  if (padding > 0) w.ifd0.push_back(w.ascii(0x010E, std::string(padding - 1, 'd') + '\0'));
  if (orientation != 0) w.ifd0.push_back(w.shorts(0x0112, {orientation}));
  if (!date_time.empty()) w.ifd0.push_back(w.ascii(0x0132, date_time + '\0'));
  if (!date_time_original.empty()) w.exif = {w.ascii(0x9003, date_time_original + '\0')};
  if (gps) {
    if (!gps->lat_ref.empty()) w.gps.push_back(w.ascii(0x0001, gps->lat_ref + '\0'));
    if (!gps->lat.empty()) w.gps.push_back(w.rationals(0x0002, gps->lat));
    if (!gps->lon_ref.empty()) w.gps.push_back(w.ascii(0x0003, gps->lon_ref + '\0'));
    if (!gps->lon.empty()) w.gps.push_back(w.rationals(0x0004, gps->lon));
    if (gps->alt_ref) w.gps.push_back(w.bytes(0x0005, std::string(1, char(*gps->alt_ref))));
    if (!gps->alt.empty()) w.gps.push_back(w.rationals(0x0006, gps->alt));
  }
  return w.tiff();
}

/// A JPEG whose EXIF holds Make, DateTimeOriginal ("2024:05:03 10:15:30"; empty: none), the GPS
/// tags and, when `padding` > 0, an ImageDescription of that many bytes.
inline std::string photo_jpeg(const std::string& date_time_original, const std::optional<GpsTags>& gps = std::nullopt,
                              std::size_t padding = 0) {
  return jpeg_with(exif_app1(photo_exif_tiff(date_time_original, gps, padding)));
}

/// The bytes from the JPEG's start of scan on: the image data.
inline std::string scan_data(const std::string& jpeg) { return jpeg.substr(jpeg.find("\xFF\xDA")); }

/// A GPX 1.1 document of one track segment of (lat, lon, time) points.
inline std::string gpx_track(const std::vector<std::tuple<double, double, std::string>>& points) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gpx version=\"1.1\" creator=\"test\" "
                    "xmlns=\"http://www.topografix.com/GPX/1/1\"><trk><trkseg>\n";
  for (const auto& [lat, lon, time] : points)
    out += fmt::format("<trkpt lat=\"{:.7f}\" lon=\"{:.7f}\"><time>{}</time></trkpt>\n", lat, lon, time);
  return out + "</trkseg></trk></gpx>\n";
}

/// Metres between two positions (great circle).
inline double distance_m(double lat1, double lon1, double lat2, double lon2) {
  const double r = M_PI / 180, dp = (lat2 - lat1) * r, dl = (lon2 - lon1) * r;
  const double a = std::sin(dp / 2) * std::sin(dp / 2) + std::cos(lat1 * r) * std::cos(lat2 * r) * std::sin(dl / 2) * std::sin(dl / 2);
  return 6371000.0 * 2 * std::atan2(std::sqrt(a), std::sqrt(std::max(0.0, 1 - a)));
}

}  // namespace lumora::test
