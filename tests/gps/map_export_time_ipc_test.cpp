// The GPS-log export after matching with a camera clock that is hours off, through the real
// program (Asia/Tokyo): matched, written and exported, every photo stands where its file now
// says in map_data.json, track.kml, the page's data and export_kml's file; a photo with its own
// GPS from another trip stays at its own place; the call without the matching's numbers still
// works and never pulls a photo onto the route from farther than the default tolerance.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "gps/export_fixtures.hpp"
#include "gps/gps.hpp"
#include "support/lumora_process.hpp"

namespace lumora::test {
namespace {

using nlohmann::json;

/// The camera's clock is 17 hours behind: 61,200 s.
constexpr std::int64_t kOffset = 61200;

/// Ten points 100 m apart going north from 35.0, 139.0, a minute apart from 10:00 (+09:00).
std::string walk_gpx() {
  std::vector<std::tuple<double, double, std::string>> points;
  for (int i = 0; i < 10; ++i) points.emplace_back(35.0 + i * 100 * kMetre, 139.0, fmt::format("2024-05-03T01:{:02}:00Z", i));
  return gpx_track(points);
}

/// The (lon, lat) of each photo placemark of a KML text, by name.
std::map<std::string, std::pair<double, double>> kml_photos(const std::string& kml) {
  std::map<std::string, std::pair<double, double>> out;
  const std::regex placemark("<Placemark><name>([^<]*)</name><Point><coordinates>([^,]+),([^,]+),0</coordinates>");
  for (auto it = std::sregex_iterator(kml.begin(), kml.end(), placemark); it != std::sregex_iterator(); ++it)
    out[(*it)[1]] = {std::stod((*it)[2]), std::stod((*it)[3])};
  return out;
}

class MapExportTime : public TokyoProgramSuite<MapExportTime> {
 protected:
  static json invoke(const char* command, const json& args) {
    const auto answer = ipc_->wait(ipc_->send(command, args), 60s);
    EXPECT_TRUE(answer.ok) << command << ": " << answer.error;
    return answer.value;
  }
  static json export_map(const fs::path& out, const json& results, const json& segments, const json& time_match) {
    json args = {{"outputDir", out.string()}, {"photoResults", results}, {"segments", segments},
                 {"privacyStartMeters", 0}, {"privacyEndMeters", 0}, {"maxPoints", 1000}};
    args.update(time_match);
    invoke("export_map_data", args);
    return json::parse(read_file(out / "map_data.json"));
  }
};

TEST_F(MapExportTime, MatchedWithAnOffsetEveryExportKeepsTheWrittenPositions) {
  const fs::path dir = *dir_ / "offset";
  const fs::path gpx = dir / "walk.gpx";
  write_file(gpx, walk_gpx());
  const fs::path late = dir / "late.jpg", later = dir / "later.jpg", own = dir / "own.jpg", paris = dir / "paris.jpg";
  write_photo(late, 64, 48, photo_exif_tiff("2024:05:02 17:03:10"));   // 10:03:10 on the track's clock
  write_photo(later, 64, 48, photo_exif_tiff("2024:05:02 17:07:50"));  // 10:07:50
  write_photo(own, 64, 48, photo_exif_tiff("2024:05:02 17:06:00", gps_at(35.3, 139.3)));
  // Another trip: 167 days before the track, in another country.
  write_photo(paris, 64, 48, photo_exif_tiff("2023:11:18 12:00:00", gps_at(48.8566, 2.3522)));
  const json segments = invoke("load_gpx_file", {{"gpxPath", gpx.string()}});
  const json paths = json::array({late.string(), later.string(), own.string(), paris.string()});
  const json results = invoke("match_photos_to_gps", {{"photoPaths", paths}, {"segments", segments},
                                                      {"offsetSeconds", kOffset}, {"toleranceMinutes", 30}});
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0]["matched"], true);
  EXPECT_EQ(results[1]["matched"], true);
  EXPECT_EQ(results[2]["skipped"], true);
  EXPECT_EQ(results[3]["skipped"], true);
  EXPECT_EQ(invoke("write_gps_to_exif", {{"results", results}}), json::array({late.string(), later.string()}));

