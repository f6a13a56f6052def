// Trip statistics, the replay path and the highlights, and their JSON form in the map data document.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "gps/gps.hpp"

namespace lumora {
namespace {

using nlohmann::json;

constexpr double kMetre = 1 / 111194.92664455873;  // degrees of latitude per metre on the export's sphere

// All points lie on one meridian, so the distance between two of them is just the difference of
// their metres_north values. This lets the tables state their expectations in plain metres.
GpsPoint at(double metres_north, std::string time = {}, std::optional<double> ele = std::nullopt) {
  return GpsPoint{35.0 + metres_north * kMetre, 139.0, std::move(time), ele};
}
GpsSegment seg(std::vector<GpsPoint> points) { return GpsSegment{"", "", std::move(points)}; }
// Counts from 10:00:00 and is valid up to 3599 seconds; t(100) gives 10:01:40.
std::string t(int seconds) { return fmt::format("2024-05-03T10:{:02}:{:02}Z", seconds / 60, seconds % 60); }

TEST(TravelStats, DistancesClimbsAndDurations) {
  // Steps are the distance divided by 0.75 m and rounded: 11 m gives 14.67, so 15. A rise without
  // any distance adds no ascent, as the case with 100 and 150 m at one place shows. The average
  // grade is the net rise over the distance, so going down 2 and up 2 gives 0, while the steepest
  // climb is still 2 m on 20 m, or 10 %.
  const struct {
    const char* name;
    std::vector<GpsSegment> segments;
    double distance, ascent, descent, duration;
    std::optional<double> max_grade, avg_grade;
    std::optional<std::uint32_t> steps;
  } cases[] = {
      {"no segment", {}, 0, 0, 0, 0, {}, {}, {}},
      {"one point", {seg({at(0, t(0), 5)})}, 0, 0, 0, 0, {}, {}, {}},
      {"the same place twice adds nothing", {seg({at(0, t(0), 100), at(0, t(10), 150)})}, 0, 0, 0, 10, {}, {}, {}},
      {"9.99 m rising 1 m: ascent without grade", {seg({at(0, "", 0), at(9.99, "", 1)})}, 9.99, 1, 0, 0, {}, {}, 13},
      {"11 m rising 1.1 m: grade 10", {seg({at(0, "", 0), at(11, "", 1.1)})}, 11, 1.1, 0, 0, 10, 10, 15},
      {"down 2 then up 2 on 20 m steps", {seg({at(0, "", 10), at(20, "", 8), at(40, "", 10)})}, 40, 2, 2, 0, 10, 0, 53},
      {"the gap between segments is walked", {seg({at(0, t(0), 0)}), seg({at(5000, t(600), 50)})}, 5000, 50, 0, 600,
       1, 1, 6667},
      {"a last time before the first gives no duration", {seg({at(0, t(100)), at(1000, t(0))})}, 1000, 0, 0, 0, {}, {}, 1333},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [route, stats] = compute_travel_stats(c.segments, 7);
    EXPECT_NEAR(stats.totalDistanceM, c.distance, 1e-6);
    EXPECT_NEAR(stats.ascentM, c.ascent, 1e-9);
    EXPECT_NEAR(stats.descentM, c.descent, 1e-9);
    EXPECT_EQ(stats.durationSec, c.duration);
    EXPECT_EQ(stats.photoCount, 7u);
    // Presence is compared before the value, so a missing grade cannot pass for a grade of 0.
    EXPECT_EQ(stats.maxGradePct.has_value(), c.max_grade.has_value());
    if (c.max_grade) {
      EXPECT_NEAR(*stats.maxGradePct, *c.max_grade, 1e-6);
    }
    if (c.avg_grade) {
      EXPECT_NEAR(*stats.avgGradePct, *c.avg_grade, 1e-6);
    }
    EXPECT_EQ(stats.estimatedSteps, c.steps);
    // The expected speed is derived from the table: 5000 m in 600 s is 30 km/h. Without a duration
    // it is 0, which also avoids dividing by zero.
    const double speed = stats.durationSec > 0 ? c.distance / 1000 / (c.duration / 3600) : 0;
    EXPECT_NEAR(stats.avgSpeedKmh, speed, 1e-9);
    std::size_t points = 0;
    for (const auto& s : c.segments) points += s.points.size();
    // The route holds every input point across all segments, with a running distance that never
    // falls and ends at the total.
    ASSERT_EQ(route.size(), points);
    for (std::size_t i = 1; i < route.size(); ++i) EXPECT_GE(route[i].distM, route[i - 1].distM);
    if (!route.empty()) {
      EXPECT_NEAR(route.back().distM, c.distance, 1e-6);
    }
  }
}

TEST(TravelStats, StepsAreCappedAtTheLargestCount) {
  std::vector<GpsPoint> zigzag;
  // Each leg runs 178 degrees along the meridian, about 19.8 million metres, and there are 299 of
  // them.
  for (int i = 0; i < 300; ++i) zigzag.push_back(GpsPoint{i % 2 ? 89.0 : -89.0, 0, "", {}});
  const auto huge = compute_travel_stats({seg(zigzag)}, 0).second;  // about 5.9 billion metres
  // This is 4294967295 steps of 0.75 m. Beyond this distance the count no longer fits 32 bits, so
  // the test first proves that the track is long enough to reach the cap.
  ASSERT_GT(huge.totalDistanceM, 3221225471.25);
  EXPECT_EQ(huge.estimatedSteps, 4294967295u);
}

TEST(TravelStats, RouteHighlights) {
  // The highlights need both the route and the statistics, so each check runs the two calculations
  // in this order on a single segment.
  const auto highlights = [](std::vector<GpsPoint> points, std::vector<json> photos = {}) {
    const auto [route, stats] = compute_travel_stats({seg(std::move(points))}, 0);
    return compute_route_highlights(route, stats, photos);
  };
  // Equal highest elevations: the later point.
  const auto high = highlights({at(0, "", 10), at(100, "", 30), at(200, "", 30)});
  ASSERT_TRUE(high.highestPoint);
  EXPECT_NEAR(high.highestPoint->lat, at(200).lat, 1e-12);
  EXPECT_EQ(high.highestPoint->value, 30);
  // A 2.9 % climb is no steepest climb, 3 % is.
  EXPECT_FALSE(highlights({at(0, "", 0), at(100, "", 2.9)}).steepestClimb);
  // The first leg rises 3.5 m on 100 m, the second falls. The reported position is the middle of
  // the climbing leg, not one of its ends, hence at(50).
  const auto climb = highlights({at(0, "", 0), at(100, "", 3.5), at(200, "", 2)});
  ASSERT_TRUE(climb.steepestClimb);
  EXPECT_NEAR(climb.steepestClimb->value, 3.5, 1e-6);
  EXPECT_NEAR(climb.steepestClimb->lat, at(50).lat, 1e-12);
  // Within 20 m for 59 s, then away: no stop; for 60 s: a stop at the run's middle point.
  EXPECT_FALSE(highlights({at(0, t(0)), at(10, t(30)), at(20, t(59)), at(60, t(90))}).longestStop);
  // The point exactly 20 m from the first still belongs to the run. The stop lasts from t(0) to
  // t(60); the time until the track is next seen elsewhere, at t(90), does not count.
  const auto stop = highlights({at(0, t(0)), at(10, t(30)), at(20, t(60)), at(60, t(90))});
  ASSERT_TRUE(stop.longestStop);
  EXPECT_EQ(stop.longestStop->value, 60);
  EXPECT_NEAR(stop.longestStop->lat, at(10).lat, 1e-12);
  // A stop lasting to the last point is found by the final check; an unreadable anchor time is skipped.
  EXPECT_EQ(highlights({at(0, t(0)), at(100, t(10)), at(105, t(100))}).longestStop->value, 90);
  EXPECT_FALSE(highlights({at(0, "?"), at(5, t(100)), at(100, t(110))}).longestStop);
  EXPECT_EQ(highlights({at(0, t(0)), at(1000, t(10))}).totalSteps, 1333u);
}

TEST(TravelStats, MostPhotographedSpot) {
  // A null lat means that the latitude is worked out from the metres. Passing a value instead lets
  // a case supply one of the wrong type.
  const auto photo = [](double metres, json lat = nullptr) {
    return json{{"lat", lat.is_null() ? json(at(metres).lat) : lat}, {"lon", 139.0}};
  };
  // The count includes the photo itself, and a count of one is no spot. In the last case the photo
  // at 500 m reaches 1, the one at 0 m reaches 2, and the one at 30 m reaches 3, because 0 and 60
  // m are both within range of it.
  const struct {
    const char* name;
    std::vector<json> photos;
    std::optional<std::uint32_t> count;
    double at_metres;
  } cases[] = {
      {"49 m apart", {photo(0), photo(49)}, 2, 0},
      {"50.5 m apart", {photo(0), photo(50.5)}, std::nullopt, 0},
      {"one photo", {photo(0)}, std::nullopt, 0},
      {"a string latitude is not counted", {photo(0), photo(10, "35.0")}, std::nullopt, 0},
      {"the first position reaching the most", {photo(500), photo(0), photo(30), photo(60)}, 3, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto spot = find_most_photographed_spot(c.photos);
    // Both sides must agree on presence here, so the cases that expect no spot can leave the loop
    // early below.
    ASSERT_EQ(spot.has_value(), c.count.has_value());
    if (!spot) continue;
    EXPECT_EQ(spot->value, *c.count);
    EXPECT_NEAR(spot->lat, at(c.at_metres).lat, 1e-12);
  }
}

TEST(TravelStats, PhotoHighlights) {
  const auto record = [](double metres, std::string time, std::optional<double> ele = std::nullopt) {
    return PhotoGpsResult{"/p.jpg", at(metres).lat, 139.0, std::move(time), true, false, ele};
  };
  // The gaps are 30 s and 270 s. The longer one is placed at the photo that ends it, at 200 m.
  const auto gap = compute_photo_highlights({record(0, t(0), 120), record(100, t(30), 150), record(200, t(300), 150)}, {});
  ASSERT_TRUE(gap.longestPhotoGap);
  EXPECT_EQ(gap.longestPhotoGap->value, 270);
  EXPECT_NEAR(gap.longestPhotoGap->lat, at(200).lat, 1e-12);
  ASSERT_TRUE(gap.highestPhotoSpot);
  EXPECT_NEAR(gap.highestPhotoSpot->lat, at(200).lat, 1e-12);  // the later of equal altitudes
  EXPECT_EQ(gap.firstPhoto->time, t(0));
  EXPECT_EQ(gap.lastPhoto->time, t(300));
  // Two gaps of 30 s are too short to be reported, and without altitudes there is no highest spot.
  const auto short_gaps = compute_photo_highlights({record(0, t(0)), record(100, t(30)), record(200, t(60))}, {});
  EXPECT_FALSE(short_gaps.longestPhotoGap);
  EXPECT_FALSE(short_gaps.highestPhotoSpot);
  // A single photo is both the first and the last, and has no gap.
  const auto single = compute_photo_highlights({record(0, t(0))}, {});
  EXPECT_EQ(single.firstPhoto->lat, single.lastPhoto->lat);
  EXPECT_FALSE(single.longestPhotoGap);
}

// The texts are compared exactly. Keys come out in alphabetical order, and a whole number held as
// a double keeps its ".0", so 6.0 and 2 tell a double from an integer.
TEST(TravelStats, DocumentFormOfTheRecords) {
  TravelStats stats;
  stats.totalDistanceM = 100, stats.durationSec = 60, stats.avgSpeedKmh = 6, stats.ascentM = 0.5;
  stats.maxElevationM = 12.5, stats.minElevationM = 12, stats.photoCount = 2, stats.estimatedSteps = 133;
  stats.maxGradePct = 0.5, stats.avgGradePct = 1e-7;
  EXPECT_EQ(travel_stats_json(stats).dump(),
            R"({"ascentM":0.5,"avgGradePct":1e-07,"avgSpeedKmh":6.0,"descentM":0.0,"durationSec":60.0,)"
            R"("estimatedSteps":133,"maxElevationM":12.5,"maxGradePct":0.5,"minElevationM":12.0,"photoCount":2,)"
            R"("totalDistanceM":100.0})");
  stats.photosScanned = 5, stats.gpsPhotoCount = 2, stats.distanceKind = "estimated", stats.estimatedSteps.reset();
  // The first 94 characters end right after the distanceKind value, so the comparison covers the
  // new key and its place but nothing behind it.
  EXPECT_EQ(travel_stats_json(stats).dump().substr(0, 94),
            R"({"ascentM":0.5,"avgGradePct":1e-07,"avgSpeedKmh":6.0,"descentM":0.0,"distanceKind":"estimated")");
  // A missing elevation leaves its key out, while an empty time is still written as an empty
  // string.
  EXPECT_EQ(replay_path_json({ReplayPoint{35, 139.5, "t", 12.5, 100}, ReplayPoint{35, 139, "", {}, 0}}).dump(),
            R"([{"distM":100.0,"ele":12.5,"lat":35.0,"lon":139.5,"time":"t"},{"distM":0.0,"lat":35.0,"lon":139.0,"time":""}])");
  EXPECT_EQ(route_highlights_json({}).dump(), "{}");
  RouteHighlights h;
  // The value of a spot is written under a key that depends on the highlight: 90 becomes
  // durationSec here, and 2 becomes the integer photoCount below. Highlights that are not set are
  // left out.
  h.longestStop = SpotValue{1, 2, 90, {}};
  h.mostPhotographed = SpotValue{3, 4, 2, {}};
  EXPECT_EQ(route_highlights_json(h).dump(),
            R"({"longestStop":{"durationSec":90.0,"lat":1.0,"lon":2.0},"mostPhotographed":{"lat":3.0,"lon":4.0,"photoCount":2}})");
  PhotoHighlights p;
  // For a photo the time is written and the value of 0 is not.
  p.firstPhoto = SpotValue{1, 2, 0, "x"};
  EXPECT_EQ(photo_highlights_json(p).dump(), R"({"firstPhoto":{"lat":1.0,"lon":2.0,"time":"x"}})");
}

}  // namespace
}  // namespace lumora
