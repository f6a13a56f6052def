// The trip summary of the travel exports: statistics and the replay path, the route's and the
// photos' highlights, and their JSON form inside the map data document.
#include <algorithm>
#include <cmath>
#include <limits>

#include "gps/gps.hpp"

namespace lumora {

namespace {

using nlohmann::json;

// Derives trip figures from points and photos, then renders them as JSON. compute_travel_stats
// walks the segments once and yields both the totals and a flat route whose points carry the
// distance so far; compute_route_highlights needs that route and those totals. Photo highlights
// are computed separately from the scan results and the photo entries. The JSON functions leave
// out absent optional values, while a present number that is not finite becomes null.
json number(double v) {
  if (!std::isfinite(v)) return nullptr;
  return v;
}

// value holds a different unit for each highlight, so the caller names the key that tells which.
json spot_json(const SpotValue& spot, const char* value_key) {
  return {{"lat", number(spot.lat)}, {"lon", number(spot.lon)}, {value_key, number(spot.value)}};
}

// The count is stored as a double; the cast makes it an integer in the JSON, 3 and not 3.0.
json count_spot_json(const SpotValue& spot) {
  return {{"lat", number(spot.lat)}, {"lon", number(spot.lon)},
          {"photoCount", static_cast<std::uint32_t>(spot.value)}};
}

json timed_spot_json(const SpotValue& spot) {
  return {{"lat", number(spot.lat)}, {"lon", number(spot.lon)}, {"time", spot.time}};
}

std::optional<std::int64_t> time_of(const std::string& text) { return parse_time_epoch(text); }

}  // namespace

std::pair<std::vector<ReplayPoint>, TravelStats> compute_travel_stats(const std::vector<GpsSegment>& segments,
                                                                      std::uint32_t photo_count) {
  TravelStats stats;
  std::vector<ReplayPoint> route;
  double total = 0, ascent = 0, descent = 0;
  std::vector<double> grades;
  std::optional<std::int64_t> first_time, last_time;
  // Kept across segments, so the straight hop from one segment's last point to the next one's
  // first counts as distance. It points into segments, which must stay unchanged during the walk.
  const GpsPoint* previous = nullptr;
  for (const auto& segment : segments) {
    for (const auto& p : segment.points) {
      if (const auto t = time_of(p.time)) {
        // First and last readable times in walking order, not the smallest and largest.
        if (!first_time) first_time = t;
        last_time = t;
      }
      if (p.ele) {
        stats.maxElevationM = stats.maxElevationM ? std::max(*stats.maxElevationM, *p.ele) : *p.ele;
        stats.minElevationM = stats.minElevationM ? std::min(*stats.minElevationM, *p.ele) : *p.ele;
      }
      if (previous != nullptr) {
        const double d = haversine_m(previous->lat, previous->lon, p.lat, p.lon);
        // A repeated position adds no distance, and its elevation change is left out of ascent and
        // descent as well.
        if (d > 0) {
          total += d;
          if (previous->ele && p.ele) {
            const double diff = *p.ele - *previous->ele;
            if (diff > 0) ascent += diff;
            else descent -= diff;
            // Steps under 10 m give no grade, since a small elevation change over a tiny distance
            // would yield a huge one. A rise of 2 m over 20 m gives 10 percent.
            if (d >= 10) grades.push_back(diff / d * 100);
          }
        }
      }
      route.push_back(ReplayPoint{p.lat, p.lon, p.time, p.ele, total});
      previous = &p;
    }
  }
  if (first_time && last_time && *last_time > *first_time)
    stats.durationSec = static_cast<double>(*last_time - *first_time);
  // The guard prevents a division by zero. 5000 m in 3600 s gives 5 km/h.
  if (stats.durationSec > 0) stats.avgSpeedKmh = (total / 1000) / (stats.durationSec / 3600);
  if (!grades.empty()) {
    // Grades are signed, so the maximum is negative on a route that only descends. The average
    // weighs each step equally, whatever its length.
    stats.maxGradePct = *std::max_element(grades.begin(), grades.end());
    double sum = 0;
    for (double g : grades) sum += g;
    stats.avgGradePct = sum / static_cast<double>(grades.size());
  }
  if (total > 0) {
    // One step is taken as 0.75 m, so 1500 m gives 2000 steps. The cap comes before the cast
    // because converting a double beyond the 32-bit range is undefined.
    const double steps = std::round(total / 0.75);
    stats.estimatedSteps = steps >= 4294967295.0 ? std::numeric_limits<std::uint32_t>::max()
                                                 : static_cast<std::uint32_t>(steps);
  }
  stats.totalDistanceM = total;
  stats.ascentM = ascent;
  stats.descentM = descent;
  stats.photoCount = photo_count;
  return {std::move(route), stats};
}

std::vector<std::pair<double, double>> collect_photo_positions(const std::vector<json>& photos) {
  std::vector<std::pair<double, double>> out;
  for (const auto& photo : photos) {
    if (!photo.is_object()) continue;
    const auto lat = photo.find("lat"), lon = photo.find("lon");
    // A photo counts only when both members are JSON numbers; a null or a numeric string is
    // skipped.
    if (lat == photo.end() || lon == photo.end() || !lat->is_number() || !lon->is_number()) continue;
    out.emplace_back(lat->get<double>(), lon->get<double>());
  }
  return out;
}

// Counts, for each photo, the photos within 50 m, itself included, which is why a result needs at
// least 2. The spot is that photo's own position, not the centre of the group, and the earliest
// wins a tie. Every pair is compared, so the work grows with the square of the photo count.
std::optional<SpotValue> find_most_photographed_spot(const std::vector<json>& photos) {
  const auto positions = collect_photo_positions(photos);
  if (positions.size() < 2) return std::nullopt;
  std::size_t best = 0;
  SpotValue spot;
  for (const auto& [lat, lon] : positions) {
    std::size_t count = 0;
    for (const auto& [lat2, lon2] : positions)
      if (haversine_m(lat, lon, lat2, lon2) < 50) ++count;
    if (count > best) {
      best = count;
      spot = SpotValue{lat, lon, static_cast<double>(count), {}};
    }
  }
  if (best < 2) return std::nullopt;
  return spot;
}

RouteHighlights compute_route_highlights(const std::vector<ReplayPoint>& route, const TravelStats& stats,
                                         const std::vector<json>& photos) {
  RouteHighlights out;
  // With >= the last of several equally high points wins.
  for (const auto& p : route)
    if (p.ele && (!out.highestPoint || *p.ele >= out.highestPoint->value))
      out.highestPoint = SpotValue{p.lat, p.lon, *p.ele, {}};
  out.mostPhotographed = find_most_photographed_spot(photos);
  const std::size_t n = route.size();
  if (n >= 2) {
    double best = 0;
    SpotValue climb;
    for (std::size_t i = 1; i < n; ++i) {
      // distM is a running total, so the difference is the length of this step; the same 10 m
      // minimum applies as in compute_travel_stats.
      const double step = route[i].distM - route[i - 1].distM;
      if (step < 10 || !route[i].ele || !route[i - 1].ele) continue;
      const double grade = (*route[i].ele - *route[i - 1].ele) / step * 100;
      if (grade > best) {
        best = grade;
        climb = SpotValue{(route[i - 1].lat + route[i].lat) / 2, (route[i - 1].lon + route[i].lon) / 2, grade, {}};
      }
    }
    // The climb is placed midway between its two points and reported only from 3 percent upward.
    if (best >= 3) out.steepestClimb = climb;

    double longest = 0;
    SpotValue stop;
    // A run ends at `end`: its duration counts when both end times read.
    const auto measure = [&](std::size_t anchor, std::size_t end) {
      const auto t0 = time_of(route[anchor].time), t1 = time_of(route[end].time);
      if (!t0 || !t1) return;
      const double duration = static_cast<double>(*t1 - *t0);
      if (duration > longest) {
        longest = duration;
        // The point halfway by index stands for the stop: a run from 4 to 9 gives 6.
        const ReplayPoint& middle = route[(anchor + end) / 2];
        stop = SpotValue{middle.lat, middle.lon, duration, {}};
      }
    };
    std::size_t anchor = 0;
    for (std::size_t l = 1; l < n; ++l) {
      // Distance is taken from the run's first point, not the previous one, so a slow drift still
      // ends the run once it passes 25 m. The point that broke away starts the next run.
      if (haversine_m(route[anchor].lat, route[anchor].lon, route[l].lat, route[l].lon) > 25) {
        measure(anchor, l - 1);
        anchor = l;
      }
    }
    // The last run has no point that breaks away, so it is measured here; without this a stop at
    // the route's end would be lost.
    measure(anchor, n - 1);
    if (longest >= 60) out.longestStop = stop;
  }
  out.totalSteps = stats.estimatedSteps;
  return out;
}

PhotoHighlights compute_photo_highlights(const std::vector<PhotoGpsResult>& scan_photos,
                                         const std::vector<json>& photos) {
  PhotoHighlights out;
  // Set before the early return, as it depends on photos and not on scan_photos.
  out.mostPhotographed = find_most_photographed_spot(photos);
  if (scan_photos.empty()) return out;
  // First and last are taken by position, so scan_photos must already be in time order.
  const auto& first = scan_photos.front();
  const auto& last = scan_photos.back();
  out.firstPhoto = SpotValue{first.lat, first.lon, 0, first.time};
  out.lastPhoto = SpotValue{last.lat, last.lon, 0, last.time};
  for (const auto& p : scan_photos)
    if (p.ele && (!out.highestPhotoSpot || *p.ele >= out.highestPhotoSpot->value))
      out.highestPhotoSpot = SpotValue{p.lat, p.lon, *p.ele, {}};
  double best = 0;
  SpotValue gap;
  for (std::size_t i = 0; i + 1 < scan_photos.size(); ++i) {
    const auto t0 = time_of(scan_photos[i].time), t1 = time_of(scan_photos[i + 1].time);
    if (!t0 || !t1) continue;
    const double seconds = static_cast<double>(*t1 - *t0);
    // Neighbours out of time order give a negative value and never win. The gap is placed at the
    // later photo, where it ended, and needs at least 60 seconds to be reported.
    if (seconds > best) {
      best = seconds;
      gap = SpotValue{scan_photos[i + 1].lat, scan_photos[i + 1].lon, seconds, {}};
    }
  }
  if (best >= 60) out.longestPhotoGap = gap;
  return out;
}

// The strict comparison makes equal keys equivalent, as the standard sorts require.
bool compare_photo_entries_by_time(const json& a, const json& b) { return photo_sort_key(a) < photo_sort_key(b); }

json travel_stats_json(const TravelStats& s) {
  json out = {{"totalDistanceM", number(s.totalDistanceM)}, {"durationSec", number(s.durationSec)},
              {"avgSpeedKmh", number(s.avgSpeedKmh)},       {"ascentM", number(s.ascentM)},
              {"descentM", number(s.descentM)},             {"photoCount", s.photoCount}};
  if (s.maxElevationM) out["maxElevationM"] = number(*s.maxElevationM);
  if (s.minElevationM) out["minElevationM"] = number(*s.minElevationM);
  if (s.maxGradePct) out["maxGradePct"] = number(*s.maxGradePct);
  if (s.avgGradePct) out["avgGradePct"] = number(*s.avgGradePct);
  if (s.estimatedSteps) out["estimatedSteps"] = *s.estimatedSteps;
  if (s.photosScanned) out["photosScanned"] = *s.photosScanned;
  if (s.gpsPhotoCount) out["gpsPhotoCount"] = *s.gpsPhotoCount;
  if (s.distanceKind) out["distanceKind"] = *s.distanceKind;
  return out;
}

json replay_path_json(const std::vector<ReplayPoint>& route) {
  json out = json::array();
  for (const auto& p : route) {
    // time is written even when empty, whereas ele is left out when the point has none.
    json point = {{"lat", number(p.lat)}, {"lon", number(p.lon)}, {"time", p.time}, {"distM", number(p.distM)}};
    if (p.ele) point["ele"] = number(*p.ele);
    out.push_back(std::move(point));
  }
  return out;
}

json route_highlights_json(const RouteHighlights& h) {
  json out = json::object();
  if (h.highestPoint) out["highestPoint"] = spot_json(*h.highestPoint, "elevationM");
  if (h.mostPhotographed) out["mostPhotographed"] = count_spot_json(*h.mostPhotographed);
  if (h.steepestClimb) out["steepestClimb"] = spot_json(*h.steepestClimb, "gradePct");
  if (h.longestStop) out["longestStop"] = spot_json(*h.longestStop, "durationSec");
  if (h.totalSteps) out["totalSteps"] = *h.totalSteps;
  return out;
}

// An object without members results when no highlight was found, never null.
json photo_highlights_json(const PhotoHighlights& h) {
  json out = json::object();
  if (h.mostPhotographed) out["mostPhotographed"] = count_spot_json(*h.mostPhotographed);
  if (h.firstPhoto) out["firstPhoto"] = timed_spot_json(*h.firstPhoto);
  if (h.lastPhoto) out["lastPhoto"] = timed_spot_json(*h.lastPhoto);
  if (h.highestPhotoSpot) out["highestPhotoSpot"] = spot_json(*h.highestPhotoSpot, "elevationM");
  if (h.longestPhotoGap) out["longestPhotoGap"] = spot_json(*h.longestPhotoGap, "durationSec");
  return out;
}

}  // namespace lumora
