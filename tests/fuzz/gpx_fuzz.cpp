// The GPX reader: any bytes give segments or an error text, and every segment it gives has points.
#include "fuzz/fuzz.hpp"
#include "gps/gps.hpp"

// The first four literals have no commas between them, so they join into one seed: a whole
// document with two timed points, only one of which has an elevation.
LUMORA_FUZZ_SEEDS(
    R"(<?xml version="1.0"?><gpx version="1.1" xmlns="http://www.topografix.com/GPX/1/1"><trk><trkseg>)"
    R"(<trkpt lat="35.68" lon="139.76"><ele>40.5</ele><time>2024-05-01T10:00:00Z</time></trkpt>)"
    R"(<trkpt lat="35.69" lon="139.77"><time>2024-05-01T10:01:00+09:00</time></trkpt></trkseg></trk></gpx>)",
    R"(<gpx><trk><trkpt lat="1" lon="2"/></trk><rte><rtept lat="3" lon="4"/></rte></gpx>)",
    R"(<gpx:gpx xmlns:gpx="x"><gpx:wpt lat="1" lon="2"/></gpx:gpx>)",
    R"(<!DOCTYPE gpx [<!ENTITY a "b">]><gpx/>)", R"(<gpx><trk><trkseg><trkpt lat="" lon="x"><ele>e</ele></trkpt></trkseg></trk></gpx>)",
    "\xff\xfe<gpx/>", "", "<gpx")

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto segments = lumora::parse_gpx_text(lumora::fuzz::text(data, size));
  // Refusal is an accepted outcome, but the error text must not be empty.
  if (!segments) {
    lumora::fuzz::check(!segments.error().empty(), "a refused GPX text names no reason");
    return 0;
  }
  // An empty list passes, since the loop then has nothing to check; what may not appear is a
  // segment that holds no points.
  for (const auto& segment : *segments) lumora::fuzz::check(!segment.points.empty(), "a GPX segment without points");
  return 0;
}
