// GPS tracks: the three records the map tab exchanges with the program, time texts, track
// import from GPX and location-history files, photo positions from EXIF and matching by capture
// time, and writing positions into JPEG photos.
//
// Everything here is stateless and may be called from any thread; the commands are synchronous.
// The parsers over bytes or text (`parse_gpx_text`, `parse_timeline_text`, the record readers and
// `parse_time_epoch`) touch no file and are the entry points for fuzzing.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumora {

class CommandTable;
namespace shell {
class App;
}

template <class T>
using GpsResult = std::expected<T, std::string>;

// ---------------------------------------------------------------------------------------------
// Records (records.cpp)

/// One position of a track.
struct GpsPoint {
  double lat = 0;
  double lon = 0;
  std::string time;           ///< as the source gave it; may be empty
  std::optional<double> ele;  ///< metres
};

/// One continuous piece of track.
struct GpsSegment {
  std::string startTime;
  std::string endTime;
  std::vector<GpsPoint> points;
};

/// Where one photo was placed.
struct PhotoGpsResult {
  std::string path;
  double lat = 0;
  double lon = 0;
  std::string time;
  bool matched = false;
  bool skipped = false;
  std::optional<double> ele;
};

/// Written in field order; `ele` left out when absent; a non-finite number as null.
void to_json(nlohmann::ordered_json& out, const GpsPoint& point);
void to_json(nlohmann::ordered_json& out, const GpsSegment& segment);
void to_json(nlohmann::ordered_json& out, const PhotoGpsResult& result);

/// Read from an object (any key order, other keys ignored, every field but `ele` required, `ele`
/// null = absent) or from an array of every field in order (4, 3 and 7 elements). The error
/// names the field or the length ("missing field `time`").
GpsResult<GpsPoint> gps_point_from_json(const nlohmann::json& value);
GpsResult<GpsSegment> gps_segment_from_json(const nlohmann::json& value);
GpsResult<PhotoGpsResult> photo_gps_result_from_json(const nlohmann::json& value);

/// A JSON text holding a list of segments or of results, as a command argument carries it;
/// the JSON syntax error or the first record's error.
GpsResult<std::vector<GpsSegment>> gps_segments_from_text(std::string_view text);
GpsResult<std::vector<PhotoGpsResult>> photo_gps_results_from_text(std::string_view text);

/// Whole seconds since 1970 of a time text: RFC 3339 (offset applied, fraction dropped, second 60
/// accepted), "%Y-%m-%dT%H:%M:%SZ", "%Y-%m-%d %H:%M:%S" as UTC, or "%Y-%m-%dT%H:%M:%S" with an
/// offset of hours, optional colon and minutes, or "Z". Not trimmed; anything else gives none.
std::optional<std::int64_t> parse_time_epoch(std::string_view text);

/// The RFC 3339 form alone (the first of `parse_time_epoch`'s forms).
std::optional<std::int64_t> parse_rfc3339_epoch(std::string_view text);

/// The ordering key of an exported photo object: (parse_time_epoch of a string `time`, else 0;
/// a string `fileName`, else empty). Compare the pairs as they are.
std::pair<std::int64_t, std::string> photo_sort_key(const nlohmann::json& photo);

/// A track point of the export documents: ele (only when present), lat, lon, time.
nlohmann::json track_point_json(const GpsPoint& point);

// ---------------------------------------------------------------------------------------------
// Track import (track_import.cpp)

/// The segments of a GPX document: every trkseg's direct trkpt children, else every trkpt, else
/// every rtept. Errors: "GPXパースエラー: {}" and the no-points text. Not UTF-8: "読み込みエラー: {}".
GpsResult<std::vector<GpsSegment>> parse_gpx_text(std::string_view text);

/// Command load_gpx_file: reads the file whole and parses it; "読み込みエラー: {}" when it cannot be read.
GpsResult<std::vector<GpsSegment>> load_gpx_file(const std::string& gpx_path);

/// The segments of a location-history document, kept by the start day when `photo_dates` is not
/// empty. Errors: "JSONパースエラー: {}", "semanticSegments が見つかりません"; not UTF-8: "読み込みエラー: {}".
GpsResult<std::vector<GpsSegment>> parse_timeline_text(std::string_view text, std::span<const std::string> photo_dates);

