// Track preparation for export: thinning, privacy trimming (a segment trimmed below two points
// exports nothing), the photos' time span and the segments it selects.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "gps/gps.hpp"
#include "support/scoped_env.hpp"

namespace lumora {
namespace {

/// n points along a meridian, `spacing_m` apart, timed a minute apart from 10:00Z.
std::vector<GpsPoint> line(std::size_t n, double spacing_m = 100, double lat0 = 35.0) {
  std::vector<GpsPoint> out;
  const double step = spacing_m / 111194.92664455873;  // degrees of latitude per metre on this sphere
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(GpsPoint{lat0 + step * static_cast<double>(i), 139.0,
                           fmt::format("2024-05-03T{:02}:{:02}:00Z", 10 + i / 60 % 14, i % 60), std::nullopt});
  return out;
}

GpsSegment segment_of(std::vector<GpsPoint> points, std::string start = "2024-05-03T10:00:00Z",
                      std::string end = "2024-05-03T11:00:00Z") {
  return GpsSegment{std::move(start), std::move(end), std::move(points)};
}

TEST(ExportTrack, HaversineOfKnownDistances) {
  EXPECT_DOUBLE_EQ(haversine_m(35, 139, 35, 139), 0.0);
  // One degree of latitude on a sphere of radius 6,371,000 m.
  EXPECT_NEAR(haversine_m(0, 0, 1, 0), 111194.92664455873, 1e-6);
  EXPECT_NEAR(haversine_m(35.6762, 139.6503, 34.6937, 135.5023), 392400, 1000);  // Tokyo to Osaka
}

TEST(ExportTrack, ThinningKeepsEveryStepAndTheLastPoint) {
  const struct {
    std::size_t n;
    std::uint32_t max;
    std::size_t kept;
    std::size_t second_index;  // index of the second kept point in the input
  } cases[] = {
      {1999, 1000, 1999, 1},  // step 1
      {2000, 1000, 1001, 2},  // 0, 2, ..., 1998 and the last
      {2500, 1000, 1251, 2},
      {7, 3, 4, 2},       // 0, 2, 4, 6: the last is kept already
      {10, 0, 10, 1},     // no thinning
      {10, 10, 10, 1},    // n <= maxPoints
      {10, 50, 10, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} points, maxPoints {}", c.n, c.max));
    const auto points = line(c.n);
    const auto thinned = thin_points(points, c.max);
    ASSERT_EQ(thinned.size(), c.kept);
    EXPECT_EQ(thinned[1].time, points[c.second_index].time);
    EXPECT_EQ(thinned.back().time, points.back().time);
  }
}

TEST(ExportTrack, ThinningComparesTheLastPointWithoutItsElevation) {
  auto points = line(7);
  points[6].ele = 5;
  auto same = points;
  same.push_back(points[6]);
  same.back().ele = 9;  // index 7 equals index 6 but for its elevation; 8 points, step 2: 0,2,4,6
  EXPECT_EQ(thin_points(same, 4).size(), 4u);
}

TEST(ExportTrack, TrimmingAroundTheSegmentEnds) {
  // Points 100 m apart: 0 m, 100 m, ..., 900 m from the start.
  const auto ten = line(10);
  auto round_trip = line(6);
  for (int i = 4; i >= 0; --i) round_trip.push_back(round_trip[static_cast<std::size_t>(i)]);  // back to the start
  const struct {
    const char* name;
    std::vector<GpsPoint> points;
    std::uint32_t start, end, max;
    std::size_t kept;
  } cases[] = {
      {"no radii remove nothing", ten, 0, 0, 0, 10},
      {"radius 1 removes the first point itself", ten, 1, 0, 0, 9},
      {"both ends", ten, 150, 250, 0, 5},
      {"a trip ending at its start loses the arrival as well", round_trip, 150, 0, 0, 7},
      {"thinning never moves the trimmed area", line(20), 350, 0, 5, 5},
      {"all within 200 m of the start, radius 300: nothing at all", line(10, 20), 300, 0, 0, 0},
      {"one point left of two or more: nothing", line(3), 150, 0, 0, 0},
      {"a one-point segment with a radius: nothing", line(1), 100, 0, 0, 0},
      {"a one-point segment without radii: its point", line(1), 0, 0, 0, 1},
      {"an empty segment", {}, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto segment = segment_of(c.points);
    const auto kept = segment_points_for_export(segment, c.start, c.end, c.max);
    EXPECT_EQ(kept.size(), c.kept);
    const auto exported = export_segment(segment, c.start, c.end, c.max);
    EXPECT_EQ(exported.has_value(), c.kept > 0);
    if (exported) {
      EXPECT_EQ(exported->startTime, segment.startTime);
      EXPECT_EQ(exported->endTime, segment.endTime);
    }
    EXPECT_EQ(trimmed_away(segment, c.start, c.end, c.max), c.points.size() >= 2 && c.kept == 0);
  }
}

TEST(ExportTrack, PrivacyRadiusAroundUntrimmedEnds) {
  const std::vector<GpsSegment> segments = {segment_of(line(10))};  // from 35.0 north, 100 m apart
  const double metre = 1 / 111194.92664455873;
  const struct {
    const char* name;
    std::uint32_t start, end;
    double lat;
    bool inside;
  } cases[] = {
      {"at the start, radius 0", 0, 0, 35.0, false},
      {"50 m from the start, radius 100", 100, 0, 35.0 - 50 * metre, true},
      {"150 m from the start, radius 100", 100, 0, 35.0 - 150 * metre, false},
      {"near the end with only a start radius", 100, 0, 35.0 + 900 * metre, false},
      {"near the end with an end radius", 0, 100, 35.0 + 950 * metre, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(within_privacy_radius(segments, c.start, c.end, c.lat, 139.0), c.inside);
  }
}

TEST(ExportTrack, PhotoSpanTimesInBerlinAcrossDaylightSaving) {
  ScopedEnv tz("TZ", "Europe/Berlin");
  const auto photo = [](std::string time) { return PhotoGpsResult{"/nowhere/p.jpg", 0, 0, std::move(time), true, false, {}}; };
  const struct {
    const char* time;
    std::optional<std::int64_t> ms;
  } cases[] = {
      {"2024-05-03T10:15:30+09:00", 1714698930000},
      {" 2024-05-03T10:15:30.7509Z ", 1714731330750},
      {"2024:05:03 10:15:30", 1714724130000},  // CEST, UTC+2
      {"2024-01-10 12:00:00", 1704884400000},  // CET, UTC+1
      {"2024-03-31 02:30:00", std::nullopt},   // clocks turned forward: no such time
      {"2024-10-27 02:30:00", std::nullopt},   // clocks turned back: twice
      {"2024-10-27 03:30:00", 1729996200000},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    EXPECT_EQ(photo_span_time_ms(photo(c.time)), c.ms);
  }
}

TEST(ExportTrack, SegmentsChosenByThePhotosTimeSpan) {
  const auto seg = [](const char* start, const char* end) { return segment_of(line(2), start, end); };
  const std::vector<GpsSegment> segments = {
      seg("2024-05-03T09:00:00Z", "2024-05-03T10:00:00Z"),  // ends at the span's start
      seg("2024-05-03T10:00:01Z", "2024-05-03T11:00:00Z"),
      seg("", "2024-05-03T10:00:00Z"),
      seg("2024-05-03 09:00:00", "2024-05-03T10:00:00Z"),  // no zone
  };
  const PhotoGpsResult at_ten{"/x/a.jpg", 0, 0, "2024-05-03T10:00:00Z", true, false, {}};
  const PhotoGpsResult untimed{"/x/b.jpg", 0, 0, "", true, false, {}};
  const auto one = select_segments_for_photos(segments, {at_ten, untimed});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].startTime, "2024-05-03T09:00:00Z");
  EXPECT_EQ(select_segments_for_photos(segments, {untimed}).size(), 4u);
  EXPECT_EQ(select_segments_for_photos(segments, {}).size(), 4u);
  EXPECT_TRUE(segment_overlaps_span(segments[0], 1714730400000, 1714730400000));
  EXPECT_FALSE(segment_overlaps_span(segments[1], 1714730400000, 1714730400000));
}

}  // namespace
}  // namespace lumora
