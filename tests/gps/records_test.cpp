// The GPS records' JSON in both directions, time texts as seconds, and the exports' sort key.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "gps/gps.hpp"

namespace lumora::test {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(GpsTimeText, ParseTimeEpochForms) {
  // Several forms are tried, and the stricter RFC 3339 parser is just one of them. Offsets are
  // subtracted: 10:15:30-02:30 is 12:45:30Z, 9000 s after the row with Z. Fractions round down, so
  // half a second before 1970 is -1 and not 0, and the leap second 23:59:60 counts as 23:59:59. A
  // form with T needs a zone, while the one with a blank is read as UTC without it.
  const struct {
    const char* text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"2024-05-03T10:15:30+09:00", 1714698930},
      {"2024-05-03T10:15:30Z", 1714731330},
      {"2024-05-03t10:15:30Z", 1714731330},
      {"2024-05-03 10:15:30", 1714731330},         // third form, UTC
      {"2024-05-03 10:15:30+09:00", 1714698930},   // RFC 3339 with a blank
      {"2024-05-03T10:15:30+0900", 1714698930},    // fourth form
      {"2024-05-03T10:15:30+09", 1714698930},
      {"2024-05-03T10:15:30-02:30", 1714740330},
      {"2024-05-03T10:15:30.750Z", 1714731330},    // fraction dropped
      {"1969-12-31T23:59:59.5Z", -1},              // the whole second at or before
      {"2016-12-31T23:59:60Z", 1483228799},        // a leap second
      {"2024-5-3T1:2:3Z", 1714698123},             // the strftime forms take one-digit fields
      {"2024-05-03T10:15:30", std::nullopt},       // no zone
      {"2024:05:03 10:15:30", std::nullopt},       // the EXIF form
      {"", std::nullopt},
      {" 2024-05-03T10:15:30Z", std::nullopt},     // not trimmed
      {"2024-05-03T10:15:30Z ", std::nullopt},
      {"2024-02-30T10:15:30Z", std::nullopt},
      {"2024-05-03T24:00:00Z", std::nullopt},
      {"2024-05-03T10:15:30+24:00", std::nullopt},
      {"2024-05-03T10:15:30.Z", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_time_epoch(c.text), c.want) << '"' << c.text << '"';
  }
  // Both texts have a value in the table above, so there it comes from the other forms. Code that
  // needs strict times has to call this parser.
  EXPECT_EQ(parse_rfc3339_epoch("2024-05-03T10:15:30+0900"), std::nullopt);
  EXPECT_EQ(parse_rfc3339_epoch("2024-05-03 10:15:30"), std::nullopt);
}

TEST(GpsRecords, WrittenInFieldOrder) {
  // NaN and infinity have no JSON number and are written as null, while a missing altitude leaves
  // its field out altogether. ordered_json keeps the order in which the fields are written.
  const GpsSegment s{"a", "b", {GpsPoint{35, 139.5, "t", std::nullopt}, GpsPoint{1, std::nan(""), "", 12.5}}};
  EXPECT_EQ(ordered_json(s).dump(),
            R"({"startTime":"a","endTime":"b","points":[{"lat":35.0,"lon":139.5,"time":"t"},)"
            R"({"lat":1.0,"lon":null,"time":"","ele":12.5}]})");
  const PhotoGpsResult r{"/p/a.jpg", -1.5, std::numeric_limits<double>::infinity(), "", true, false, std::nullopt};
  EXPECT_EQ(ordered_json(r).dump(),
            R"({"path":"/p/a.jpg","lat":-1.5,"lon":null,"time":"","matched":true,"skipped":false})");
  const PhotoGpsResult with_ele{"x", 0, 0, "", true, false, -3.0};
  EXPECT_EQ(ordered_json(with_ele).dump(),
            R"({"path":"x","lat":0.0,"lon":0.0,"time":"","matched":true,"skipped":false,"ele":-3.0})");
}

TEST(GpsRecords, ReadFromObjectsAndArrays) {
  // In an object the fields may come in any order, unknown ones are ignored, and whole numbers are
  // taken as doubles.
  auto p = gps_point_from_json(json::parse(R"({"time":"t","lon":2,"lat":35,"extra":[1]})"));
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->lat, 35.0);
  EXPECT_EQ(p->lon, 2.0);
  EXPECT_FALSE(p->ele);
  EXPECT_FALSE(gps_point_from_json(json::parse(R"({"lat":1,"lon":2,"time":"","ele":null})"))->ele);
  // In an array the place decides: latitude, longitude, time, altitude. An object may omit the
  // altitude, but an array needs null in its place.
  EXPECT_EQ(gps_point_from_json(json::parse(R"([1,2,"t",7.5])"))->ele, 7.5);
  EXPECT_FALSE(gps_point_from_json(json::parse(R"([1,2,"t",null])"))->ele);

  // Both shapes may be mixed, even among the points of one segment.
  auto s = gps_segment_from_json(json::parse(R"(["s","e",[[1,2,"t",null],{"lat":3,"lon":4,"time":"u"}]])"));
  ASSERT_TRUE(s) << s.error();
  ASSERT_EQ(s->points.size(), 2u);
  EXPECT_EQ(s->points[1].time, "u");
  auto r = photo_gps_result_from_json(json::parse(R"(["a.jpg",1,2,"t",true,false,null])"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->matched);
  EXPECT_FALSE(r->skipped);

  // Every written record reads back as it was.
  const PhotoGpsResult full{"p", 1.25, -2.5, "t", false, true, 9.0};
  // The round trip uses finite numbers, since null, as written for NaN, is not a number when read
  // back. Both sides are compared as JSON, field by field.
  const auto back = photo_gps_result_from_json(json::parse(ordered_json(full).dump()));
  ASSERT_TRUE(back);
  EXPECT_EQ(ordered_json(*back), ordered_json(full));
}

