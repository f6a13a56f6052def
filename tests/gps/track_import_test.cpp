// Track import: GPX documents and location-history exports, from text and from files.
#include <chrono>

#include <gtest/gtest.h>

#include "gps/gps.hpp"
#include "library/library_fixtures.hpp"
#include "support/test_files.hpp"

namespace lumora::test {
namespace {

using nlohmann::json;

// Expected when a document parses but yields no usable point. The two cases that use it are a file
// holding just a waypoint and one whose single trkpt has no lat.
constexpr const char* no_points = "GPXに有効な位置ポイント（trkpt / rtept の緯度・経度）が見つかりません";

// Wraps the body in a gpx root whose default namespace is ns, so unprefixed elements in the body
// belong to that namespace. The body is pasted in unescaped, which lets a case put raw invalid
// bytes into the document.
std::string gpx(const std::string& body, const char* ns = "http://www.topografix.com/GPX/1/1") {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gpx version=\"1.1\" xmlns=\"") + ns + "\">" + body +
         "</gpx>";
}

/// The segments as point counts.
std::vector<std::size_t> sizes(const std::vector<GpsSegment>& segments) {
  std::vector<std::size_t> out;
  for (const auto& s : segments) out.push_back(s.points.size());
  return out;
}

// Each case gives the point count of each expected segment. Points lying directly in a trk form
// one segment, and so do the points of a rte. A rte is passed over once a trkseg has given points,
// hence {1} and not {1, 1}. A latitude with a leading blank drops its point but not its neighbour.
// Prefixed elements and attributes are found by their local names, even in the foreign namespace
// "x".
TEST(GpxImport, SegmentsAndFallbacks) {
  const std::string pt = R"(<trkpt lat="35.1" lon="139.2"><time>2024-05-03T01:00:00Z</time></trkpt>)";
  const std::string rte = R"(<rtept lat="1" lon="2"/>)";
  const struct {
    const char* name;
    std::string body;
    std::vector<std::size_t> want;
  } cases[] = {
      {"3 + 2 points", "<trk><trkseg>" + pt + pt + pt + "</trkseg><trkseg>" + pt + pt + "</trkseg></trk>", {3, 2}},
      {"trkpt in trk", "<trk>" + pt + pt + "</trk>", {2}},
      {"rtept only", "<rte>" + rte + rte + rte + "</rte>", {3}},
      {"trkseg before rte", "<trk><trkseg>" + pt + "</trkseg></trk><rte>" + rte + "</rte>", {1}},
      {"nested trkpt not a child of trkseg", "<trk><trkseg><x>" + pt + "</x></trkseg></trk>", {1}},
      {"blank lat", R"(<trk><trkseg><trkpt lat=" 35.1" lon="139"/><trkpt lat="35" lon="139"/></trkseg></trk>)", {1}},
      {"prefixed names", R"(<g:trk xmlns:g="x"><g:trkseg><g:trkpt g:lat="1" g:lon="2"/></g:trkseg></g:trk>)", {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto segments = parse_gpx_text(gpx(c.body));
    ASSERT_TRUE(segments) << segments.error();
    EXPECT_EQ(sizes(*segments), c.want);
  }
  // The GPX 1.0 namespace must give the same result as the default 1.1 one.
  auto v10 = parse_gpx_text(gpx("<trk><trkseg>" + pt + "</trkseg></trk>", "http://www.topografix.com/GPX/1/0"));
  ASSERT_TRUE(v10);
  EXPECT_EQ((*v10)[0].startTime, "2024-05-03T01:00:00Z");
}

// Five points go in and three come out: "nan" as a latitude and an empty longitude each drop their
// point. A sign or an exponent is accepted in a coordinate, so "1e1" reads as 10. Blanks and line
// breaks around the ele and time text are trimmed, and the ele of 99 inside extensions does not
// replace the point's own 12.5.
TEST(GpxImport, PointFields) {
  auto segments = parse_gpx_text(gpx(R"(<trk><trkseg>
      <trkpt lat="-33.5" lon="1e1"><ele> 12.5 </ele><time>
        2024-05-03T01:00:00Z </time><extensions><ele>99</ele></extensions></trkpt>
      <trkpt lat="+1" lon="2"><ele>high</ele><time>later</time></trkpt>
      <trkpt lat="3" lon="4"><time><b/>x</time></trkpt>
      <trkpt lat="nan" lon="4"/><trkpt lat="5" lon=""/></trkseg></trk>)"));
  ASSERT_TRUE(segments) << segments.error();
  ASSERT_EQ(sizes(*segments), (std::vector<std::size_t>{3}));
  const auto& p = (*segments)[0].points;
  EXPECT_EQ(p[0].lat, -33.5);
  EXPECT_EQ(p[0].lon, 10.0);
  EXPECT_EQ(p[0].ele, 12.5);
  EXPECT_EQ(p[0].time, "2024-05-03T01:00:00Z");
  EXPECT_FALSE(p[1].ele);  // a bad ele leaves the point without one
  // The time text is kept as it stands, even when it is no date.
  EXPECT_EQ(p[1].time, "later");
  EXPECT_EQ(p[2].time, "");  // the time element does not start with text
  EXPECT_EQ((*segments)[0].startTime, "2024-05-03T01:00:00Z");
  // The end time is that of the last point, even when it is empty. It does not fall back to
  // "later" from the point before.
  EXPECT_EQ((*segments)[0].endTime, "");
}

TEST(GpxImport, TracksWithoutTimesGetConsecutiveSeconds) {
  // The clock is read before parsing, so the first generated time cannot lie before this value.
  // The upper bound further down leaves five seconds for a slow run.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto segments = parse_gpx_text(gpx(R"(<trk><trkseg><trkpt lat="1" lon="2"/><trkpt lat="1" lon="3"/></trkseg></trk>)"));
  ASSERT_TRUE(segments);
  const auto& p = (*segments)[0].points;
  ASSERT_EQ(p.size(), 2u);
  // Generated times are written with a numeric offset, not with the Z seen in the track files
  // above.
  EXPECT_TRUE(p[0].time.ends_with("+00:00")) << p[0].time;
  const auto t0 = parse_time_epoch(p[0].time), t1 = parse_time_epoch(p[1].time);
  ASSERT_TRUE(t0 && t1);
  EXPECT_GE(*t0, before);
  EXPECT_LE(*t0, before + 5);
  EXPECT_EQ(*t1, *t0 + 1);
  EXPECT_EQ((*segments)[0].startTime, p[0].time);
  EXPECT_EQ((*segments)[0].endTime, p[1].time);
  // With the start second passed in, the result is exact and needs no clock: 1714698930 is 4530 s
  // after midnight UTC, which is 01:15:30.
  const auto made = make_gps_segment({GpsPoint{1, 2, "", {}}}, 1714698930);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->points[0].time, "2024-05-03T01:15:30+00:00");
  // An empty point list gives no segment at all, not an empty one.
  EXPECT_FALSE(make_gps_segment({}, 0));
}

// The message is compared by its start, as the parser's own text may follow. A document type is
// refused although the document has a readable point, and bytes that are not UTF-8 count as a
// reading error, not as a parse error.
TEST(GpxImport, Errors) {
  const struct {
    const char* name;
    std::string text;
    const char* prefix;
  } cases[] = {
      {"waypoints only", gpx(R"(<wpt lat="1" lon="2"/>)"), no_points},
      {"unreadable points only", gpx(R"(<trk><trkseg><trkpt lon="2"/></trkseg></trk>)"), no_points},
      {"document type", "<?xml version=\"1.0\"?><!DOCTYPE gpx [<!ENTITY x \"y\">]><gpx><trkpt lat=\"1\" lon=\"2\"/></gpx>",
       "GPXパースエラー: "},
      {"not XML", "<gpx><trk></gpx>", "GPXパースエラー: "},
      {"not UTF-8", gpx("<trk><name>\xff\xfe</name><trkpt lat=\"1\" lon=\"2\"/></trk>"), "読み込みエラー: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_gpx_text(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind(c.prefix, 0), 0u) << r.error();
  }
  TempDir dir;
  // File errors are compared in full, with the system's text and error number.
  EXPECT_EQ(load_gpx_file((dir / "missing.gpx").string()).error(), "読み込みエラー: No such file or directory (os error 2)");
  EXPECT_EQ(load_gpx_file(dir.path.string()).error(), "読み込みエラー: Is a directory (os error 21)");
  write_bytes(dir / "t.gpx", gpx(R"(<trk><trkseg><trkpt lat="1" lon="2"/></trkseg></trk>)"));
  EXPECT_EQ(sizes(*load_gpx_file((dir / "t.gpx").string())), (std::vector<std::size_t>{1}));
}

// The end time is the same for all entries, so the tests tell entries apart by start time and
// path.
json timeline_entry(const char* start, json path) {
  return {{"startTime", start}, {"endTime", "2024-05-03T12:00:00+09:00"}, {"timelinePath", std::move(path)}};
}

TEST(TimelineImport, PointFormsAndEntries) {
  const json doc = {{"semanticSegments",
                     {
                         timeline_entry("2024-05-03T09:00:00+09:00",
                                        {{{"point", "35.6812°, 139.7671°"}, {"time", "2024-05-03T09:10:00+09:00"}},
                                         {{"point", "35.6812,139.7671,10"}, {"time", "t"}},
                                         {{"point", "0°, 0°"}},
                                         {{"point", "abc, 139.7"}},
                                         {{"point", 35.1}},
                                         {{"point", " -1.5 ,2"}, {"time", 7}}}),
                         {{"startTime", "2024-05-03T10:00:00+09:00"}, {"visit", {}}},
                         timeline_entry("2024-05-04T09:00:00+09:00", {{{"point", "1°, 2°"}, {"time", " t "}}}),
                         timeline_entry("2024-05-05T09:00:00+09:00", {{{"point", "0, 0"}}}),
                         {{"timelinePath", {{{"point", "3, 4"}}}}},
                     }}};
  // An empty date list keeps every date. Of the five entries, the visit has no path and the "0, 0"
  // entry has no usable point, so three segments remain. In the first entry the three-part text,
  // the zero position, the non-numeric latitude and the bare number are dropped, leaving two of
  // six points.
  auto all = parse_timeline_text(doc.dump(), {});
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(sizes(*all), (std::vector<std::size_t>{2, 1, 1}));
  const auto& first = (*all)[0];
  EXPECT_EQ(first.startTime, "2024-05-03T09:00:00+09:00");
  EXPECT_EQ(first.endTime, "2024-05-03T12:00:00+09:00");
  EXPECT_EQ(first.points[0].lat, 35.6812);
  EXPECT_EQ(first.points[0].lon, 139.7671);
  EXPECT_EQ(first.points[0].time, "2024-05-03T09:10:00+09:00");
  EXPECT_EQ(first.points[1].lat, -1.5);
  EXPECT_EQ(first.points[1].time, "");  // a time that is not a string
  // Unlike a GPX time, this one keeps its blanks.
  EXPECT_EQ((*all)[1].points[0].time, " t ");
  // An entry without a start time is kept while no dates are given, but none of the filters below
  // selects it.
  EXPECT_EQ((*all)[2].startTime, "");

  // A date is compared with the first ten bytes of the entry's start time. Segments stay in
  // document order whatever the order of the dates, so naming the later day first still gives {2,
  // 1}.
  const struct {
    std::vector<std::string> dates;
    std::vector<std::size_t> want;
  } filters[] = {
      {{"2024-05-03"}, {2}},
      {{"2024-05-04", "2024-05-03"}, {2, 1}},
      {{"2024-05-3"}, {}},           // another length never matches
      {{"2024-05-03T09"}, {}},
  };
  for (const auto& f : filters) {
    auto kept = parse_timeline_text(doc.dump(), f.dates);
    ASSERT_TRUE(kept);
    EXPECT_EQ(sizes(*kept), f.want) << f.dates.front();
  }
  // The tenth byte must end a character.
  const json split = {{"semanticSegments", {timeline_entry("2024-05-0\xC3\xA9", {{{"point", "1, 2"}}})}}};
  // The start time has nine ASCII bytes and then a two-byte character, so a cut after ten bytes
  // would split it. The filter equals those ten bytes and still must not match.
  EXPECT_EQ(sizes(*parse_timeline_text(split.dump(), std::vector<std::string>{"2024-05-0\xC3"})), std::vector<std::size_t>{});
}

// A root that is an array, a value that is an object and a missing key share one message. Text
// after the closing brace is a parse error, while trailing blanks are accepted, as the check after
// the loop shows.
TEST(TimelineImport, Errors) {
  const struct {
    const char* text;
    const char* prefix;
  } cases[] = {
      {R"([{"semanticSegments":[]}])", "semanticSegments が見つかりません"},
      {R"({"semanticSegments":{}})", "semanticSegments が見つかりません"},
      {R"({"other":[]})", "semanticSegments が見つかりません"},
      {R"({"semanticSegments":[]} x)", "JSONパースエラー: "},
      {R"({"semanticSegments":[)", "JSONパースエラー: "},
      {"{\"semanticSegments\":[],\"x\":\"\xff\"}", "読み込みエラー: "},
  };
  for (const auto& c : cases) {
    auto r = parse_timeline_text(c.text, {});
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().rfind(c.prefix, 0), 0u) << r.error();
  }
  EXPECT_TRUE(parse_timeline_text(R"({"semanticSegments":[]}  )", {})->empty());
  TempDir dir;
  EXPECT_EQ(load_timeline_json((dir / "none.json").string(), {}).error(), "読み込みエラー: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace lumora::test