  // Where each file says it is now.
  std::map<std::string, std::pair<double, double>> written;
  for (const auto& p : {late, later, own, paris}) {
    const auto position = read_exif_gps_position(p.string());
    ASSERT_TRUE(position) << p;
    written[p.filename().string()] = *position;
  }
  const auto expect_at_file = [&](const std::string& name, double lat, double lon, const char* where) {
    SCOPED_TRACE(std::string(where) + " " + name);
    const auto [file_lat, file_lon] = written.at(name);
    EXPECT_LT(distance_m(lat, lon, file_lat, file_lon), 0.01);
  };

  const fs::path out = dir / "export";
  const json doc = export_map(out, results, segments, {{"offsetSeconds", kOffset}, {"toleranceMinutes", 30}});
  ASSERT_EQ(doc["photos"].size(), 4u);
  // Sorted by the shifted times: the other trip first, then 10:03:10, 10:06:00 and 10:07:50.
  const struct {
    const char* name;
    const char* placement;
    std::optional<int> route_index;
    std::optional<int> time_diff;
    const char* time;
  } expected[] = {
      {"paris.jpg", "exif_gps", std::nullopt, std::nullopt, "2023-11-19T05:00:00+09:00"},
      {"late.jpg", "route_time", 3, 10, "2024-05-03T10:03:10+09:00"},
      {"own.jpg", "route_time", 6, 0, "2024-05-03T10:06:00+09:00"},
      {"later.jpg", "route_time", 8, 10, "2024-05-03T10:07:50+09:00"},
  };
  std::map<std::string, json> by_name;
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto& want = expected[i];
    const json& photo = doc["photos"][i];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(photo["fileName"], want.name);
    EXPECT_EQ(photo["placement"], want.placement);
    EXPECT_EQ(photo["time"], want.time);
    if (want.route_index) {
      EXPECT_EQ(photo["routeIndex"], *want.route_index);
    }
    if (want.time_diff) {
      EXPECT_EQ(photo["routeTimeDiffSeconds"], *want.time_diff);
    } else {
      EXPECT_FALSE(photo.contains("routeTimeDiffSeconds"));
    }
    by_name[want.name] = photo;
  }
  for (const char* name : {"late.jpg", "later.jpg", "paris.jpg"})
    expect_at_file(name, by_name[name]["lat"], by_name[name]["lon"], "map_data.json");
  // The photo with its own GPS and the shifted time goes to the route point of that time.
  const json& route_six = doc["replayPath"][6];
  EXPECT_EQ(by_name["own.jpg"]["lat"], route_six["lat"]);
  EXPECT_EQ(by_name["own.jpg"]["originalLat"], written.at("own.jpg").first);

  EXPECT_EQ(page_data(read_file(out / "index.html")), doc.dump());
  const auto track_kml = kml_photos(read_file(out / "track.kml"));
  ASSERT_EQ(track_kml.size(), 4u);
  for (const char* name : {"late.jpg", "later.jpg", "paris.jpg"})
    expect_at_file(name, track_kml.at(name).second, track_kml.at(name).first, "track.kml");

  const fs::path kml_file = dir / "track-file.kml";
  invoke("export_kml", {{"outputPath", kml_file.string()}, {"segments", segments}, {"photoResults", results},
                        {"privacyStartMeters", 0}, {"privacyEndMeters", 0}, {"maxPoints", 1000}});
  const auto file_kml = kml_photos(read_file(kml_file));
  ASSERT_EQ(file_kml.size(), 2u);  // the matched photos
  for (const char* name : {"late.jpg", "later.jpg"})
    expect_at_file(name, file_kml.at(name).second, file_kml.at(name).first, "export_kml");

  // The call without the matching's numbers: offset 0 and the default tolerance. The matched
  // photos stay where matching put them; no photo is pulled 17 hours onto the route.
  const json old = export_map(dir / "old-call", results, segments, json::object());
  ASSERT_EQ(old["photos"].size(), 4u);
  for (const auto& photo : old["photos"]) {
    SCOPED_TRACE(photo.dump());
    EXPECT_EQ(photo["placement"], "exif_gps");
    expect_at_file(photo["fileName"], photo["lat"], photo["lon"], "without an offset");
  }
}

