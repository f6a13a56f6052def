// Writing placed photos' positions into their EXIF: the four latitude and longitude fields of a
// JPEG, through the metadata writer (a temporary file beside the photo, renamed over it).
#include <cmath>
#include <optional>
#include <string_view>
#include <unordered_set>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <fmt/format.h>

#include "core/diagnostics.hpp"
#include "core/path_keys.hpp"
#include "gps/gps.hpp"
#include "metadata/metadata.hpp"

namespace lumora {

namespace {

/// The whole part of a value clamped to 0 .. 4294967295; NaN gives 0.
std::uint32_t whole_part(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

/// Degrees, minutes and seconds of |x|, the seconds truncated to millionths.
std::array<ExifRational, 3> dms_rationals(double x) {
  double a = std::fabs(x);
  const std::uint32_t degrees = whole_part(a);
  a = (a - degrees) * 60.0;
  const std::uint32_t minutes = whole_part(a);
  const double s = ((a - minutes) * 60.0) * 1000000.0;
  return {ExifRational{degrees, 1}, ExifRational{minutes, 1}, ExifRational{whole_part(s), 1000000}};
}

/// The lower-cased text after the file name's last "."; empty without one.
std::string extension_of(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};  // ".jpg" is a name, not an extension
  return ascii_lower(name.substr(dot + 1));
}

GpsResult<void> write_one(const PhotoGpsResult& r) {
  if (auto relative = relative_path_error(r.path)) return std::unexpected(std::move(*relative));
  const std::string ext = extension_of(r.path);
  if (ext != "jpg" && ext != "jpeg") return std::unexpected("GPS 書き込みは JPEG のみ: " + ext);
  if (!std::isfinite(r.lat) || !std::isfinite(r.lon) || std::fabs(r.lat) > 90 || std::fabs(r.lon) > 180)
    return std::unexpected(fmt::format("GPS 座標が範囲外です: {}, {}", r.lat, r.lon));
  const ExifGpsCoordinate lat{r.lat >= 0 ? 'N' : 'S', dms_rationals(r.lat)};
  const ExifGpsCoordinate lon{r.lon >= 0 ? 'E' : 'W', dms_rationals(r.lon)};
  return write_exif_gps_position(r.path, lat, lon);
}

}  // namespace

std::vector<std::string> write_gps_to_exif(const std::vector<PhotoGpsResult>& results) {
  // Each photo is one read and one durable write of its own file, so distinct photos are written
  // side by side (their waits for the disk overlap); a path named twice is written in order. The
  // answer and the log lines keep the order of `results`.
  std::vector<std::optional<std::string>> failures(results.size());
  std::vector<char> done(results.size(), 0);
  auto write_at = [&](std::size_t i) {
    const auto& r = results[i];
    if (!r.matched || r.skipped) return;
    GpsResult<void> ok;
    try {
      ok = write_one(r);
    } catch (const std::exception& e) {
      // One damaged file fails alone; the others are still written.
      ok = std::unexpected(std::string(e.what()));
    }
    if (!ok) failures[i] = ok.error();
    else done[i] = 1;
  };
  std::unordered_set<std::string_view> paths;
  bool repeated = false;
  for (const auto& r : results) repeated = repeated || !paths.insert(r.path).second;
  if (repeated) {
    for (std::size_t i = 0; i < results.size(); ++i) write_at(i);
  } else {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, results.size(), 1), [&](const auto& range) {
      for (std::size_t i = range.begin(); i != range.end(); ++i) write_at(i);
    });
  }
  std::vector<std::string> written;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (failures[i]) write_diag_line(fmt::format("[gps] write failed {}: {}", results[i].path, *failures[i]));
    if (done[i]) written.push_back(results[i].path);
  }
  return written;
}

}  // namespace lumora
