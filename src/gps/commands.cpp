// The GPS commands: the records as arguments through their JSON readers. All are synchronous but
// the two folder exports, which run as tasks.
#include "core/command_table.hpp"
#include "gps/gps.hpp"

namespace lumora {

// Binds the GPS functions to command names, so that JSON arguments reach them as typed values. Two
// codecs hand a segment or a photo record to its JSON reader, and the reader's error becomes the
// codec's result. The registration then gives the table, for each command, a callable and the
// argument keys listed in the order of its parameters. It keeps no state of its own.
template <>
struct ArgCodec<GpsSegment> {
  static Result<GpsSegment> read(const Json& v) { return gps_segment_from_json(v); }
};
template <>
struct ArgCodec<PhotoGpsResult> {
  static Result<PhotoGpsResult> read(const Json& v) { return photo_gps_result_from_json(v); }
};

void register_gps_commands(CommandTable& t) {
  t.sync("load_gpx_file", [](std::string path) { return load_gpx_file(path); }, Arg<std::string>{"gpxPath"});
  // Keys and parameters are matched by position, so a new parameter needs its key at the same
  // place in the list.
  t.sync(
      "load_timeline_json",
      [](std::string path, std::vector<std::string> dates) { return load_timeline_json(path, dates); },
      Arg<std::string>{"jsonPath"}, Arg<std::vector<std::string>>{"photoDates"});
  t.sync(
      "match_photos_to_gps",
      [](std::vector<std::string> paths, std::vector<GpsSegment> segments, std::int64_t offset,
         std::uint32_t tolerance) -> Result<std::vector<PhotoGpsResult>> {
        // The function returns a plain vector; the lambda's declared return type wraps it as a
        // success, so a photo without a match is reported inside its record and not as a command
        // error.
        return match_photos_to_gps(paths, segments, offset, tolerance);
      },
      Arg<std::vector<std::string>>{"photoPaths"}, Arg<std::vector<GpsSegment>>{"segments"},
      Arg<std::int64_t>{"offsetSeconds"}, Arg<std::uint32_t>{"toleranceMinutes"});
  t.sync(
      "get_photo_gps_list",
      [](std::vector<std::string> paths) -> Result<std::vector<PhotoGpsResult>> { return get_photo_gps_list(paths); },
      Arg<std::vector<std::string>>{"photoPaths"});
  t.sync(
      "write_gps_to_exif",
      [](std::vector<PhotoGpsResult> results) -> Result<std::vector<std::string>> { return write_gps_to_exif(results); },
      Arg<std::vector<PhotoGpsResult>>{"results"});
  // The last three keys have the same type: swapping two of them would still compile, but would
  // exchange the radii or the point limit.
  t.sync("export_kml", export_kml, Arg<std::string>{"outputPath"}, Arg<std::vector<GpsSegment>>{"segments"},
         Arg<std::vector<PhotoGpsResult>>{"photoResults"}, Arg<std::uint32_t>{"privacyStartMeters"},
         Arg<std::uint32_t>{"privacyEndMeters"}, Arg<std::uint32_t>{"maxPoints"});
  t.sync("scan_photo_travel_folder", scan_photo_travel_folder, Arg<std::string>{"folder"});
  t.async(
      "export_map_data",
      [](shell::App& app, std::string output_dir, std::vector<PhotoGpsResult> results, std::vector<GpsSegment> segments,
         std::uint32_t privacy_start, std::uint32_t privacy_end, std::uint32_t max_points,
         std::optional<std::int64_t> offset, std::optional<std::uint32_t> tolerance) {
        // The two optional arguments default separately: a call with only a tolerance of 10 gives
        // an offset of 0 and a tolerance of 10.
        return export_map_data(app, output_dir, results, segments, privacy_start, privacy_end, max_points,
                               PhotoTimeMatch{offset.value_or(0), tolerance.value_or(kDefaultToleranceMinutes)});
      },
      AppParam{}, Arg<std::string>{"outputDir"}, Arg<std::vector<PhotoGpsResult>>{"photoResults"},
      Arg<std::vector<GpsSegment>>{"segments"}, Arg<std::uint32_t>{"privacyStartMeters"},
      Arg<std::uint32_t>{"privacyEndMeters"}, Arg<std::uint32_t>{"maxPoints"}, Opt<std::int64_t>{"offsetSeconds"},
      Opt<std::uint32_t>{"toleranceMinutes"});
  t.async("export_photo_travel_map", export_photo_travel_map, AppParam{}, Arg<std::string>{"outputDir"},
          Arg<std::string>{"folder"});
}

}  // namespace lumora