TEST_F(MapExportTime, PlacementByTimeStopsAtTheTolerance) {
  // A photo with its own GPS 20 minutes after the track's end (10:09): on the route within 30
  // minutes, at its own place within 10, and the matching's numbers are checked like matching's.
  const fs::path dir = *dir_ / "tolerance";
  const fs::path own = dir / "own.jpg";
  write_photo(own, 64, 48, photo_exif_tiff("2024:05:03 10:29:00", gps_at(35.5, 139.5)));
  const fs::path gpx = dir / "walk.gpx";
  write_file(gpx, walk_gpx());
  const json segments = invoke("load_gpx_file", {{"gpxPath", gpx.string()}});
  // A photo matched at the track's start (its file gone) keeps the track's time span chosen.
  const json results = json::array({{{"path", own.string()}, {"lat", 0}, {"lon", 0}, {"time", ""},
                                     {"matched", false}, {"skipped", true}},
                                    {{"path", (dir / "gone.jpg").string()}, {"lat", 35.0}, {"lon", 139.0},
                                     {"time", "2024-05-03T01:00:00Z"}, {"matched", true}, {"skipped", false}}});
  const struct {
    json time_match;
    const char* placement;
    double lat;
  } cases[] = {
      {{{"toleranceMinutes", 20}}, "route_time", 35.0 + 900 * kMetre},
      {{{"toleranceMinutes", 19}}, "exif_gps", 35.5},
      {{{"toleranceMinutes", 10}, {"offsetSeconds", -600}}, "route_time", 35.0 + 900 * kMetre},
      {json::object(), "route_time", 35.0 + 900 * kMetre},  // 30 minutes
      {{{"offsetSeconds", 601}}, "exif_gps", 35.5},
      {{{"offsetSeconds", nullptr}, {"toleranceMinutes", nullptr}}, "route_time", 35.0 + 900 * kMetre},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time_match.dump());
    const json doc = export_map(dir / fmt::format("out-{}", n++), results, segments, c.time_match);
    ASSERT_EQ(doc["photos"].size(), 2u);
    const json& placed = doc["photos"][1];
    EXPECT_EQ(placed["fileName"], "own.jpg");
    EXPECT_EQ(placed["placement"], std::string(c.placement));
    EXPECT_NEAR(placed["lat"].get<double>(), c.lat, 1e-6);
  }
  for (const json& bad : {json{{"offsetSeconds", 1.5}}, json{{"toleranceMinutes", -1}}, json{{"offsetSeconds", "x"}}}) {
    SCOPED_TRACE(bad.dump());
    json args = {{"outputDir", (dir / "never").string()}, {"photoResults", results}, {"segments", segments},
                 {"privacyStartMeters", 0}, {"privacyEndMeters", 0}, {"maxPoints", 1000}};
    args.update(bad);
    const auto answer = ipc_->wait(ipc_->send("export_map_data", args), 20s);
    EXPECT_FALSE(answer.ok);
    EXPECT_THAT(answer.error, ::testing::StartsWith(
                                  fmt::format("invalid args `{}` for command `export_map_data`", bad.begin().key())));
  }
  EXPECT_FALSE(fs::exists(dir / "never"));
}

}  // namespace
}  // namespace lumora::test