/// Command load_timeline_json.
GpsResult<std::vector<GpsSegment>> load_timeline_json(const std::string& json_path,
                                                     const std::vector<std::string>& photo_dates);

/// A segment of the points, or nothing without points. When no point has a time, point i gets
/// `now_seconds` + i as "YYYY-MM-DDTHH:MM:SS+00:00".
std::optional<GpsSegment> make_gps_segment(std::vector<GpsPoint> points, std::int64_t now_seconds);

// ---------------------------------------------------------------------------------------------
// Photo positions and matching (matching.cpp)

/// DateTimeOriginal as RFC 3339 with the local offset when it names exactly one instant of the
/// machine's zone; else the stored text ("2024:05:03 10:15:30" given as "2024-05-03 10:15:30");
/// empty when absent.
std::string read_exif_date_time_original(const std::string& path);
/// Signed decimal degrees from GPSLatitude/GPSLongitude and their refs; none when missing,
/// malformed, or any of the six denominators is zero.
std::optional<std::pair<double, double>> read_exif_gps_position(const std::string& path);
/// Signed metres; none when missing, malformed or of denominator zero.
std::optional<double> read_exif_gps_altitude(const std::string& path);

/// A wall-clock "YYYY-MM-DD HH:MM:SS" (at most the first two ":" of the date may be ":") in the
/// machine's zone (TZ, else the system's): seconds since 1970 when it names exactly one instant.
std::optional<std::int64_t> local_wall_clock_epoch(std::string_view text);

/// The instant as RFC 3339 in the machine's zone with its offset there ("2024-05-03T10:15:30+09:00");
/// nanoseconds as 3, 6 or 9 digits, the fewest that show them exactly, none when zero.
std::string local_time_text(std::int64_t seconds, std::uint32_t nanos = 0);

/// A stored EXIF date ("2024:05:03 10:15:30") as `read_exif_date_time_original` gives it.
std::string local_capture_text(const std::string& stored);

/// The photo's capture time as matching compares it: DateTimeOriginal read as RFC 3339, else as
/// a wall clock of the machine's zone that names one instant, in seconds, plus `offset_seconds`;
/// none when absent, unreadable or out of range.
std::optional<std::int64_t> photo_capture_seconds(const std::string& path, std::int64_t offset_seconds);

/// The tolerance of matching when the page gives none, in minutes (the map tab's default).
inline constexpr std::uint32_t kDefaultToleranceMinutes = 30;

/// Command match_photos_to_gps: one result per path, in order.
std::vector<PhotoGpsResult> match_photos_to_gps(const std::vector<std::string>& photo_paths,
                                                const std::vector<GpsSegment>& segments, std::int64_t offset_seconds,
                                                std::uint32_t tolerance_minutes);

/// Command get_photo_gps_list: the photos with a position of their own, in order.
std::vector<PhotoGpsResult> get_photo_gps_list(const std::vector<std::string>& photo_paths);

// ---------------------------------------------------------------------------------------------
// Writing (write_gps.cpp)

/// Command write_gps_to_exif: writes the placed JPEGs' positions; the paths written. Failures (a
/// relative path among them, refused by `relative_path_error`) are logged as
/// "[gps] write failed {path}: {text}" and leave the file as it was.
std::vector<std::string> write_gps_to_exif(const std::vector<PhotoGpsResult>& results);

// ---------------------------------------------------------------------------------------------
// Track preparation for export (export_track.cpp). Pure functions; nothing is logged.

/// Great-circle metres (earth diameter 12,742,000 m); the one distance of the exports.
double haversine_m(double lat1, double lon1, double lat2, double lon2);

/// Every step-th point (step = n / max_points) and the last point when it was not kept; the
/// points unchanged when max_points is 0 or n <= max_points.
std::vector<GpsPoint> thin_points(const std::vector<GpsPoint>& points, std::uint32_t max_points);

/// Removes every point within `radius_m` (<=) of the reference position, wherever it stands.
void drop_points_near(std::vector<GpsPoint>& points, double lat, double lon, std::uint32_t radius_m);

/// The thinned points less those within the radii of the segment's own first and last point. A
/// segment of 2 or more points that trimming leaves with fewer than 2 exports nothing at all.
std::vector<GpsPoint> segment_points_for_export(const GpsSegment& segment, std::uint32_t privacy_start_m,
                                                std::uint32_t privacy_end_m, std::uint32_t max_points);

