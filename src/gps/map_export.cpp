// The GPS-log map export: the chosen, thinned and trimmed track, every placeable photo put on the
// map (a matched photo where matching put it, a photo with its own GPS on the route by its time
// within the matching's tolerance, else at its own position), and the export folder written.
//
// The per-photo work runs on the shared oneTBB pool in two rounds, gathered in input order: the
// placements first, then (after the privacy check and the thumbnail names, decided in order) the
// thumbnails. So the document never depends on the pool's scheduling.
#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <oneapi/tbb/parallel_for.h>

#include "core/diagnostics.hpp"
#include "core/path_keys.hpp"
#include "gps/export_internal.hpp"
#include "gps/gps.hpp"

namespace lumora {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

/// Where a photo goes on the map.
struct PhotoPlacement {
  std::string placement;  ///< "route_time" or "exif_gps"
  double lat = 0;
  double lon = 0;
  std::string time;
  std::optional<double> ele;
  std::optional<double> originalLat, originalLon;
  std::optional<std::uint64_t> routeIndex;
  std::optional<double> routeDistanceMeters;
  std::optional<std::int64_t> routeTimeDiffSeconds;
};

json number(double v) {
  if (!std::isfinite(v)) return nullptr;
  return v;
}

/// The shortest text of a float, always with a fraction or an exponent (12.0, 0.5).
std::string float_text(double v) {
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
  std::string out(buffer, ec == std::errc() ? end : buffer);
  if (std::isfinite(v) && out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

/// The shortest text of a float as a plain number (35, 139.5).
std::string plain_text(double v) {
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
  return std::string(buffer, ec == std::errc() ? end : buffer);
}

template <class T>
std::string some_or_none(const std::optional<T>& value) {
  if (!value) return "None";
  if constexpr (std::is_floating_point_v<T>) return "Some(" + float_text(*value) + ")";
  else return fmt::format("Some({})", *value);
}

void nearest_route_point(PhotoPlacement& placement, const std::vector<ReplayPoint>& route, double lat, double lon) {
  if (route.empty()) return;
  std::size_t best = 0;
  double best_distance = haversine_m(route[0].lat, route[0].lon, lat, lon);
  for (std::size_t i = 1; i < route.size(); ++i) {
    const double d = haversine_m(route[i].lat, route[i].lon, lat, lon);
    if (d < best_distance) best_distance = d, best = i;
  }
  placement.routeIndex = best;
  placement.routeDistanceMeters = route[best].distM;
}

/// The route point nearest in time to `t` (the first of equal differences) and the difference.
std::optional<std::pair<std::uint64_t, std::size_t>> nearest_route_time(const std::vector<ReplayPoint>& route,
                                                                        std::int64_t t) {
  std::optional<std::pair<std::uint64_t, std::size_t>> best;  // (difference, index)
  for (std::size_t i = 0; i < route.size(); ++i) {
    const auto at = parse_time_epoch(route[i].time);
    if (!at) continue;
    const std::uint64_t diff = t >= *at ? static_cast<std::uint64_t>(t) - static_cast<std::uint64_t>(*at)
                                        : static_cast<std::uint64_t>(*at) - static_cast<std::uint64_t>(t);
    if (!best || diff < best->first) best = {diff, i};
  }
  return best;
}

/// The placement of one candidate, or none; logs the outcome either way. The photo's time is its
/// capture time shifted by the matching's offset, and it is placed by time only within the
/// matching's tolerance: a matched photo keeps the position matching gave it (and takes the
/// route point of that time), a photo with its own GPS goes to the route point of its time, else
/// stays at its own position.
std::optional<PhotoPlacement> place_photos_on_route(const PhotoGpsResult& p, const std::vector<ReplayPoint>& route,
                                                    bool route_has_time, const PhotoTimeMatch& time_match) {
  const std::string name = file_name_or_photo(p.path);
  const auto gps = read_exif_gps_position(p.path);
  const auto photo_time = photo_capture_seconds(p.path, time_match.offsetSeconds);
  const std::string exif_time =
      photo_time ? local_time_text(*photo_time) : lossy_utf8(read_exif_date_time_original(p.path));
  const auto tolerance = static_cast<std::uint64_t>(time_match.toleranceMinutes) * 60;
  std::optional<std::pair<std::uint64_t, std::size_t>> by_time;
  if (route_has_time && photo_time) by_time = nearest_route_time(route, *photo_time);
  if (by_time && by_time->first > tolerance) by_time.reset();
  const bool matched = p.matched && !p.skipped;

  std::optional<PhotoPlacement> out;
  if (by_time) {
    const ReplayPoint& point = route[by_time->second];
    PhotoPlacement placed{"route_time", point.lat, point.lon, exif_time.empty() ? point.time : exif_time};
    if (matched) placed.lat = p.lat, placed.lon = p.lon;
    placed.ele = point.ele ? point.ele : p.ele ? p.ele : read_exif_gps_altitude(p.path);
    if (gps) placed.originalLat = gps->first, placed.originalLon = gps->second;
    placed.routeIndex = by_time->second;
    placed.routeDistanceMeters = point.distM;
    placed.routeTimeDiffSeconds = static_cast<std::int64_t>(by_time->first);
    out = std::move(placed);
  } else if (matched) {
    PhotoPlacement placed{"exif_gps", p.lat, p.lon, exif_time.empty() ? lossy_utf8(p.time) : exif_time};
    placed.ele = p.ele;
    if (gps) placed.originalLat = gps->first, placed.originalLon = gps->second;
    nearest_route_point(placed, route, p.lat, p.lon);
    out = std::move(placed);
  } else if (gps) {
    PhotoPlacement placed{"exif_gps", gps->first, gps->second, exif_time};
    placed.ele = p.ele ? p.ele : read_exif_gps_altitude(p.path);
    placed.originalLat = gps->first, placed.originalLon = gps->second;
    nearest_route_point(placed, route, gps->first, gps->second);
    out = std::move(placed);
  }
  if (!out) {
    fmt::print(stderr, "[TravelReplayExport] route has time {} photo {} photo time parsed {} placement excluded (no gps/time)\n",
               route_has_time, name, some_or_none(photo_time));
    return std::nullopt;
  }
  fmt::print(stderr,
             "[TravelReplayExport] route has time {} photo {} photo time parsed {} placement {} routeIndex {} "
             "routeDistanceMeters {} routeTimeDiffSeconds {} original exif ({},{}) placed ({},{})\n",
             route_has_time, name, some_or_none(photo_time), out->placement, some_or_none(out->routeIndex),
             some_or_none(out->routeDistanceMeters), some_or_none(out->routeTimeDiffSeconds),
             some_or_none(out->originalLat), some_or_none(out->originalLon), plain_text(out->lat), plain_text(out->lon));
  return out;
}

json route_photo_entry(const PhotoGpsResult& photo, const PhotoPlacement& placed, const std::string* thumb_name) {
  json entry = {{"fileName", file_name_or_photo(photo.path)},
                {"lat", number(placed.lat)},
                {"lon", number(placed.lon)},
                {"time", placed.time},
                {"placement", placed.placement},
                {"matched", photo.matched}};
  if (thumb_name) entry["thumb"] = "thumbs/" + *thumb_name;
  if (placed.ele) entry["ele"] = number(*placed.ele);
  if (placed.originalLat) entry["originalLat"] = number(*placed.originalLat);
  if (placed.originalLon) entry["originalLon"] = number(*placed.originalLon);
  if (placed.routeIndex) entry["routeIndex"] = *placed.routeIndex;
  if (placed.routeDistanceMeters) entry["routeDistanceMeters"] = number(*placed.routeDistanceMeters);
  if (placed.routeTimeDiffSeconds) entry["routeTimeDiffSeconds"] = *placed.routeTimeDiffSeconds;
  return entry;
}

/// The records that matching placed or that carry their own GPS, in order.
std::vector<const PhotoGpsResult*> placeable_photos(const std::vector<PhotoGpsResult>& results) {
  std::vector<const PhotoGpsResult*> out;
  for (const auto& r : results)
    if (r.matched || r.skipped) out.push_back(&r);
  return out;
}

/// The per-photo step after placement: the thumbnail under `thumb_name`, then the entry.
json export_map_photo(shell::App& app, const PhotoGpsResult& photo, const PhotoPlacement& placed,
                      const fs::path& thumbs_dir, const std::string& thumb_name) {
  const bool written = write_export_thumbnail(app, photo.path, thumbs_dir / thumb_name);
  if (!written) write_diag_line(fmt::format("[gps] export_map_data: thumb write failed for {}", lossy_utf8(photo.path)));
  return route_photo_entry(photo, placed, written ? &thumb_name : nullptr);
}

double member_number(const json& entry, const char* key) {
  const auto it = entry.find(key);
  return it != entry.end() && it->is_number() ? it->get<double>() : 0.0;
}

/// The photo name of a track.kml placemark: `fileName`, else the thumb's last part, else "photo".
std::string kml_photo_name(const json& entry) {
  if (const auto it = entry.find("fileName"); it != entry.end() && it->is_string()) return it->get<std::string>();
  if (const auto it = entry.find("thumb"); it != entry.end() && it->is_string()) {
    const auto& thumb = it->get_ref<const std::string&>();
    const auto slash = thumb.rfind('/');
    return slash == std::string::npos ? thumb : thumb.substr(slash + 1);
  }
  return "photo";
}

std::string gps_log_kml(const std::vector<std::vector<GpsPoint>>& tracks, const std::vector<json>& entries) {
  std::string out = kml_header("Lumora GPS Track", "ff0000ff");
  std::size_t number = 0;
  for (const auto& points : tracks) append_kml_track(out, fmt::format("Track {}", ++number), points, true);
  for (const auto& entry : entries)
    append_kml_photo(out, kml_photo_name(entry), member_number(entry, "lon"), member_number(entry, "lat"));
  out += "</Document></kml>";
  return out;
}

}  // namespace

void log_privacy_segment(std::string_view what, std::size_t number, const GpsSegment& segment) {
  fmt::print(stderr,
             "[TravelReplayExport] privacy: {} segment {} ({} - {}) lies within the privacy radii; none of its {} "
             "points is exported\n",
             what, number, lossy_utf8(segment.startTime), lossy_utf8(segment.endTime), segment.points.size());
}

void log_privacy_photos(std::string_view what, std::size_t count) {
  fmt::print(stderr, "[TravelReplayExport] privacy: {} left out {} photo(s) within the privacy radii\n", what, count);
}

GpsResult<std::string> export_map_data(shell::App& app, const std::string& output_dir,
                                       const std::vector<PhotoGpsResult>& photo_results,
                                       const std::vector<GpsSegment>& segments, std::uint32_t privacy_start_m,
                                       std::uint32_t privacy_end_m, std::uint32_t max_points,
                                       PhotoTimeMatch time_match) {
  if (auto relative = relative_path_error(output_dir)) return std::unexpected(std::move(*relative));
  const fs::path out_dir(output_dir);
  if (auto ready = set_up_export_folder(out_dir); !ready) return std::unexpected(ready.error());
  const fs::path thumbs_dir = out_dir / "thumbs";

  const std::vector<GpsSegment> selected = select_segments_for_photos(segments, photo_results, time_match.offsetSeconds);
  json tracks = json::array();
  std::vector<std::vector<GpsPoint>> kml_tracks;
  std::vector<GpsSegment> exported;
  for (std::size_t i = 0; i < selected.size(); ++i) {
    const GpsSegment& segment = selected[i];
    auto points = segment_points_for_export(segment, privacy_start_m, privacy_end_m, max_points);
    if (points.empty()) {
      if (segment.points.size() >= 2) log_privacy_segment("export_map_data", i + 1, segment);
      continue;
    }
    json list = json::array();
    for (const auto& p : points) list.push_back(track_point_json(p));
    tracks.push_back({{"startTime", segment.startTime}, {"endTime", segment.endTime}, {"points", std::move(list)}});
    exported.push_back(GpsSegment{segment.startTime, segment.endTime, points});
    kml_tracks.push_back(std::move(points));
  }
  auto [route, stats] = compute_travel_stats(exported, 0);
  const bool route_has_time =
      std::any_of(route.begin(), route.end(), [](const ReplayPoint& p) { return parse_time_epoch(p.time).has_value(); });
  fmt::print(stderr, "[TravelReplayRoute] route has time {} points {}\n", route_has_time, route.size());

  const std::vector<const PhotoGpsResult*> candidates = placeable_photos(photo_results);

  std::vector<std::optional<PhotoPlacement>> placements(candidates.size());
  oneapi::tbb::parallel_for(std::size_t{0}, candidates.size(), [&](std::size_t i) {
    placements[i] = place_photos_on_route(*candidates[i], route, route_has_time, time_match);
  });

  // A photo taken within a privacy radius would show the place the trimming hides.
  std::vector<std::size_t> kept;
  std::size_t hidden = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& placed = placements[i];
    if (!placed) continue;
    const bool inside =
        within_privacy_radius(selected, privacy_start_m, privacy_end_m, placed->lat, placed->lon) ||
        (placed->originalLat && placed->originalLon &&
         within_privacy_radius(selected, privacy_start_m, privacy_end_m, *placed->originalLat, *placed->originalLon));
    if (inside) ++hidden;
    else kept.push_back(i);
  }
  std::vector<std::string> kept_paths;
  for (std::size_t i : kept) kept_paths.push_back(candidates[i]->path);
  const std::vector<std::string> names = thumbnail_names(kept_paths, thumbs_dir);

  std::vector<json> entries(kept.size());
  oneapi::tbb::parallel_for(std::size_t{0}, kept.size(), [&](std::size_t k) {
    entries[k] = export_map_photo(app, *candidates[kept[k]], *placements[kept[k]], thumbs_dir, names[k]);
  });

  // Those without a place; the ones left out for privacy have their own line.
  const std::size_t excluded = candidates.size() - kept.size() - hidden;
  if (hidden > 0) log_privacy_photos("export_map_data", hidden);
  if (excluded > 0)
    fmt::print(stderr, "[TravelReplayExport] excluded {} photo(s) without placeable gps/time\n", excluded);
  std::stable_sort(entries.begin(), entries.end(), compare_photo_entries_by_time);
  stats.photoCount = static_cast<std::uint32_t>(entries.size());
  const RouteHighlights highlights = compute_route_highlights(route, stats, entries);

  json document = json::object();
  document["mode"] = "gpsLog";
  document["photos"] = entries;
  document["tracks"] = std::move(tracks);
  document["stats"] = travel_stats_json(stats);
  document["replayPath"] = replay_path_json(route);
  document["highlights"] = route_highlights_json(highlights);
  if (auto written = write_export_documents(out_dir, document, gps_log_kml(kml_tracks, entries)); !written)
    return std::unexpected(written.error());
  return output_dir;
}

}  // namespace lumora
