// Matching and the photos' own positions through the real program, as the map tab calls them,
// in the machine zones Asia/Tokyo and Europe/Berlin.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gps/gps_fixtures.hpp"
#include "library/library_fixtures.hpp"
#include "support/lumora_process.hpp"

namespace lumora::test {
namespace {

using nlohmann::json;

// The time stays free text, so the cases can pass in a missing zone or an empty time. No altitude
// is set, which is why a placed photo in the matching cases must come back without one.
json point(double lat, double lon, const std::string& time) { return {{"lat", lat}, {"lon", lon}, {"time", time}}; }
// Both bounds stay empty and photos are still placed, so matching goes by the points' own times
// and does not need the segment's range.
json segment(json points) { return {{"startTime", ""}, {"endTime", ""}, {"points", std::move(points)}}; }

/// One program in Asia/Tokyo for every matching case of the file.
class GpsTokyo : public TokyoProgramSuite<GpsTokyo> {
 protected:
  /// A photo of that capture time (empty: none) under a fresh name.
  static std::string photo(const std::string& dto, const std::optional<GpsTags>& gps = std::nullopt) {
    // The folder is shared by the tests of the suite, so the running number keeps one case from
    // overwriting a photo that an earlier one wrote: p0.jpg, p1.jpg and so on.
    const fs::path p = *dir_ / fmt::format("p{}.jpg", counter_++);
    write_bytes(p, photo_jpeg(dto, gps));
    return p.string();
  }
  // The defaults, no clock offset and 30 minutes, are those of most table rows and of the order
  // test. The offset is signed and in seconds, while the tolerance is unsigned and in minutes.
  static IpcClient::Answer match(const std::vector<std::string>& photos, const json& segments, std::int64_t offset = 0,
                                 std::uint32_t tolerance = 30) {
    return ipc_->invoke("match_photos_to_gps", {{"photoPaths", photos}, {"segments", segments},
                                                {"offsetSeconds", offset}, {"toleranceMinutes", tolerance}});
  }
  static inline int counter_ = 0;
};

// An EXIF capture time carries no zone, so the program reads it in its machine zone, here +09:00,
// before it measures distances to the points.
TEST_F(GpsTokyo, NearestPointWithinTolerance) {
  const std::string at_1015 = photo("2024:05:03 10:15:30");  // 01:15:30Z
  const std::string at_1100 = photo("2024:05:03 11:00:00");  // 02:00:00Z
  // Distances are in whole seconds and the limit is inclusive: 30 minutes are 1800 s, so 02:30:00Z
  // still serves a photo of 02:00:00Z and 02:30:01Z does not. In the tie, 01:20:30Z and 01:10:30Z
  // are both 300 s from 01:15:30Z, and the point met first in the list wins although another is
  // earlier in time. The offset is added to the photo: 02:00:00Z plus 3600 s is 03:00:00Z, which
  // picks point 11. A zone written as +0000 is refused here, although parse_time_epoch accepts
  // that form.
  const struct {
    const char* name;
    json segments;
    std::int64_t offset;
    std::uint32_t tolerance;
    std::string photo;
    std::optional<double> lat;  // the matched point's latitude, none: not placed
  } cases[] = {
      {"930 s against 270 s",
       json::array({segment({point(1, 1, "2024-05-03T01:00:00Z"), point(2, 2, "2024-05-03T01:20:00Z")})}), 0, 30,
       at_1015, 2},
      {"a tie goes to the earlier point in track order",
       json::array({segment({point(3, 3, "2024-05-03T01:20:30Z")}), segment({point(4, 4, "2024-05-03T01:10:30Z"),
                                                                             point(5, 5, "2024-05-03T01:20:30Z")})}),
       0, 30, at_1015, 3},
      {"1800 s matches with 30 minutes", json::array({segment({point(6, 6, "2024-05-03T02:30:00Z")})}), 0, 30, at_1100, 6},
      {"1801 s does not", json::array({segment({point(7, 7, "2024-05-03T02:30:01Z")})}), 0, 30, at_1100, std::nullopt},
      {"tolerance 0: the same second only",
       json::array({segment({point(8, 8, "2024-05-03T02:00:01Z"), point(9, 9, "2024-05-03T11:00:00+09:00")})}), 0, 0,
       at_1100, 9},
      {"offset 3600 compares 11:00 as 12:00",
       json::array({segment({point(10, 10, "2024-05-03T02:00:00Z"), point(11, 11, "2024-05-03T03:00:00Z")})}), 3600, 1,
       at_1100, 11},
      {"points without a zone or a time never match",
       json::array({segment({point(12, 12, "2024-05-03T02:00:00"), point(13, 13, ""), point(14, 14, "2024-05-03 02:00:00"),
                             point(15, 15, "2024-05-03T02:00:00+0000")})}),
       0, 30, at_1100, std::nullopt},
      {"no points", json::array(), 0, 30, at_1100, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One photo goes in per call, so the answer must hold exactly one record, placed or not.
    auto answer = match({c.photo}, c.segments, c.offset, c.tolerance);
    ASSERT_TRUE(answer.ok) << answer.error;
    ASSERT_EQ(answer.value.size(), 1u);
    const json& r = answer.value[0];
    EXPECT_EQ(r["path"], c.photo);
    EXPECT_EQ(r["matched"], c.lat.has_value());
    EXPECT_EQ(r["skipped"], false);
    EXPECT_FALSE(r.contains("ele"));
    if (c.lat) {
      // The points of this table have equal latitude and longitude, so one expected number
      // identifies the point and checks both fields.
      EXPECT_EQ(r["lat"], *c.lat);
      EXPECT_EQ(r["lon"], *c.lat);
    } else {
      // An unplaced photo still gets a full record with zeros and an empty time, so callers have
      // to look at the matched flag and not at the coordinates.
      EXPECT_EQ(r["lat"], 0.0);
      EXPECT_EQ(r["time"], "");
    }
  }
}

TEST_F(GpsTokyo, OneResultPerPhotoInOrder) {
  // The capture time lies 270 s from the second point, well inside the tolerance, so it is the
  // photo's own position that keeps it from being matched.
  const std::string has_gps = photo("2024:05:03 10:15:30", GpsTags{{{35, 1}, {0, 1}, {0, 1}}, {}, {}, "N", "", {}});
  const std::string malformed_gps = photo("2024:05:03 10:15:30", GpsTags{{{1, 0}}, {}, {}, "", "", {}});
  const std::string no_date = photo("");
  // A point with exactly this time is in the track, yet the photo must stay unmatched: a capture
  // time of 0 seconds counts as no time at all.
  const std::string epoch = photo("1970:01:01 09:00:00");  // 1970-01-01T00:00:00Z
  const std::string placed = photo("2024:05:03 10:15:30");
  const fs::path no_exif = *dir_ / "plain.jpg";
  write_bytes(no_exif, plain_jpeg_bytes());
  const json segments = json::array({segment({point(0.5, 0.5, "1970-01-01T00:00:00Z"),
                                              point(35.5, 139.5, "2024-05-03T01:20:00Z")})});
  // The answer is checked by index below, so a new photo in this list shifts the expectations that
  // follow it. The last path does not exist and must give an unmatched record, not an error for
  // the whole call.
  const std::vector<std::string> photos{has_gps, malformed_gps, no_date, epoch, placed, no_exif.string(), "/no/such.jpg"};
  auto answer = match(photos, segments);
  ASSERT_TRUE(answer.ok) << answer.error;
  ASSERT_EQ(answer.value.size(), photos.size());
  const auto& v = answer.value;
  EXPECT_EQ(v[0], (json{{"path", has_gps}, {"lat", 0.0}, {"lon", 0.0}, {"time", ""}, {"matched", false}, {"skipped", true}}));
  EXPECT_EQ(v[1]["skipped"], true);  // any GPSLatitude skips, even a malformed one
  // No date, the epoch, no EXIF and no file all end the same way: not matched, and not skipped
  // either, since skipping is kept for photos that already have GPS data.
  for (std::size_t i : {2u, 3u, 5u, 6u}) {
    EXPECT_EQ(v[i]["matched"], false) << i;
    EXPECT_EQ(v[i]["skipped"], false) << i;
  }
  EXPECT_EQ(v[4]["matched"], true);
  EXPECT_EQ(v[4]["time"], "2024-05-03T01:20:00Z");  // the point's time, not the photo's
  // Parsed json sorts its keys, so the field order is checked in the raw frame. The whole record
  // has to start where its opening with the path is found; with another field order the longer
  // search would find nothing.
  EXPECT_EQ(answer.frame.find(R"({"path":)" + json(placed).dump() + R"(,"lat":35.5,"lon":139.5,"time":"2024-05-03T01:20:00Z","matched":true,"skipped":false})"),
            answer.frame.find(R"({"path":)" + json(placed).dump())) << answer.frame;
}

TEST_F(GpsTokyo, OwnPositionsWithAltitudeSouthAndWest) {
  // Degrees, minutes and seconds are fractions: 35 + 40/60 + 30.36/3600 = 35.6751, made negative
  // by S. The longitude 139 + 30/60 = 139.5 turns negative by W, and the altitude 1234/10 = 123.4
  // by its reference 1.
  const std::string south_west = photo("2024:05:03 10:15:30", GpsTags{{{35, 1}, {40, 1}, {3036, 100}},
                                                                      {{139, 1}, {30, 1}, {0, 1}},
                                                                      {{1234, 10}},
                                                                      "S",
                                                                      "W",
                                                                      1});
  const std::string above = photo("", GpsTags{{{1, 1}, {0, 1}, {0, 1}}, {{2, 1}, {0, 1}, {0, 1}}, {{1234, 10}}, "N", "E", 0});
  // Without reference values the position counts as north and east and the altitude as above sea
  // level, so the signs stay positive.
  const std::string no_ref = photo("", GpsTags{{{1, 1}, {0, 1}, {0, 1}}, {{2, 1}, {0, 1}, {0, 1}}, {{1234, 10}}, "", "", {}});
  // A zero denominator in the latitude makes the position unreadable, and the photo is left out of
  // the list. In the altitude, as in the next photo, it costs just the altitude.
  const std::string zero_denominator = photo("", GpsTags{{{1, 1}, {0, 0}, {0, 1}}, {{2, 1}, {0, 1}, {0, 1}}, {}, "", "", {}});
  const std::string zero_altitude = photo("", GpsTags{{{1, 1}, {0, 1}, {0, 1}}, {{2, 1}, {0, 1}, {0, 1}}, {{5, 0}}, "", "", {}});
  const std::string no_gps = photo("2024:05:03 10:15:30");
  auto answer = ipc_->invoke("get_photo_gps_list", {{"photoPaths", {south_west, no_gps, above, no_ref, zero_denominator, zero_altitude}}});
  ASSERT_TRUE(answer.ok) << answer.error;
  // Six paths give four records, because the photo without GPS and the one with the unreadable
  // latitude drop out. The others keep their order, so index 1 is above and index 3 is
  // zero_altitude.
  ASSERT_EQ(answer.value.size(), 4u) << answer.frame;
  const json& sw = answer.value[0];
  EXPECT_EQ(sw["path"], south_west);
  EXPECT_NEAR(sw["lat"].get<double>(), -35.6751, 1e-12);
  EXPECT_EQ(sw["lon"], -139.5);
  EXPECT_EQ(sw["time"], "2024-05-03T10:15:30+09:00");
  EXPECT_EQ(sw["matched"], true);
  EXPECT_NEAR(sw["ele"].get<double>(), -123.4, 1e-12);
  EXPECT_NEAR(answer.value[1]["ele"].get<double>(), 123.4, 1e-12);
  EXPECT_NEAR(answer.value[2]["ele"].get<double>(), 123.4, 1e-12);
  EXPECT_EQ(answer.value[2]["lat"], 1.0);
  EXPECT_EQ(answer.value[1]["time"], "");
  EXPECT_EQ(answer.value[3]["path"], zero_altitude);  // placed, but without an altitude
  EXPECT_FALSE(answer.value[3].contains("ele"));
}

TEST_F(GpsTokyo, ArgumentErrors) {
  // The errors name the argument, then the fault. A missing argument and a missing field inside an
  // argument are worded differently, and the last row passes the argument checks and fails on
  // opening the file.
  const struct {
    const char* cmd;
    json args;
    const char* error;
  } cases[] = {
      {"match_photos_to_gps", {{"photoPaths", json::array()}, {"segments", json::array()}, {"offsetSeconds", 0}, {"toleranceMinutes", -1}},
       "invalid args `toleranceMinutes` for command `match_photos_to_gps`: invalid value: integer `-1`, expected u32"},
      {"match_photos_to_gps", {{"photoPaths", json::array()}, {"segments", json::array()}, {"offsetSeconds", 1.5}, {"toleranceMinutes", 1}},
       "invalid args `offsetSeconds` for command `match_photos_to_gps`: invalid type: floating point `1.5`, expected i64"},
      {"match_photos_to_gps",
       {{"photoPaths", json::array()}, {"segments", {segment({{{"lat", 1}, {"lon", 2}}})}}, {"offsetSeconds", 0}, {"toleranceMinutes", 1}},
       "invalid args `segments` for command `match_photos_to_gps`: missing field `time`"},
      {"write_gps_to_exif", {{"results", {{{"path", "a.jpg"}, {"lat", 1}, {"lon", 2}, {"time", ""}, {"matched", true}}}}},
       "invalid args `results` for command `write_gps_to_exif`: missing field `skipped`"},
      {"load_gpx_file", json::object(), "invalid args `gpxPath` for command `load_gpx_file`: command load_gpx_file missing required key gpxPath"},
      {"load_timeline_json", {{"jsonPath", "x"}}, "invalid args `photoDates` for command `load_timeline_json`: command load_timeline_json missing required key photoDates"},
      {"load_gpx_file", {{"gpxPath", "/no/such.gpx"}}, "読み込みエラー: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto answer = ipc_->invoke(c.cmd, c.args);
    ASSERT_FALSE(answer.ok) << answer.frame;
    EXPECT_EQ(answer.error, c.error);
  }
}

// This case needs another machine zone than the suite's program has, so it starts a program of its
// own with TZ set in the options beforehand.
TEST(GpsBerlin, AutumnOverlapStaysUnplaced) {
  TempDir dir;
  const fs::path overlap = dir / "overlap.jpg", summer = dir / "summer.jpg";
  write_bytes(overlap, photo_jpeg("2024:10:27 02:30:00", GpsTags{{{52, 1}, {0, 1}, {0, 1}}, {{13, 1}, {0, 1}, {0, 1}}, {}, "N", "E", {}}));
  write_bytes(summer, photo_jpeg("2024:07:01 12:00:00"));
  // The same time without GPS data: the other photo would be skipped for its own position, and the
  // ambiguous time would go untested.
  const fs::path overlap_plain = dir / "overlap-plain.jpg";
  write_bytes(overlap_plain, photo_jpeg("2024:10:27 02:30:00"));
  LumoraProcess::Options options;
  options.env["TZ"] = "Europe/Berlin";
  auto process = LumoraProcess::start(options);
  auto ipc = IpcClient::connect(*process);
  ASSERT_TRUE(ipc);
  // 02:30 local happened at 00:30Z and again at 01:30Z.
  const json segments = json::array({segment({point(1, 1, "2024-10-27T00:30:00Z"), point(2, 2, "2024-10-27T01:30:00Z"),
                                              point(3, 3, "2024-07-01T10:00:00Z")})});
  // Both readings of 02:30 have a point at that very second, so a program that chose either one
  // would place the photo. No match therefore means that it chose neither.
  auto answer = ipc->invoke("match_photos_to_gps", {{"photoPaths", {overlap_plain.string(), summer.string()}}, {"segments", segments},
                                                    {"offsetSeconds", 0}, {"toleranceMinutes", 120}});
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.value[0]["matched"], false);
  EXPECT_EQ(answer.value[1]["lat"], 3.0);  // summer time: +02:00
  auto own = ipc->invoke("get_photo_gps_list", {{"photoPaths", {overlap.string()}}});
  ASSERT_TRUE(own.ok) << own.error;
  // With two possible offsets none is written. The position is still reported, with the date's
  // colons turned into hyphens.
  EXPECT_EQ(own.value[0]["time"], "2024-10-27 02:30:00");  // the EXIF text kept
}

}  // namespace
}  // namespace lumora::test
