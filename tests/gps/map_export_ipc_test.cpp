// export_kml and the GPS-log folder export through the real program (Asia/Tokyo): the files of
// the folder read back, the placements, the stderr lines, the privacy radii and bad input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gps/export_fixtures.hpp"
#include "support/lumora_process.hpp"

namespace lumora::test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;


/// Ten points 100 m apart going north from 35.0, 139.0, a minute apart from 10:00 (+09:00), rising 1 m each.
json walk(int n = 10, double spacing_m = 100) {
  // The outer braces hold one segment and i counts minutes in a two-digit field, so n must stay
  // between 1 and 60: n = 0 would give an endTime of minute -1, and 61 a minute 60. kMetre turns
  // metres of latitude into degrees, so point i lies i * spacing_m north of the start.
  json points = json::array();
  for (int i = 0; i < n; ++i)
    points.push_back({{"lat", 35.0 + i * spacing_m * kMetre}, {"lon", 139.0},
                      {"time", fmt::format("2024-05-03T01:{:02}:00Z", i)}, {"ele", 10 + i}});
  return json::array({{{"startTime", "2024-05-03T01:00:00Z"},
                       {"endTime", fmt::format("2024-05-03T01:{:02}:00Z", n - 1)},
                       {"points", points}}});
}

// One entry of photoResults as the matching step would hand it over. The tests use matched for a
// photo placed by matching and skipped for one that kept its own GPS, whose lat and lon here are
// just zeros.
json result(const fs::path& path, double lat, double lon, std::string time, bool matched, bool skipped) {
  return {{"path", path.string()}, {"lat", lat}, {"lon", lon}, {"time", std::move(time)}, {"matched", matched}, {"skipped", skipped}};
}

// Searches subfolders too, so a leftover in thumbs/ or leaflet/ is found as well. The folder must
// exist, since the iterator throws on a missing one.
bool has_temp_names(const fs::path& folder) {
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.path().filename().string().find(".tmp-") != std::string::npos) return true;
  return false;
}

// The tests share ipc_, dir_ and process_, so each works in folders of its own name under dir_,
// and stderr_text() still holds the lines of tests that ran earlier.
class MapExport : public TokyoProgramSuite<MapExport> {
 protected:
  // Hands back the answer unchecked, so that failing exports can use it too. It sends neither
  // offsetSeconds nor toleranceMinutes, which leaves the export with no clock shift and the
  // default tolerance.
  static IpcClient::Answer export_map(const fs::path& out, const json& photos, const json& segments,
                                      std::uint32_t start = 0, std::uint32_t end = 0, std::uint32_t max = 1000) {
    return ipc_->wait(ipc_->send("export_map_data", {{"outputDir", out.string()}, {"photoResults", photos},
                                                     {"segments", segments}, {"privacyStartMeters", start},
                                                     {"privacyEndMeters", end}, {"maxPoints", max}}),
                      60s);
  }
};

