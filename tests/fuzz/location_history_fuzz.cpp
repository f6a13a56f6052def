// The location-history reader, with and without photo days: segments or an error text; every
// segment has points, none of them at 0, 0, and a day filter keeps only its days.
#include <array>
#include <string>

#include "fuzz/fuzz.hpp"
#include "gps/gps.hpp"

// The first two literals join into one seed, which pairs a readable point with one whose latitude
// is "abc".
LUMORA_FUZZ_SEEDS(
    R"({"semanticSegments":[{"startTime":"2024-05-01T09:00:00.000+09:00","endTime":"2024-05-01T10:00:00.000+09:00",)"
    R"("timelinePath":[{"point":"35.6812°, 139.7671°","time":"2024-05-01T09:10:00.000+09:00"},{"point":"abc, 139.7"}]}]})",
    R"({"semanticSegments":[{"startTime":"2024-05-02","timelinePath":[{"point":"0°, 0°"},{"point":"1,2,3"}]}]})",
    R"({"semanticSegments":[{"startTime":"2024-05-01\u00e9x","timelinePath":[{"point":" 1 , 2 "}]}]})",
    R"([{"semanticSegments":[]}])", R"({"semanticSegments":{}})", R"({"semanticSegments":[]} trailing)", "\xc3", "")

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::array<std::string, 2> days = {"2024-05-01", "2024-05-02"};
  const auto text = lumora::fuzz::text(data, size);
  // The same text is read twice, first with an empty day list and then with both days, so each
  // input exercises both paths.
  for (const bool filtered : {false, true}) {
    auto segments = filtered ? lumora::parse_timeline_text(text, days) : lumora::parse_timeline_text(text, {});
    if (!segments) {
      lumora::fuzz::check(!segments.error().empty(), "a refused location history names no reason");
      // Goes on to the other reading instead of returning, so a refusal without the filter does
      // not skip the filtered one.
      continue;
    }
    for (const auto& segment : *segments) {
      lumora::fuzz::check(!segment.points.empty(), "a location-history segment without points");
      // Only both coordinates being zero fails: 0, 139.7 on the equator is a valid point, while
      // the seed "0°, 0°" must not come through.
      for (const auto& point : segment.points)
        lumora::fuzz::check(point.lat != 0 || point.lon != 0, "a location-history point at 0, 0");
      // The day is compared as the leading text of startTime, with no time zone conversion:
      // "2024-05-01T09:00:00.000+09:00" counts as 2024-05-01 by its first ten characters.
      if (filtered)
        lumora::fuzz::check(segment.startTime.starts_with(days[0]) || segment.startTime.starts_with(days[1]),
                            "a segment of another day passed the day filter");
    }
  }
  return 0;
}
