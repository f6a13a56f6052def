// GPS matching and geotagging: match_photos_to_gps over 10,000 photos against 1,000,000 track
// points, then load + match + write against `exiftool -geotag` on the same GPX and photos.
//
//   build/bench/gps_bench [--quick]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <exiv2/exiv2.hpp>
#include <fmt/format.h>
#include <vips/vips8>

#include "gps/gps.hpp"
#include "imaging/imaging.hpp"
#include "support/test_files.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

/// A small JPEG with Make and DateTimeOriginal, encoded once; the time is patched per copy.
std::string photo_template() {
  // libvips has to be running before the first image operation below.
  lumora::ensure_vips_started();
  void* buf = nullptr;
  std::size_t len = 0;
  // With strip the encoder writes no metadata of its own, so the segment added below is the only
  // EXIF in the file.
  vips::VImage::black(64, 48, vips::VImage::option()->set("bands", 3)).write_to_buffer(".jpg[strip]", &buf, &len);
  std::string jpeg(static_cast<const char*>(buf), len);
  g_free(buf);
  Exiv2::ExifData exif;
  exif["Exif.Image.Make"] = "Canon";
  exif["Exif.Photo.DateTimeOriginal"] = "2024:05:03 10:00:00";
  Exiv2::Blob blob;
  Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, exif);
  // The length 6 is given because a string built from the bare literal would end at its first zero
  // byte and lose both.
  const std::string payload = std::string("Exif\0\0", 6) + std::string(blob.begin(), blob.end());
  // A JPEG segment's length counts its own two bytes but not the marker, and is stored high byte
  // first. A payload of 300 bytes gives 302, written as 01 2E.
  const std::size_t length = payload.size() + 2;
  const std::string app1 = std::string{'\xFF', '\xE1', char(length >> 8), char(length & 0xFF)} + payload;
  // The segment goes right after the two-byte start-of-image marker.
  return jpeg.substr(0, 2) + app1 + jpeg.substr(2);
}

/// Writes `count` photos taken every `step` seconds from 2024-05-03 10:00:00 (local time).
std::vector<std::string> write_photos(const fs::path& dir, int count, int step) {
  fs::create_directories(dir);
  const std::string base = photo_template();
  // Found once and used for every copy, which works because each one starts from the same bytes.
  const std::size_t at = base.find("2024:05:03 10:00:00");
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) {
    std::string bytes = base;
    // Seconds since midnight on 3 May. With a step of 90, photo 560 gives 36000 + 50400 = 86400,
    // which becomes 2024:05:04 00:00:00. Only the day carries over, so the series has to end
    // within May.
    const int s = 10 * 3600 + i * step;
    const std::string dto = fmt::format("2024:05:{:02} {:02}:{:02}:{:02}", 3 + s / 86400, s / 3600 % 24, s / 60 % 60, s % 60);
    // The new text has the same 19 characters as the old, so the offsets and lengths inside the
    // EXIF block stay right.
    bytes.replace(at, dto.size(), dto);
    const fs::path p = dir / fmt::format("p{:05}.jpg", i);
    lumora::test::write_bytes(p, bytes);
    paths.push_back(p.string());
  }
  return paths;
}

/// Points one second apart from 2024-05-03T01:00:00Z (10:00 in Tokyo).
std::vector<lumora::GpsSegment> track(int points) {
  lumora::GpsSegment s;
  s.points.reserve(static_cast<std::size_t>(points));
  const std::int64_t start = 1714698000;
  for (int i = 0; i < points; ++i) {
    // 1714694400 is midnight UTC on 3 May, so the day number grows with each full day after it:
    // point 82800 falls on 2024-05-04T00:00:00Z. As with the photos, the month is fixed.
    const std::int64_t t = start + i;
    s.points.push_back({35.0 + i * 1e-6, 139.0 + i * 1e-6,
                        fmt::format("2024-05-{:02}T{:02}:{:02}:{:02}Z", 3 + (t - 1714694400) / 86400, t / 3600 % 24, t / 60 % 60, t % 60),
                        std::nullopt});
  }
  // Needs at least one point, as front and back of an empty vector are undefined.
  s.startTime = s.points.front().time;
  s.endTime = s.points.back().time;
  return {s};
}

// Neighbouring points differ by 0.000001 degrees, so seven decimals are needed to keep them apart
// in the file.
std::string gpx_of(const lumora::GpsSegment& s) {
  std::string out = "<?xml version=\"1.0\"?>\n<gpx version=\"1.1\" creator=\"bench\" xmlns=\"http://www.topografix.com/GPX/1/1\"><trk><trkseg>\n";
  for (const auto& p : s.points) out += fmt::format("<trkpt lat=\"{:.7f}\" lon=\"{:.7f}\"><time>{}</time></trkpt>\n", p.lat, p.lon, p.time);
  return out + "</trkseg></trk></gpx>\n";
}

}  // namespace

// The time zone is set to Tokyo before any matching, which makes the photos' local 10:00:00 the
// same moment as the track's first point at 01:00:00Z.
int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  ::setenv("TZ", "Asia/Tokyo", 1);
  ::tzset();
  // The process id in the name keeps two runs at the same time out of each other's files.
  const fs::path root = fs::temp_directory_path() / fmt::format("lumora-gps-bench-{}", ::getpid());
  fs::create_directories(root);

  // 1. Matching alone: 10,000 photos every 90 s against 1,000,000 points.
  const int photos = quick ? 1000 : 10000, points = quick ? 100000 : 1000000;
  // Photos and track are made before the clock starts. In the full run the last photo is 899,910 s
  // after the first, inside the 1,000,000 s track.
  const auto paths = write_photos(root / "match", photos, 90);
  const auto segments = track(points);
  auto t = Clock::now();
  const auto results = lumora::match_photos_to_gps(paths, segments, 0, 30);
  const double match_s = seconds_since(t);
  std::size_t matched = 0;
  for (const auto& r : results) matched += r.matched ? 1 : 0;
  std::printf("match_photos_to_gps: %d photos x %d points: %.3f s (%zu matched)\n", photos, points, match_s, matched);

  // 2. Load + match + write against exiftool -geotag on the same GPX and photos.
  const int tag_photos = quick ? 100 : 500, tag_points = quick ? 5000 : 50000;
  const auto tag_track = track(tag_points);
  const fs::path gpx = root / "track.gpx";
  lumora::test::write_bytes(gpx, gpx_of(tag_track[0]));
  // Both sides write into the photos they tag, so each gets its own set with the same contents.
  const auto ours = write_photos(root / "ours", tag_photos, 60);
  write_photos(root / "peer", tag_photos, 60);
  t = Clock::now();
  const auto loaded = lumora::load_gpx_file(gpx.string());
  const auto placed = lumora::match_photos_to_gps(ours, *loaded, 0, 30);
  const auto written = lumora::write_gps_to_exif(placed);
  // Covers reading the GPX, matching and writing, the same three jobs exiftool does in its single
  // call below.
  const double ours_s = seconds_since(t);
  t = Clock::now();
  const auto [status, out] = lumora::test::run_capture(
      {"exiftool", "-q", "-q", "-overwrite_original", "-geotag", gpx.string(), (root / "peer").string()});
  const double peer_s = seconds_since(t);
  // The last figure is exiftool's time over lumora's, so 4.0x means lumora took a quarter of the
  // time.
  std::printf("geotag %d photos with %d points: lumora %.3f s (%zu written), exiftool -geotag %.3f s (exit %d): %.1fx\n",
              tag_photos, tag_points, ours_s, written.size(), peer_s, status, peer_s / ours_s);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