TEST_F(MapExport, KmlFileAndItsErrors) {
  const fs::path file = *dir_ / "kml" / "track.kml";
  fs::create_directories(file.parent_path());
  // The second photo is neither matched nor placed, so it must not get a placemark.
  const json photos = json::array({result("/trip/Tom & Jerry's <1>.jpg", 35.5, 139.25, "", true, false),
                                   result("/trip/own.jpg", 0, 0, "", false, true)});
  const auto ok = ipc_->invoke("export_kml", {{"outputPath", file.string()}, {"segments", json::array()},
                                              {"photoResults", photos}, {"privacyStartMeters", 0},
                                              {"privacyEndMeters", 0}, {"maxPoints", 1000}});
  ASSERT_TRUE(ok.ok) << ok.error;
  EXPECT_TRUE(ok.value.is_null());
  // The expected ending starts at the header's </Style>, so it also proves that nothing else was
  // written: no track for the empty segments and no placemark for own.jpg.
  EXPECT_THAT(read_file(file), ::testing::EndsWith(
                                   "</Style>\n<Placemark><name>Tom &amp; Jerry&apos;s &lt;1&gt;.jpg</name><Point><coordinates>"
                                   "139.25,35.5,0</coordinates></Point></Placemark>\n</Document></kml>"));
  EXPECT_FALSE(has_temp_names(file.parent_path()));

  // The base for the failing calls: each case below changes or removes one key. It names b.kml, a
  // file that must not exist afterwards, because the cases that keep this path fail on another
  // argument.
  const json good = {{"outputPath", (*dir_ / "kml" / "b.kml").string()}, {"segments", walk()}, {"photoResults", json::array()},
                     {"privacyStartMeters", 0}, {"privacyEndMeters", 0}, {"maxPoints", 0}};
  // The numbers sit just outside an unsigned 32-bit range: -1 below it and 4294967296, which is
  // 2^32, one above the largest value. The first two path cases pass the argument check and fail
  // at the write instead.
  const struct {
    const char* key;
    json value;  // null: left out
    std::string error;
  } bad[] = {
      {"outputPath", (*dir_ / "nowhere" / "t.kml").string(), "KML書き込みエラー: No such file or directory (os error 2)"},
      {"outputPath", file.parent_path().string(), "KML書き込みエラー: Is a directory"},
      {"outputPath", nullptr, "invalid args `outputPath` for command `export_kml`"},
      {"privacyStartMeters", -1, "invalid args `privacyStartMeters` for command `export_kml`"},
      {"maxPoints", 4294967296, "invalid args `maxPoints` for command `export_kml`"},
      {"segments", "x", "invalid args `segments` for command `export_kml`"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(std::string(c.key) + " " + c.value.dump());
    // A fresh copy for each case, so that one case's bad value doesn't carry over into the next.
    json args = good;
    if (c.value.is_null()) args.erase(c.key);
    else args[c.key] = c.value;
    const auto answer = ipc_->invoke("export_kml", args);
    EXPECT_FALSE(answer.ok);
    // Just the start is compared, because further detail may follow the argument's name or the
    // system's message.
    EXPECT_THAT(answer.error, StartsWith(c.error));
  }
  // export_kml doesn't create a missing parent folder, unlike export_map_data, which makes its
  // whole output path.
  EXPECT_FALSE(fs::exists(*dir_ / "nowhere"));
  EXPECT_FALSE(fs::exists(*dir_ / "kml" / "b.kml"));
  EXPECT_TRUE(fs::is_directory(file.parent_path()));
}

TEST_F(MapExport, GpsLogFolderReadBack) {
  const fs::path photos_dir = *dir_ / "log-photos";
  // gone.jpg is named here but no file is written for it, so the export has just its matching
  // result to go by.
  const fs::path on_route = photos_dir / "r.jpg", own = photos_dir / "own.jpg", gone = photos_dir / "gone.jpg";
  write_photo(on_route, 400, 300, photo_exif_tiff("2024:05:03 10:03:30"));
  // The file's own GPS lies 0.3 degrees off the route in both directions, while its time, 10:06:00
  // in Tokyo, is 01:06:00Z, exactly that of route point 6. The two sources disagree on purpose, so
  // the result shows which one wins.
  write_photo(own, 1000, 333, photo_exif_tiff("2024:05:03 10:06:00", gps_at(35.3, 139.3, 42.5)));
  // 800 m is where walk() puts point 8, at 01:08:00Z.
  const double lat8 = 35.0 + 800 * kMetre;
  const json photos = json::array({
      result(on_route, 35.0 + 300 * kMetre, 139.0, "2024-05-03T01:03:00Z", true, false),
      result(own, 0, 0, "", false, true),
      result(gone, lat8, 139.0, "2024-05-03T01:08:00Z", true, false),  // file deleted since matching
      result(photos_dir / "skipped-gone.jpg", 0, 0, "", false, true),  // no GPS readable any more
      result(photos_dir / "never.jpg", 0, 0, "", false, false),        // not a candidate
  });
  // None of these three folders exists yet, so the export has to create the parents too.
  const fs::path out = *dir_ / "log-export" / "deep" / "trip";
  const auto answer = export_map(out.string() + "/", photos, walk());
  ASSERT_TRUE(answer.ok) << answer.error;
  // The answer is the path as it was sent, with its trailing slash.
  EXPECT_EQ(answer.value, out.string() + "/");

  EXPECT_EQ(entry_names(out), (std::set<std::string>{"thumbs", "map_data.json", "track.kml", "leaflet", "chartjs",
                                                  "travel_replay.css", "travel_replay.js", "index.html"}));
  EXPECT_TRUE(fs::exists(out / "leaflet" / "leaflet.js"));
  EXPECT_TRUE(fs::exists(out / "leaflet" / "images" / "marker-icon.png"));
  EXPECT_TRUE(fs::exists(out / "chartjs" / "chart.umd.js"));
  EXPECT_FALSE(has_temp_names(out));

  const std::string text = read_file(out / "map_data.json");
  EXPECT_THAT(text, StartsWith("{\n  \"highlights\": {"));
  EXPECT_NE(text.back(), '\n');
  // The order is read from the raw text because the parsed document sorts its keys itself and
  // would hide a wrong order.
  EXPECT_EQ(keys_in_text_order(text), (std::vector<std::string>{"highlights", "mode", "photos", "replayPath", "stats", "tracks"}));
  const json doc = json::parse(text);
  EXPECT_EQ(doc["mode"], "gpsLog");
  ASSERT_EQ(doc["photos"].size(), 3u);
  ASSERT_EQ(doc["replayPath"].size(), 10u);
  // Five results went in: skipped-gone.jpg has no position left and never.jpg was neither matched
  // nor skipped, which leaves three.
  EXPECT_EQ(doc["stats"]["photoCount"], 3);
  // Ten points rising 1 m each make nine steps, from 10 m to 19 m.
  EXPECT_EQ(doc["stats"]["ascentM"], 9.0);
  EXPECT_EQ(doc["tracks"][0]["points"][0].dump(), R"({"ele":10.0,"lat":35.0,"lon":139.0,"time":"2024-05-03T01:00:00Z"})");

  // Sorted by time: the route photo (10:03:30), own GPS (10:06:00), the deleted one (01:08Z).
  const json& first = doc["photos"][0];
  EXPECT_EQ(first["placement"], "route_time");
  EXPECT_EQ(first["routeIndex"], 3);  // 30 s from the points at 10:03 and 10:04: the earlier
  EXPECT_EQ(first["routeTimeDiffSeconds"], 30);
  // The time comes from the file's EXIF, read in the program's zone, not from the matching result,
  // which said 01:03:00Z.
  EXPECT_EQ(first["time"], "2024-05-03T10:03:30+09:00");
  // The height of route point 3: 10 + 3.
  EXPECT_EQ(first["ele"], 13.0);
  EXPECT_EQ(first["thumb"], "thumbs/r.jpg");
  EXPECT_EQ(first["matched"], true);
  const json& second = doc["photos"][1];
  EXPECT_EQ(second["placement"], "route_time");
  EXPECT_EQ(second["routeIndex"], 6);
  // The photo is moved onto the route, and the position from its file is kept beside the new one.
  EXPECT_EQ(second["originalLat"], 35.3);
  EXPECT_EQ(second["matched"], false);
  const json& third = doc["photos"][2];
  // With the file gone there is no EXIF time to place it by, so the matching result's position and
  // time text are used as they are. The route index then comes from the position: 800 m is point
  // 8.
  EXPECT_EQ(third["placement"], "exif_gps");
  EXPECT_EQ(third["lat"], lat8);
  EXPECT_EQ(third["time"], "2024-05-03T01:08:00Z");
  EXPECT_EQ(third["routeIndex"], 8);
  EXPECT_FALSE(third.contains("routeTimeDiffSeconds"));
  EXPECT_FALSE(third.contains("thumb"));

  // Thumbnails: enlarged into the box, the long side 799 for 1000 x 333, no metadata of the photo.
  EXPECT_EQ(picture_size(out / "thumbs" / "r.jpg"), std::make_pair(800, 600));
  // At a width of 800 the height would be 266.4. With the height cut to 266, the width that keeps
  // the shape is 266 * 1000 / 333 = 798.8, which gives 799.
  EXPECT_EQ(picture_size(out / "thumbs" / "own.jpg"), std::make_pair(799, 266));
  for (const char* name : {"r.jpg", "own.jpg"}) {
    const std::string bytes = read_file(out / "thumbs" / name);
    EXPECT_EQ(bytes.find("Exif"), std::string::npos) << name;
    EXPECT_EQ(bytes.find("Canon"), std::string::npos) << name;
  }

  // The page: the template, the compact document with "<" escaped, the closing text.
  const std::string html = read_file(out / "index.html");
  EXPECT_THAT(html, StartsWith("<!DOCTYPE html>"));
  EXPECT_THAT(html, ::testing::EndsWith(kPageTail));
  // page_data's text equals the compact dump of map_data.json, so the page and the file hold the
  // same document.
  EXPECT_EQ(page_data(html), doc.dump());

  const std::string kml = read_file(out / "track.kml");
  EXPECT_THAT(kml, HasSubstr("<name>Track 1</name>"));
  // The third coordinate is the point's height, written because walk() gives one. Points without a
  // height get 0 there.
  EXPECT_THAT(kml, HasSubstr("\n139,35,10\n"));
  // A matched photo keeps its placemark even though its file can't be read any more.
  EXPECT_THAT(kml, HasSubstr("<Placemark><name>gone.jpg</name>"));

  const std::string err = process_->stderr_text();
  EXPECT_THAT(err, HasSubstr("[TravelReplayRoute] route has time true points 10\n"));
  // The one photo counted is skipped-gone.jpg. never.jpg was no candidate and isn't counted.
  EXPECT_THAT(err, HasSubstr("[TravelReplayExport] excluded 1 photo(s) without placeable gps/time\n"));
  // 1714698210 is 2024-05-03T01:03:30Z in Unix seconds, that is 10:03:30 in Tokyo less nine hours.
  // The text stops at the distance, whose digits aren't fixed here.
  EXPECT_THAT(err, HasSubstr("[TravelReplayExport] route has time true photo r.jpg photo time parsed Some(1714698210) "
                             "placement route_time routeIndex Some(3) routeDistanceMeters Some("));
  EXPECT_THAT(err, HasSubstr("[TravelReplayExport] route has time true photo skipped-gone.jpg photo time parsed None "
                             "placement excluded (no gps/time)\n"));
  // A thumbnail that can't be made is reported here and leaves the photo without a thumb key, but
  // the export still succeeds.
  EXPECT_THAT(err, HasSubstr("[gps] export_map_data: thumb write failed for " + gone.string() + "\n"));
}

TEST_F(MapExport, PrivacyRadiiHideSegmentsAndPhotos) {
  const fs::path photos_dir = *dir_ / "privacy-photos";
  const fs::path home = photos_dir / "home.jpg", away = photos_dir / "away.jpg";
  write_photo(home, 64, 48, photo_exif_tiff(""));
  write_photo(away, 64, 48, photo_exif_tiff(""));
  // A segment all within 200 m of its start and a longer one; radius 300 around each start.
  json segments = walk(10, 20);
  // walk() returns an array of one segment, so [0] takes the segment itself. Pushing the array
  // would nest it.
  segments.push_back(walk(10, 100)[0]);
  // Only the first point moves, about 111 km north. The radius around this start therefore removes
  // that point alone and the other nine stay, although some lie within 300 m of the first
  // segment's start: track points are trimmed by their own segment's ends.
  segments[1]["points"][0]["lat"] = 36.0;  // the second walk starts far away from the first
  // home.jpg is 50 m from the first segment's start and far from the second's, so it is hidden by
  // a segment that itself disappears from the export. away.jpg, at 700 m, is outside both radii.
  const json photos = json::array({result(home, 35.0 + 50 * kMetre, 139.0, "", true, false),
                                   result(away, 35.0 + 700 * kMetre, 139.0, "", true, false)});
  const fs::path out = *dir_ / "privacy";
  // An earlier test in this program may already have logged an "excluded" line, so the check at
  // the end looks just at what is added from here on.
  const std::size_t err_before = process_->stderr_text().size();
  const auto answer = export_map(out, photos, segments, 300, 0);
  ASSERT_TRUE(answer.ok) << answer.error;
  const json doc = json::parse(read_file(out / "map_data.json"));
  ASSERT_EQ(doc["tracks"].size(), 1u);
  EXPECT_EQ(doc["tracks"][0]["points"].size(), 9u);  // the second walk less its own start
  ASSERT_EQ(doc["photos"].size(), 1u);
  EXPECT_EQ(doc["photos"][0]["fileName"], "away.jpg");
  // The hidden photo must not leave a thumbnail behind either, since the picture alone could show
  // the place.
  EXPECT_EQ(entry_names(out / "thumbs"), (std::set<std::string>{"away.jpg"}));
  const std::string kml = read_file(out / "track.kml");
  // The surviving second segment is called Track 1 here, whereas export_kml_text lets a segment it
  // trims away use up its number.
  EXPECT_THAT(kml, HasSubstr("<name>Track 1</name>"));
  EXPECT_THAT(kml, Not(HasSubstr("Track 2")));
  EXPECT_THAT(kml, Not(HasSubstr("home.jpg")));
  const std::string err = process_->stderr_text();
  EXPECT_THAT(err, HasSubstr("[TravelReplayExport] privacy: export_map_data segment 1 (2024-05-03T01:00:00Z - "));
  EXPECT_THAT(err, HasSubstr("[TravelReplayExport] privacy: export_map_data left out 1 photo(s) within the privacy radii\n"));
  // The photo left out for privacy is counted there only: both photos had a place.
  EXPECT_THAT(err.substr(err_before), Not(HasSubstr("[TravelReplayExport] excluded ")));

  // Only the short segment: nothing of the track leaves at all.
  const fs::path only = *dir_ / "privacy-only";
  // The last point is 180 m from the start, inside the 300 m radius. The export still succeeds and
  // writes empty lists rather than failing.
  ASSERT_TRUE(export_map(only, json::array(), walk(10, 20), 300, 0).ok);
  const json empty = json::parse(read_file(only / "map_data.json"));
  EXPECT_EQ(empty["tracks"], json::array());
  EXPECT_EQ(empty["replayPath"], json::array());
  EXPECT_EQ(empty["stats"]["totalDistanceM"], 0.0);
  EXPECT_THAT(read_file(only / "track.kml"), Not(HasSubstr("<LineString>")));
}

TEST_F(MapExport, PlacementsOnARouteWithoutTimes) {
  const fs::path own = *dir_ / "untimed" / "own.jpg";
  write_photo(own, 32, 24, photo_exif_tiff("2024:05:03 10:06:00", gps_at(35.0 + 410 * kMetre, 139.0)));
  json segments = walk(10);
  // Without times on the route, photos can be tied to it just by distance, even when they have a
  // readable time of their own.
  for (auto& p : segments[0]["points"]) p["time"] = "";
  const json photos = json::array({result(own, 0, 0, "", false, true),
                                   result(*dir_ / "untimed" / "gone.jpg", 35.0 + 790 * kMetre, 139.0, "t", true, false)});
  const fs::path out = *dir_ / "untimed-export";
  ASSERT_TRUE(export_map(out, photos, segments).ok);
  const json doc = json::parse(read_file(out / "map_data.json"));
  ASSERT_EQ(doc["photos"].size(), 2u);
  const json& gone = doc["photos"][0];  // an unreadable time sorts first
  EXPECT_EQ(gone["fileName"], "gone.jpg");
  EXPECT_EQ(gone["placement"], "exif_gps");
  EXPECT_EQ(gone["time"], "t");
  // 790 m is nearer to point 8 at 800 m than to point 7 at 700 m.
  EXPECT_EQ(gone["routeIndex"], 8);
  EXPECT_FALSE(gone.contains("originalLat"));
  const json& placed = doc["photos"][1];
  EXPECT_EQ(placed["placement"], "exif_gps");
  EXPECT_EQ(placed["routeIndex"], 4);
  // This is the distance along the route up to point 4, not the 10 m between the photo and that
  // point.
  EXPECT_NEAR(placed["routeDistanceMeters"].get<double>(), 400, 1e-6);
  EXPECT_FALSE(placed.contains("routeTimeDiffSeconds"));
  // Placement by GPS leaves the photo where its file says, so both positions are the same.
  EXPECT_EQ(placed["originalLat"], placed["lat"]);
  EXPECT_EQ(placed["time"], "2024-05-03T10:06:00+09:00");
  EXPECT_THAT(process_->stderr_text(), HasSubstr("[TravelReplayRoute] route has time false points 10\n"));
}

TEST_F(MapExport, ThumbnailNamesStayDistinct) {
  const fs::path out = *dir_ / "names";
  // The first two names differ just in case, and the third photo already lies in the folder where
  // thumbnails go.
  const fs::path a = *dir_ / "names-a" / "IMG.jpg", b = *dir_ / "names-b" / "img.JPG", inside = out / "thumbs" / "IMG.jpg";
  for (const auto& p : {a, b, inside}) write_photo(p, 64, 48, photo_exif_tiff(""));
  const std::string inside_bytes = read_file(inside);
  const json photos = json::array({result(a, 35, 139, "", true, false), result(b, 35.001, 139, "", true, false),
                                   result(inside, 35.002, 139, "", true, false)});
  ASSERT_TRUE(export_map(out, photos, json::array()).ok);
  const json doc = json::parse(read_file(out / "map_data.json"));
  std::set<std::string> thumbs;
  for (const auto& p : doc["photos"]) thumbs.insert(p["thumb"].get<std::string>());
  // Names that differ only in case count as taken. IMG.jpg belongs to the photo already there, so
  // the first gets -2; img-2 would clash with IMG-2, so the second gets -3, and the third ends at
  // -4. The extension comes out in lower case.
  EXPECT_EQ(thumbs, (std::set<std::string>{"thumbs/IMG-2.jpg", "thumbs/img-3.jpg", "thumbs/IMG-4.jpg"}));
  EXPECT_EQ(read_file(inside), inside_bytes);  // the photo in thumbs/ is never written over
  EXPECT_FALSE(has_temp_names(out));

  // A second export into the same folder replaces its files and keeps the old thumbnails.
  ASSERT_TRUE(export_map(out, json::array({result(a, 35, 139, "", true, false)}), json::array()).ok);
  EXPECT_EQ(json::parse(read_file(out / "map_data.json"))["photos"].size(), 1u);
  EXPECT_TRUE(fs::exists(out / "thumbs" / "img-3.jpg"));
}

TEST_F(MapExport, FailuresAndBadInput) {
  // An outputDir that is a file: nothing written.
  const fs::path file = *dir_ / "a-file";
  write_file(file, "keep");
  const auto on_file = export_map(file, json::array(), json::array());
  EXPECT_FALSE(on_file.ok);
  EXPECT_THAT(on_file.error, StartsWith("出力フォルダ作成: "));
  EXPECT_EQ(read_file(file), "keep");

  // A folder standing where map_data.json goes: the write fails and leaves no temporary file.
  const fs::path blocked = *dir_ / "blocked";
  // A folder of that name can't be replaced by a file, which makes the write fail after the output
  // folder itself has been accepted.
  fs::create_directories(blocked / "map_data.json");
  const auto answer = export_map(blocked, json::array(), walk());
  EXPECT_FALSE(answer.ok);
  EXPECT_THAT(answer.error, StartsWith("map_data.json: Is a directory"));
  EXPECT_FALSE(has_temp_names(blocked));
  // The first failed write ends the export, so no page is left without its data.
  EXPECT_FALSE(fs::exists(blocked / "index.html"));

  const json good = {{"outputDir", (*dir_ / "never").string()}, {"photoResults", json::array()}, {"segments", json::array()},
                     {"privacyStartMeters", 0}, {"privacyEndMeters", 0}, {"maxPoints", 1000}};
  const struct {
    const char* key;
    json value;  // null: left out
  } bad[] = {{"outputDir", nullptr}, {"outputDir", 5}, {"maxPoints", -1}, {"privacyEndMeters", 4294967296},
             {"photoResults", json::array({{{"path", "x"}}})}, {"segments", "x"}};
  for (const auto& c : bad) {
    SCOPED_TRACE(std::string(c.key) + " " + c.value.dump());
    json args = good;
    if (c.value.is_null()) args.erase(c.key);
    else args[c.key] = c.value;
    const auto reply = ipc_->wait(ipc_->send("export_map_data", args), 20s);
    EXPECT_FALSE(reply.ok);
    EXPECT_THAT(reply.error, StartsWith(fmt::format("invalid args `{}` for command `export_map_data`", c.key)));
  }
  // The arguments are checked before the output folder is created, so a refused call leaves
  // nothing on disk.
  EXPECT_FALSE(fs::exists(*dir_ / "never"));
}

}  // namespace
}  // namespace lumora::test
