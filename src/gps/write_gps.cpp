// Writing placed photos' positions into their EXIF: the four latitude and longitude fields of a
// JPEG, through the metadata writer (a temporary file beside the photo, renamed over it).
#include <sys/stat.h>

#include <cmath>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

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

/// What makes two results one file: the device and inode of the file the path reaches (links
/// followed, as the write replaces a link's target), else, for a path that cannot be stat'ed
/// (it fails in its own write), its text. A relative path is not stat'ed against the working
/// folder: its text too.
using FileIdentity = std::variant<std::pair<dev_t, ino_t>, std::string_view>;

FileIdentity file_identity(std::string_view path) {
  struct stat st {};
  if (!relative_path_error(path) && ::stat(std::string(path).c_str(), &st) == 0) return std::pair{st.st_dev, st.st_ino};
  return path;
}

}  // namespace

std::vector<std::string> write_gps_to_exif(const std::vector<PhotoGpsResult>& results) {
  // Each photo is one read and one durable write of its own file, so distinct files are written
  // side by side (their waits for the disk overlap). The results that reach one file, under
  // whatever spelling of its path or any of its names, are written one after the other in their
  // order, so the last one's position is the one the file keeps. The answer and the log lines
  // keep the order of `results`.
  std::vector<std::optional<std::string>> failures(results.size());
  std::vector<char> done(results.size(), 0);
  auto write_at = [&](std::size_t i) {
    const auto& r = results[i];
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
  std::vector<std::size_t> considered;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (results[i].matched && !results[i].skipped) considered.push_back(i);
  }
  // Every identity is taken before anything is written (a write gives the file a new inode); the
  // stats run side by side too, as each may wait on a network file system.
  std::vector<FileIdentity> identities(considered.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, considered.size(), 16), [&](const auto& range) {
    for (std::size_t k = range.begin(); k != range.end(); ++k) identities[k] = file_identity(results[considered[k]].path);
  });
  // One group a file, its results in order; the groups in the order of their first result.
  std::vector<std::vector<std::size_t>> groups;
  std::map<FileIdentity, std::size_t> group_of;
  for (std::size_t k = 0; k < considered.size(); ++k) {
    const auto [at, added] = group_of.try_emplace(identities[k], groups.size());
    if (added) groups.emplace_back();
    groups[at->second].push_back(considered[k]);
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, groups.size(), 1), [&](const auto& range) {
    for (std::size_t g = range.begin(); g != range.end(); ++g) {
      for (const std::size_t i : groups[g]) write_at(i);
    }
  });
  std::vector<std::string> written;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (failures[i]) write_diag_line(fmt::format("[gps] write failed {}: {}", results[i].path, *failures[i]));
    if (done[i]) written.push_back(results[i].path);
  }
  return written;
}

}  // namespace lumora
