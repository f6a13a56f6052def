// The photo-only travel map: one folder's photos with their own GPS position, in time order,
// joined into an estimated route (the scan), and the export folder made of them.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <oneapi/tbb/parallel_for.h>

#include "core/diagnostics.hpp"
#include "core/path_keys.hpp"
#include "gps/export_internal.hpp"
#include "gps/gps.hpp"
#include "library/library.hpp"
#include "metadata/metadata.hpp"

namespace lumora {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Collects the photos of one folder that carry their own position, orders them by time and joins
// them into a single estimated track, then writes an export folder with thumbnails, a JSON
// document and a KML text. The export runs the scan first and stops before setting up its folder
// when the scan fails or finds no position. Thumbnails are made in parallel, with one slot for
// each photo, and an entry names its thumb only if the write succeeded. The entries are sorted
// after that loop, because names and slots follow the scan's order.
constexpr std::string_view kRouteNote =
    "写真のGPS情報から撮影地点を結んだ推定ルートです。実際の移動経路とは異なる場合があります。";

/// The file's modification time in the machine's zone; empty when its metadata cannot be read.
std::string file_time_text(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return local_time_text(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
}

/// DateTimeOriginal, else DateTime, as a local instant when it names one, else its text; the file
/// time when neither is there. The first field with a text decides, readable or not.
std::string scan_time_text(const std::string& path) {
  if (const auto tags = read_exif_gps_tags(path)) {
    for (const std::string* stored : {&tags->date_time_original, &tags->date_time}) {
      if (stored->empty()) continue;
      // A local instant as RFC 3339, else the dashed text; one that is not UTF-8 would break the
      // answer's JSON, so it shows with U+FFFD.
      return lossy_utf8(local_capture_text(*stored));
    }
  }
  // Also reached when the tags were read but both date fields are empty.
  return file_time_text(path);
}

/// A photo of the scan as the document holds it.
json travel_photo_entry(const PhotoGpsResult& record, double lat, double lon, const std::string& time,
                        const std::string* thumb_name) {
  json entry = {{"fileName", file_name_or_photo(record.path)},
                {"lat", std::isfinite(lat) ? json(lat) : json(nullptr)},
                {"lon", std::isfinite(lon) ? json(lon) : json(nullptr)},
                {"time", time},
                {"matched", record.matched}};
  // The path is relative to the export folder, so the folder can be moved as a whole.
  if (thumb_name) entry["thumb"] = "thumbs/" + *thumb_name;
  // No "ele" key means the photo has no altitude; a null means it has one that is not a finite
  // number, which JSON cannot hold.
  if (record.ele) entry["ele"] = std::isfinite(*record.ele) ? json(*record.ele) : json(nullptr);
  return entry;
}

/// The per-photo step: its thumbnail under `thumb_name`, then its entry.
json export_travel_photo(shell::App& app, const PhotoGpsResult& record, const fs::path& thumbs_dir,
                         const std::string& thumb_name) {
  // A failed thumbnail is logged and the photo keeps its entry without "thumb", so one unreadable
  // image does not end the export. Calls run at the same time on several threads, so each needs
  // its own thumb_name.
  const bool written = write_export_thumbnail(app, record.path, thumbs_dir / thumb_name);
  if (!written)
    write_diag_line(fmt::format("[gps] export_photo_travel_map: thumb write failed for {}", lossy_utf8(record.path)));
  return travel_photo_entry(record, record.lat, record.lon, record.time, written ? &thumb_name : nullptr);
}

// Gives 0.0 for a missing member and for the null that travel_photo_entry stores for a non-finite
// coordinate.
double member_number(const json& entry, const char* key) {
  const auto it = entry.find(key);
  return it != entry.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::string photo_only_kml(const GpsSegment& route, const std::vector<json>& entries) {
  std::string out = kml_header("Lumora Photo Travel Map", "ff00a5ff");
  if (!route.points.empty()) append_kml_track(out, "Estimated route", route.points, true);
  for (const auto& entry : entries) {
    const auto name = entry.find("fileName");
    // Longitude goes before latitude, the order KML coordinates use.
    append_kml_photo(out, name != entry.end() && name->is_string() ? name->get<std::string>() : std::string("photo"),
                     member_number(entry, "lon"), member_number(entry, "lat"));
  }
  out += "</Document></kml>";
  return out;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const PhotoTravelScan& scan) {
  out = nlohmann::ordered_json::object();
  out["totalScanned"] = scan.totalScanned;
  out["gpsPhotoCount"] = scan.gpsPhotoCount;
  out["photos"] = scan.photos;
  out["segment"] = scan.segment;
}

// Trims, then changes ":" only before the first blank, so the clock part keeps its colons. Without
// a blank, find gives npos and std::min limits the loop to the whole text: "2024:05:03" becomes
// "2024-05-03".
std::string normalize_exif_date(std::string_view text) {
  std::string out(trim_unicode_whitespace(text));
  const auto blank = out.find(' ');
  for (std::size_t i = 0; i < std::min(blank, out.size()); ++i)
    if (out[i] == ':') out[i] = '-';
  return out;
}

// Photos without a position are left out but still counted: ten images, three of them placed, give
// totalScanned 10 and gpsPhotoCount 3. A folder with none gives an empty scan, not an error.
GpsResult<PhotoTravelScan> scan_photo_travel_folder(const std::string& folder) {
  auto listed = get_image_paths_in_folder(folder);
  if (!listed) return std::unexpected(listed.error());
  PhotoTravelScan scan;
  scan.totalScanned = static_cast<std::uint32_t>(listed->size());
  for (const auto& path : *listed) {
    const auto position = read_exif_gps_position(path);
    if (!position) continue;
    scan.photos.push_back(PhotoGpsResult{path, position->first, position->second, scan_time_text(path), true, false,
                                         read_exif_gps_altitude(path)});
  }
  // A time that cannot be read counts as 0 and so sorts with 1970. Equal times fall back to the
  // path, which keeps the order the same from run to run. A dashed text without an offset is
  // compared as if it were UTC.
  std::stable_sort(scan.photos.begin(), scan.photos.end(), [](const PhotoGpsResult& a, const PhotoGpsResult& b) {
    const auto ta = parse_time_epoch(a.time).value_or(0), tb = parse_time_epoch(b.time).value_or(0);
    return ta != tb ? ta < tb : a.path < b.path;
  });
  scan.gpsPhotoCount = static_cast<std::uint32_t>(scan.photos.size());
  // front and back need at least one photo; otherwise both times keep their initial value.
  if (!scan.photos.empty()) {
    scan.segment.startTime = scan.photos.front().time;
    scan.segment.endTime = scan.photos.back().time;
  }
  // Built after the sort, so point i is photo i and the route runs forward in time.
  for (const auto& p : scan.photos) scan.segment.points.push_back(GpsPoint{p.lat, p.lon, p.time, p.ele});
  return scan;
}

GpsResult<std::string> export_photo_travel_map(shell::App& app, const std::string& output_dir,
                                               const std::string& folder) {
  if (auto relative = relative_path_error(output_dir)) return std::unexpected(std::move(*relative));
  auto scan = scan_photo_travel_folder(folder);
  if (!scan) return std::unexpected(scan.error());
  if (scan->gpsPhotoCount == 0)
    return std::unexpected("GPS付き写真が見つかりませんでした。EXIF に位置情報がある写真を選んでください。");
  const fs::path out_dir(output_dir);
  if (auto ready = set_up_export_folder(out_dir); !ready) return std::unexpected(ready.error());
  const fs::path thumbs_dir = out_dir / "thumbs";

  std::vector<std::string> paths;
  for (const auto& p : scan->photos) paths.push_back(p.path);
  // Names are settled before the parallel loop, and names[i] goes with photo i.
  const std::vector<std::string> names = thumbnail_names(paths, thumbs_dir);
  std::vector<json> entries(scan->photos.size());
  // The vector already has its full size and each index writes only its own slot, so no lock is
  // needed. The call returns once all slots are filled.
  oneapi::tbb::parallel_for(std::size_t{0}, scan->photos.size(), [&](std::size_t i) {
    entries[i] = export_travel_photo(app, scan->photos[i], thumbs_dir, names[i]);
  });
  // From here on entries[i] need not belong to scan->photos[i].
  std::stable_sort(entries.begin(), entries.end(), compare_photo_entries_by_time);

  const GpsSegment& route = scan->segment;
  auto [replay, stats] = compute_travel_stats({route}, static_cast<std::uint32_t>(entries.size()));
  // The distance joins photo positions, not a recorded track, so the kind is overwritten and the
  // step estimate dropped whatever compute_travel_stats set.
  stats.distanceKind = "estimated";
  stats.estimatedSteps.reset();
  stats.photosScanned = scan->totalScanned;
  stats.gpsPhotoCount = scan->gpsPhotoCount;
  const PhotoHighlights highlights = compute_photo_highlights(scan->photos, entries);

  json points = json::array();
  for (const auto& p : route.points) points.push_back(track_point_json(p));
  json document = json::object();
  document["mode"] = "photoOnly";
  document["photoOnlyHighlights"] = photo_highlights_json(highlights);
  // Copied, not moved, because photo_only_kml reads the entries again below.
  document["photos"] = entries;
  document["replayPath"] = replay_path_json(replay);
  document["routeNote"] = kRouteNote;
  document["stats"] = travel_stats_json(stats);
  json route_object = json::object();
  route_object["startTime"] = route.startTime;
  route_object["endTime"] = route.endTime;
  route_object["estimated"] = true;
  route_object["points"] = std::move(points);
  document["tracks"] = json::array();
  document["tracks"].push_back(std::move(route_object));
  if (auto written = write_export_documents(out_dir, document, photo_only_kml(route, entries)); !written)
    return std::unexpected(written.error());
  return output_dir;
}

}  // namespace lumora
