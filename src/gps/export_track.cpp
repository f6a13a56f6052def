// Track preparation before a track leaves the program: thinning, privacy trimming around each
// segment's ends, and the choice of the segments that the photos' time span overlaps.
#include <algorithm>
#include <cctype>
#include <cmath>

#include "core/path_keys.hpp"
#include "gps/gps.hpp"

namespace lumora {

namespace {

// Decides which parts of a track an export may carry, by place and by time. For place, a segment
// is thinned and then loses the points near its original ends; photo positions are tested against
// those same ends. For time, the photos' times are reduced to one span in milliseconds, and
// segments that overlap it are kept. Segment choice and trimming are separate calls, and nothing
// is shared between them.
bool same_point(const GpsPoint& a, const GpsPoint& b) { return a.lat == b.lat && a.lon == b.lon && a.time == b.time; }

/// Milliseconds of an RFC 3339 text: whole seconds times 1000 plus the fraction's milliseconds.
std::optional<std::int64_t> rfc3339_ms(std::string_view text) {
  const auto seconds = parse_rfc3339_epoch(text);
  if (!seconds) return std::nullopt;
  // The fraction follows the seconds field ("...:SS.fff"); sub-millisecond digits are dropped.
  int millis = 0;
  // "YYYY-MM-DDTHH:MM:SS" fills indexes 0 to 18, so a fraction's point stands at 19.
  if (text.size() > 20 && text[19] == '.') {
    int digits = 0;
    for (std::size_t i = 20; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && digits < 3;
         ++i, ++digits)
      millis = millis * 10 + (text[i] - '0');
    // Short fractions are filled up to three digits: ".5" gives 500, and ".123456" stops at 123.
    for (; digits < 3; ++digits) millis *= 10;
  }
  // The fraction is added before 1970 as well: 23:59:59.250 on the last day of 1969 is -1 * 1000 +
  // 250 = -750.
  return *seconds * 1000 + millis;
}

}  // namespace

// Takes degrees and gives 0 for equal positions; one degree of latitude comes to about 111,195 m.
double haversine_m(double lat1, double lon1, double lat2, double lon2) {
  constexpr double k = 0.017453292519943295;
  const double dlat = std::sin((lat2 - lat1) * k / 2);
  const double dlon = std::sin((lon2 - lon1) * k / 2);
  return 12742000.0 * std::asin(std::sqrt(dlat * dlat + std::cos(lat1 * k) * std::cos(lat2 * k) * dlon * dlon));
}

// The limit sets the step and is not a cap on the result: 10 points with a limit of 4 give step 2,
// which keeps indexes 0, 2, 4, 6 and 8, then adds 9, making 6 points. The early return ensures a
// step of at least 1.
std::vector<GpsPoint> thin_points(const std::vector<GpsPoint>& points, std::uint32_t max_points) {
  const std::size_t n = points.size();
  if (max_points == 0 || n <= max_points) return points;
  const std::size_t step = n / max_points;
  std::vector<GpsPoint> out;
  out.reserve(n / step + 2);
  for (std::size_t i = 0; i < n; i += step) out.push_back(points[i]);
  // Compared by value, so a last point equal to the one just kept is not added twice.
  if (!same_point(out.back(), points.back())) out.push_back(points.back());
  return out;
}

void drop_points_near(std::vector<GpsPoint>& points, double lat, double lon, std::uint32_t radius_m) {
  const double radius = static_cast<double>(radius_m);
  // Written as a negated "greater than" so that a distance that is not a number removes the point
  // instead of letting it through.
  std::erase_if(points, [&](const GpsPoint& p) { return !(haversine_m(lat, lon, p.lat, p.lon) > radius); });
}

std::vector<GpsPoint> segment_points_for_export(const GpsSegment& segment, std::uint32_t privacy_start_m,
                                                std::uint32_t privacy_end_m, std::uint32_t max_points) {
  if (segment.points.empty()) return {};
  // The ends are taken from the untouched segment, so the circles stay around the true start and
  // finish whatever is erased from the copy.
  const GpsPoint& first = segment.points.front();
  const GpsPoint& last = segment.points.back();
  std::vector<GpsPoint> points = thin_points(segment.points, max_points);
  if (privacy_start_m > 0) drop_points_near(points, first.lat, first.lon, privacy_start_m);
  if (privacy_end_m > 0) drop_points_near(points, last.lat, last.lon, privacy_end_m);
  // A segment that the radii leave with fewer than 2 points lies (almost) wholly inside them:
  // nothing of it leaves the program, least of all its untrimmed points.
  if (segment.points.size() >= 2 && points.size() < 2) return {};
  // A one-point segment gets here too: it is kept when both radii are 0, while any radius removes
  // it, being at distance 0 from itself.
  return points;
}

// A one-point segment is never reported, even if a radius emptied it.
bool trimmed_away(const GpsSegment& segment, std::uint32_t privacy_start_m, std::uint32_t privacy_end_m,
                  std::uint32_t max_points) {
  return segment.points.size() >= 2 &&
         segment_points_for_export(segment, privacy_start_m, privacy_end_m, max_points).empty();
}

std::optional<GpsSegment> export_segment(const GpsSegment& segment, std::uint32_t privacy_start_m,
                                         std::uint32_t privacy_end_m, std::uint32_t max_points) {
  auto points = segment_points_for_export(segment, privacy_start_m, privacy_end_m, max_points);
  if (points.empty()) return std::nullopt;
  return GpsSegment{segment.startTime, segment.endTime, std::move(points)};
}

std::optional<std::int64_t> photo_span_time_ms(const PhotoGpsResult& photo, std::int64_t offset_seconds) {
  // Only this branch reads the photo file and applies the offset; a time carried in the record is
  // used as it stands.
  if (photo.skipped && photo.time.empty()) {
    const auto seconds = photo_capture_seconds(photo.path, offset_seconds);
    if (!seconds) return std::nullopt;
    return *seconds * 1000;
  }
  const std::string& text = photo.time;
  if (text.empty()) return std::nullopt;
  const std::string_view s = trim_unicode_whitespace(text);
  if (const auto ms = rfc3339_ms(s)) return ms;
  std::string dashed(s);
  // Only the date's colons change: "2024:05:03 10:15:30" becomes "2024-05-03 10:15:30". Without a
  // blank the search gives npos, and the loop's minimum limits it to the text's length.
  const auto blank = dashed.find(' ');
  for (std::size_t i = 0; i < std::min(blank, dashed.size()); ++i)
    if (dashed[i] == ':') dashed[i] = '-';
  const auto seconds = local_wall_clock_epoch(trim_unicode_whitespace(dashed));
  if (!seconds) return std::nullopt;
  return *seconds * 1000;
}

bool segment_overlaps_span(const GpsSegment& segment, std::int64_t lo_ms, std::int64_t hi_ms) {
  const auto start = rfc3339_ms(trim_unicode_whitespace(segment.startTime));
  // A segment whose start or end cannot be read counts as outside the span.
  if (!start) return false;
  const auto end = rfc3339_ms(trim_unicode_whitespace(segment.endTime));
  if (!end) return false;
  return *start <= hi_ms && *end >= lo_ms;
}

std::vector<GpsSegment> select_segments_for_photos(const std::vector<GpsSegment>& segments,
                                                   const std::vector<PhotoGpsResult>& photos,
                                                   std::int64_t offset_seconds) {
  std::optional<std::int64_t> lo, hi;
  for (const auto& photo : photos) {
    const auto t = photo_span_time_ms(photo, offset_seconds);
    if (!t) continue;
    lo = lo ? std::min(*lo, *t) : *t;
    hi = hi ? std::max(*hi, *t) : *t;
  }
  // Both bounds are set together, so testing one is enough. The span is a single range: photos at
  // 09:00 and 17:00 also select a segment recorded at noon.
  if (!lo) return segments;
  std::vector<GpsSegment> out;
  for (const auto& segment : segments)
    if (segment_overlaps_span(segment, *lo, *hi)) out.push_back(segment);
  return out;
}

bool within_privacy_radius(const std::vector<GpsSegment>& segments, std::uint32_t privacy_start_m,
                           std::uint32_t privacy_end_m, double lat, double lon) {
  for (const auto& segment : segments) {
    if (segment.points.empty()) continue;
    const GpsPoint& first = segment.points.front();
    const GpsPoint& last = segment.points.back();
    // The radius is tested for 0 first, because a photo exactly on the end point has distance 0
    // and would pass the inclusive comparison.
    if (privacy_start_m > 0 && haversine_m(first.lat, first.lon, lat, lon) <= static_cast<double>(privacy_start_m))
      return true;
    if (privacy_end_m > 0 && haversine_m(last.lat, last.lon, lat, lon) <= static_cast<double>(privacy_end_m))
      return true;
  }
  return false;
}

}  // namespace lumora
