// Photo positions from EXIF and placing photos on a track by capture time.
//
// Matching parses every point's time once per call and finds the nearest point through an index
// sorted by (time, position in the track), so ties go to the earlier point.
#include <cmath>
#include <cstdlib>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "core/local_zone.hpp"
#include "core/path_keys.hpp"
#include "gps/gps.hpp"
#include "metadata/metadata.hpp"

namespace lumora {

namespace {

/// Degrees of three rationals; none when any denominator is zero.
std::optional<double> degrees_of(const std::optional<std::vector<ExifRational>>& dms) {
  if (!dms || dms->size() < 3) return std::nullopt;
  double parts[3];
  for (int i = 0; i < 3; ++i) {
    const ExifRational r = (*dms)[static_cast<std::size_t>(i)];
    if (r.denominator == 0) return std::nullopt;
    parts[i] = r.value();
  }
  return (parts[0] + parts[1] / 60.0) + parts[2] / 3600.0;
}

/// A coordinate's sign is its reference's where one is stored: a negative SRATIONAL under "S"
/// is still south, and one under "N" north. Without a reference the stored sign stands.
double signed_by_ref(double degrees, const std::optional<std::string>& ref, char negative, char positive) {
  if (!ref) return degrees;
  if (ref->find(negative) != std::string::npos) return -std::fabs(degrees);
  if (ref->find(positive) != std::string::npos) return std::fabs(degrees);
  return degrees;
}

std::optional<std::pair<double, double>> position_of(const ExifGpsTags& tags) {
  auto lat = degrees_of(tags.latitude), lon = degrees_of(tags.longitude);
  if (!lat || !lon) return std::nullopt;
  return std::pair{signed_by_ref(*lat, tags.latitude_ref, 'S', 'N'), signed_by_ref(*lon, tags.longitude_ref, 'W', 'E')};
}

std::optional<double> altitude_of(const ExifGpsTags& tags) {
  if (!tags.altitude || tags.altitude->empty() || tags.altitude->front().denominator == 0) return std::nullopt;
  const double metres = tags.altitude->front().value();
  // A reference of 1 is below sea level, 0 above, whatever the sign an SRATIONAL carries.
  if (tags.altitude_ref == 1) return -std::fabs(metres);
  if (tags.altitude_ref == 0) return std::fabs(metres);
  return metres;
}

/// The date part's ":" as "-": "2024:05:03 10:15:30" gives "2024-05-03 10:15:30".
std::string dashed_date(std::string_view text) {
  std::string out(text);
  const auto blank = out.find(' ');
  for (std::size_t i = 0; i < std::min(blank, out.size()); ++i) {
    if (out[i] == ':') out[i] = '-';
  }
  return out;
}

/// "YYYY-MM-DD HH:MM:SS" of the zone as an instant, when it names exactly one.
std::optional<std::int64_t> zone_wall_clock_epoch(const date::time_zone* zone, std::string_view text) {
  if (zone == nullptr) return std::nullopt;
  // Exactly the pattern's fields: four-digit year and two-digit fields.
  if (text.size() != 19) return std::nullopt;
  for (std::size_t i = 0; i < 19; ++i) {
    const char c = text[i];
    const bool ok = (i == 4 || i == 7) ? c == '-' : i == 10 ? c == ' ' : (i == 13 || i == 16) ? c == ':' : (c >= '0' && c <= '9');
    if (!ok) return std::nullopt;
  }
  const auto num = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v * 10 + (text[at + i] - '0');
    return v;
  };
  const date::year_month_day ymd{date::year{num(0, 4)}, date::month{static_cast<unsigned>(num(5, 2))},
                                 date::day{static_cast<unsigned>(num(8, 2))}};
  const int h = num(11, 2), mi = num(14, 2), s = num(17, 2);
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  const date::local_seconds local = date::local_days{ymd} + std::chrono::hours(h) + std::chrono::minutes(mi) +
                                    std::chrono::seconds(s);
  try {
    const date::local_info info = zone->get_info(local);
    if (info.result != date::local_info::unique) return std::nullopt;
    return (local.time_since_epoch() - info.first.offset).count();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

/// The instant as RFC 3339 in the zone with its offset there; nanoseconds as 3, 6 or 9 digits,
/// the fewest that show them exactly, and none when zero.
std::string zone_time_text(const date::time_zone* zone, std::int64_t seconds, std::uint32_t nanos) {
  const date::sys_seconds t{std::chrono::seconds(seconds)};
  const auto offset = zone == nullptr ? 0 : zone->get_info(t).offset.count();
  const auto local = date::local_seconds{t.time_since_epoch() + std::chrono::seconds(offset)};
  std::string fraction;
  if (nanos != 0) {
    fraction = fmt::format(".{:09}", nanos);
    while (fraction.size() > 4 && fraction.ends_with("000")) fraction.resize(fraction.size() - 3);
  }
  const long a = std::labs(offset);
  return date::format("%Y-%m-%dT%H:%M:%S", local) + fraction +
         fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', a / 3600, a / 60 % 60);
}

/// The capture text of a stored EXIF date.
std::string capture_text(const date::time_zone* zone, const std::string& stored) {
  if (stored.empty()) return {};
  const std::string dashed = dashed_date(stored);
  const auto instant = zone_wall_clock_epoch(zone, trim_unicode_whitespace(dashed));
  if (!instant || zone == nullptr) return dashed;
  return zone_time_text(zone, *instant, 0);
}

/// The photo's seconds with the offset added; none when unreadable or out of range.
std::optional<std::int64_t> photo_seconds(const date::time_zone* zone, const std::string& capture, std::int64_t offset) {
  auto seconds = parse_rfc3339_epoch(trim_unicode_whitespace(capture));
  if (!seconds) {
    std::string text = capture;
    for (int n = 0, i = 0; n < 2 && i < static_cast<int>(text.size()); ++i) {
      if (text[static_cast<std::size_t>(i)] == ':') text[static_cast<std::size_t>(i)] = '-', ++n;
    }
    seconds = zone_wall_clock_epoch(zone, text);
  }
  std::int64_t shifted = 0;
  if (!seconds || __builtin_add_overflow(*seconds, offset, &shifted)) return std::nullopt;
  return shifted;
}

/// The usable points' times with their place in the track, sorted.
struct TimeIndex {
  std::vector<std::pair<std::int64_t, std::size_t>> entries;

  /// The index of the nearest point within `tolerance` seconds; the earlier point on a tie.
  std::optional<std::size_t> nearest(std::int64_t t, std::int64_t tolerance) const {
    if (entries.empty()) return std::nullopt;
    const auto by_time = [](const std::pair<std::int64_t, std::size_t>& e, std::int64_t v) { return e.first < v; };
    const auto right = std::lower_bound(entries.begin(), entries.end(), t, by_time);
    std::optional<std::pair<std::uint64_t, std::size_t>> best;  // (distance, index)
    const auto consider = [&](std::int64_t when, std::size_t index) {
      const std::uint64_t d = when >= t ? static_cast<std::uint64_t>(when) - static_cast<std::uint64_t>(t)
                                        : static_cast<std::uint64_t>(t) - static_cast<std::uint64_t>(when);
      if (!best || d < best->first || (d == best->first && index < best->second)) best = {d, index};
    };
    if (right != entries.end()) consider(right->first, right->second);
    if (right != entries.begin()) {
      // The earliest-placed point of the latest time before t.
      const std::int64_t left_time = std::prev(right)->first;
      const auto left = std::lower_bound(entries.begin(), right, left_time, by_time);
      consider(left->first, left->second);
    }
    if (!best || best->first > static_cast<std::uint64_t>(tolerance)) return std::nullopt;
    return best->second;
  }
};

}  // namespace

std::optional<std::int64_t> local_wall_clock_epoch(std::string_view text) {
  return zone_wall_clock_epoch(local_zone(), text);
}

std::string local_time_text(std::int64_t seconds, std::uint32_t nanos) {
  return zone_time_text(local_zone(), seconds, nanos);
}

std::string local_capture_text(const std::string& stored) { return capture_text(local_zone(), stored); }

std::string read_exif_date_time_original(const std::string& path) {
  const auto tags = read_exif_gps_tags(path);
  if (!tags) return {};
  return capture_text(local_zone(), tags->date_time_original);
}

std::optional<std::int64_t> photo_capture_seconds(const std::string& path, std::int64_t offset_seconds) {
  const auto tags = read_exif_gps_tags(path);
  if (!tags) return std::nullopt;
  const date::time_zone* zone = local_zone();
  const std::string capture = capture_text(zone, tags->date_time_original);
  if (capture.empty()) return std::nullopt;
  return photo_seconds(zone, capture, offset_seconds);
}

std::optional<std::pair<double, double>> read_exif_gps_position(const std::string& path) {
  const auto tags = read_exif_gps_tags(path);
  if (!tags) return std::nullopt;
  return position_of(*tags);
}

std::optional<double> read_exif_gps_altitude(const std::string& path) {
  const auto tags = read_exif_gps_tags(path);
  if (!tags) return std::nullopt;
  return altitude_of(*tags);
}

std::vector<PhotoGpsResult> match_photos_to_gps(const std::vector<std::string>& photo_paths,
                                                const std::vector<GpsSegment>& segments, std::int64_t offset_seconds,
                                                std::uint32_t tolerance_minutes) {
  std::vector<const GpsPoint*> points;
  TimeIndex index;
  for (const auto& segment : segments) {
    for (const auto& point : segment.points) {
      const auto t = parse_rfc3339_epoch(point.time);
      if (t && *t != 0) index.entries.emplace_back(*t, points.size());
      points.push_back(&point);
    }
  }
  std::sort(index.entries.begin(), index.entries.end());
  const std::int64_t tolerance = static_cast<std::int64_t>(tolerance_minutes) * 60;
  const date::time_zone* zone = local_zone();

  std::vector<PhotoGpsResult> results;
  results.reserve(photo_paths.size());
  for (const auto& path : photo_paths) {
    PhotoGpsResult r{path};
    const auto tags = read_exif_gps_tags(path);
    if (tags && tags->has_latitude) {
      r.skipped = true;
    } else if (tags) {
      const std::string capture = capture_text(zone, tags->date_time_original);
      if (const auto t = capture.empty() ? std::nullopt : photo_seconds(zone, capture, offset_seconds)) {
        if (const auto best = index.nearest(*t, tolerance)) {
          const GpsPoint& p = *points[*best];
          r.lat = p.lat, r.lon = p.lon, r.time = p.time, r.matched = true;
        }
      }
    }
    results.push_back(std::move(r));
  }
  return results;
}

std::vector<PhotoGpsResult> get_photo_gps_list(const std::vector<std::string>& photo_paths) {
  std::vector<PhotoGpsResult> out;
  const date::time_zone* zone = local_zone();
  for (const auto& path : photo_paths) {
    const auto tags = read_exif_gps_tags(path);
    if (!tags) continue;
    const auto position = position_of(*tags);
    if (!position) continue;
    out.push_back(PhotoGpsResult{path, position->first, position->second, capture_text(zone, tags->date_time_original),
                                 true, false, altitude_of(*tags)});
  }
  return out;
}

}  // namespace lumora