TEST(GpsRecords, BadRecordsNameTheirFault) {
  // The message names the first fault without saying which record or point it is in: a point with
  // just a latitude reports the longitude, not the time, which is missing as well. Flags must be
  // real booleans, so the number 1 is refused.
  const struct {
    const char* which;
    const char* text;
    const char* error;
  } cases[] = {
      {"point", R"({"lat":1,"lon":2})", "missing field `time`"},
      {"point", R"({"lat":"1","lon":2,"time":""})", "invalid type: string \"1\", expected f64"},
      {"point", R"({"lat":1,"lon":2,"time":"","ele":"x"})", "invalid type: string \"x\", expected f64"},
      {"point", R"([1,2,"t"])", "invalid length 3, expected struct GpsPoint with 4 elements"},
      {"point", R"(7)", "invalid type: integer `7`, expected struct GpsPoint"},
      {"segment", R"({"startTime":"","endTime":"","points":[{"lat":1}]})", "missing field `lon`"},
      {"segment", R"({"startTime":"","points":[]})", "missing field `endTime`"},
      {"result", R"({"path":"a","lat":0,"lon":0,"time":"","matched":true})", "missing field `skipped`"},
      {"result", R"({"path":"a","lat":0,"lon":0,"time":"","matched":1,"skipped":false})",
       "invalid type: integer `1`, expected a boolean"},
      {"result", R"(["a",0,0,"",true,false])", "invalid length 6, expected struct PhotoGpsResult with 7 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const json v = json::parse(c.text);
    const std::string which = c.which;
    // The error is read without asking first whether there is one, so a row added here must be a
    // text that its reader refuses.
    const std::string error = which == "point"     ? gps_point_from_json(v).error()
                              : which == "segment" ? gps_segment_from_json(v).error()
                                                   : photo_gps_result_from_json(v).error();
    EXPECT_EQ(error, c.error);
  }
}

TEST(GpsRecords, ListsFromText) {
  auto segments = gps_segments_from_text(R"([["s","e",[[1,2,"t",null]]],{"startTime":"","endTime":"","points":[]}])");
  ASSERT_TRUE(segments) << segments.error();
  EXPECT_EQ(segments->size(), 2u);
  // Broken JSON gives one fixed message, without the parser's own details. A text that parses but
  // has the wrong shape gets the same kind of message as a single record.
  EXPECT_EQ(gps_segments_from_text("[1,").error(), "not a JSON text");
  EXPECT_EQ(photo_gps_results_from_text(R"({"path":"a"})").error(), "invalid type: map, expected a sequence");
  EXPECT_EQ(photo_gps_results_from_text(R"([{"path":"a"}])").error(), "missing field `lat`");
}

TEST(GpsRecords, PhotoSortKeyAndTrackPoint) {
  // The key is a pair of seconds and file name, so the name decides between photos of the same
  // second. A time that is missing, unreadable or not a string counts as 0, and the number 5 is
  // not taken as seconds. A name that is missing or not a string is empty.
  const struct {
    const char* photo;
    std::int64_t seconds;
    const char* name;
  } cases[] = {
      {R"({"time":"2024-05-03T10:15:30+09:00","fileName":"b.jpg"})", 1714698930, "b.jpg"},
      {R"({"time":5,"fileName":"a.jpg"})", 0, "a.jpg"},
      {R"({"time":"yesterday"})", 0, ""},
      {R"({"fileName":3})", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(photo_sort_key(json::parse(c.photo)), std::make_pair(c.seconds, std::string(c.name))) << c.photo;
  }
  // Byte order of the names, unsigned: "é" sorts after "z", a prefix first.
  EXPECT_LT(photo_sort_key(json::parse(R"({"fileName":"z"})")), photo_sort_key(json::parse(R"({"fileName":"é"})")));
  // Neither has a time, so both have 0 seconds and the names decide; the missing name is empty and
  // comes first.
  EXPECT_LT(photo_sort_key(json::parse(R"({})")), photo_sort_key(json::parse(R"({"fileName":"a"})")));

  // This json type sorts its keys, so the altitude comes first here, unlike in the records written
  // with ordered_json. The rules for null and for a missing altitude are the same.
  EXPECT_EQ(track_point_json(GpsPoint{1, 2, "t", 3}).dump(), R"({"ele":3.0,"lat":1.0,"lon":2.0,"time":"t"})");
  EXPECT_EQ(track_point_json(GpsPoint{std::nan(""), 2, "", std::nullopt}).dump(), R"({"lat":null,"lon":2.0,"time":""})");
}

}  // namespace
}  // namespace lumora::test
