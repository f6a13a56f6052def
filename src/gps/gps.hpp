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

/// Command match_photos_to_gps: one result per path, in order.
std::vector<PhotoGpsResult> match_photos_to_gps(const std::vector<std::string>& photo_paths,
                                                const std::vector<GpsSegment>& segments, std::int64_t offset_seconds,
                                                std::uint32_t tolerance_minutes);

/// Command get_photo_gps_list: the photos with a position of their own, in order.
std::vector<PhotoGpsResult> get_photo_gps_list(const std::vector<std::string>& photo_paths);

// ---------------------------------------------------------------------------------------------
// Writing (write_gps.cpp)

/// Command write_gps_to_exif: writes the placed JPEGs' positions; the paths written. Failures are
/// logged as "[gps] write failed {path}: {text}" and leave the file as it was.
std::vector<std::string> write_gps_to_exif(const std::vector<PhotoGpsResult>& results);

/// Declares load_gpx_file, load_timeline_json, match_photos_to_gps, get_photo_gps_list and write_gps_to_exif.
void register_gps_commands(CommandTable& table);

}  // namespace lumora