/// True when trimming took a segment of 2 or more points below 2 (so it exports nothing).
bool trimmed_away(const GpsSegment& segment, std::uint32_t privacy_start_m, std::uint32_t privacy_end_m,
                  std::uint32_t max_points);

/// The segment with its exported points and its own start and end times; none without points.
std::optional<GpsSegment> export_segment(const GpsSegment& segment, std::uint32_t privacy_start_m,
                                         std::uint32_t privacy_end_m, std::uint32_t max_points);

/// The time of one photo for choosing segments, in milliseconds: its RFC 3339 `time`, else that
/// text read as a local wall clock that names one instant; a skipped photo without a `time`
/// gives `photo_capture_seconds` with the matching's offset.
std::optional<std::int64_t> photo_span_time_ms(const PhotoGpsResult& photo, std::int64_t offset_seconds = 0);

/// True when the segment's RFC 3339 start and end overlap [lo_ms, hi_ms] (bounds inclusive).
bool segment_overlaps_span(const GpsSegment& segment, std::int64_t lo_ms, std::int64_t hi_ms);

/// Copies of the segments overlapping the photos' time span; all of them when no photo has a time.
std::vector<GpsSegment> select_segments_for_photos(const std::vector<GpsSegment>& segments,
                                                   const std::vector<PhotoGpsResult>& photos,
                                                   std::int64_t offset_seconds = 0);

/// True when (lat, lon) lies within a privacy radius (<=) of a segment's untrimmed first point
/// (start radius) or last point (end radius); a radius of 0 protects nothing.
bool within_privacy_radius(const std::vector<GpsSegment>& segments, std::uint32_t privacy_start_m,
                           std::uint32_t privacy_end_m, double lat, double lon);

// ---------------------------------------------------------------------------------------------
// Travel statistics, highlights and the replay path (travel_stats.cpp). Pure functions.

struct TravelStats {
  double totalDistanceM = 0;
  double durationSec = 0;
  double avgSpeedKmh = 0;
  std::optional<double> maxElevationM, minElevationM;
  double ascentM = 0;
  double descentM = 0;
  std::uint32_t photoCount = 0;
  std::optional<double> maxGradePct, avgGradePct;
  std::optional<std::uint32_t> estimatedSteps, photosScanned, gpsPhotoCount;
  std::optional<std::string> distanceKind;
};

/// One point of the exported route; `distM` is the distance walked from the first point.
struct ReplayPoint {
  double lat = 0;
  double lon = 0;
  std::string time;
  std::optional<double> ele;
  double distM = 0;
};

/// A position with one value: elevation, photo count, grade, duration or time.
struct SpotValue {
  double lat = 0;
  double lon = 0;
  double value = 0;
  std::string time;
};

struct RouteHighlights {
  std::optional<SpotValue> highestPoint, mostPhotographed, steepestClimb, longestStop;
  std::optional<std::uint32_t> totalSteps;
};

struct PhotoHighlights {
  std::optional<SpotValue> mostPhotographed, firstPhoto, lastPhoto, highestPhotoSpot, longestPhotoGap;
};

/// The replay path and the statistics of the segments walked in order (gaps between segments
/// included); `photoCount` as given.
std::pair<std::vector<ReplayPoint>, TravelStats> compute_travel_stats(const std::vector<GpsSegment>& segments,
                                                                      std::uint32_t photo_count);

/// Highest point, most photographed spot, steepest climb (>= 3 %), longest stop (>= 60 s) and steps.
RouteHighlights compute_route_highlights(const std::vector<ReplayPoint>& route, const TravelStats& stats,
                                         const std::vector<nlohmann::json>& photos);

/// The first position with the most positions closer than 50 m (itself included); none below 2.
std::optional<SpotValue> find_most_photographed_spot(const std::vector<nlohmann::json>& photos);

/// (lat, lon) of each photo object whose `lat` and `lon` are both numbers, in order.
std::vector<std::pair<double, double>> collect_photo_positions(const std::vector<nlohmann::json>& photos);

/// Most photographed spot, first and last photo, highest photo and longest gap (>= 60 s), from the
/// scan's records in scan order and the photo objects.
PhotoHighlights compute_photo_highlights(const std::vector<PhotoGpsResult>& scan_photos,
                                         const std::vector<nlohmann::json>& photos);

/// `photo_sort_key` of a is less than that of b.
bool compare_photo_entries_by_time(const nlohmann::json& a, const nlohmann::json& b);

/// The records in the map data document's form (members sorted by name, absent fields left out).
nlohmann::json travel_stats_json(const TravelStats& stats);
nlohmann::json replay_path_json(const std::vector<ReplayPoint>& route);
nlohmann::json route_highlights_json(const RouteHighlights& highlights);
nlohmann::json photo_highlights_json(const PhotoHighlights& highlights);

// ---------------------------------------------------------------------------------------------
// KML (kml.cpp)

/// "&" "<" ">" '"' "'" as entities, the ampersand first.
std::string xml_escape(std::string_view text);

/// The shortest plain decimal that reads back as the value: 139.6917, 35, -0.5, 0.0000001.
std::string kml_number(double value);

/// The KML text of export_kml: every segment numbered by its place, the matched photos outside
/// the privacy radii.
std::string export_kml_text(const std::vector<GpsSegment>& segments, const std::vector<PhotoGpsResult>& photos,
                            std::uint32_t privacy_start_m, std::uint32_t privacy_end_m, std::uint32_t max_points);

/// Command export_kml: writes the text to `output_path` (its folder must exist). A relative path
/// is refused by `relative_path_error`; a failed write is "KML書き込みエラー: {}", and an old file
/// stays whole.
GpsResult<std::nullptr_t> export_kml(const std::string& output_path, const std::vector<GpsSegment>& segments,
                                     const std::vector<PhotoGpsResult>& photos, std::uint32_t privacy_start_m,
                                     std::uint32_t privacy_end_m, std::uint32_t max_points);

// ---------------------------------------------------------------------------------------------
// The photo travel scan (photo_travel.cpp)

/// One folder's photos with their own GPS position, in time order, and the route through them.
struct PhotoTravelScan {
  std::uint32_t totalScanned = 0;
  std::uint32_t gpsPhotoCount = 0;
  std::vector<PhotoGpsResult> photos;
  GpsSegment segment;
};
void to_json(nlohmann::ordered_json& out, const PhotoTravelScan& scan);

/// Trimmed; every ":" before the first blank (all of them without a blank) becomes "-".
std::string normalize_exif_date(std::string_view text);

/// Command scan_photo_travel_folder; the listing's error text when the folder cannot be listed.
GpsResult<PhotoTravelScan> scan_photo_travel_folder(const std::string& folder);

// ---------------------------------------------------------------------------------------------
// The two folder exports (map_export.cpp, photo_travel.cpp). They run on the calling thread and
// block it until every photo is done; the answer is `output_dir` exactly as given. A relative
// `output_dir` is refused by `relative_path_error` before anything is read or written.

/// How the photos were matched: the camera clock's offset and the tolerance, which the export's
/// placement by time uses as matching did.
struct PhotoTimeMatch {
  std::int64_t offsetSeconds = 0;
  std::uint32_t toleranceMinutes = kDefaultToleranceMinutes;
};

/// Command export_map_data (`offsetSeconds` and `toleranceMinutes` optional, as matching's, 0 and
/// `kDefaultToleranceMinutes` when absent). A matched photo stays at its matched position; a photo
/// with its own GPS goes to the route point nearest its shifted capture time when that is within
/// the tolerance, else to its own position.
GpsResult<std::string> export_map_data(shell::App& app, const std::string& output_dir,
                                       const std::vector<PhotoGpsResult>& photo_results,
                                       const std::vector<GpsSegment>& segments, std::uint32_t privacy_start_m,
                                       std::uint32_t privacy_end_m, std::uint32_t max_points,
                                       PhotoTimeMatch time_match = {});

/// Command export_photo_travel_map.
GpsResult<std::string> export_photo_travel_map(shell::App& app, const std::string& output_dir,
                                               const std::string& folder);

/// Declares load_gpx_file, load_timeline_json, match_photos_to_gps, get_photo_gps_list,
/// write_gps_to_exif, export_kml, scan_photo_travel_folder, export_map_data and export_photo_travel_map.
void register_gps_commands(CommandTable& table);

}  // namespace lumora
