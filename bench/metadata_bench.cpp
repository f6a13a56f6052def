// EXIF reading and image detail over 12-megapixel camera JPEGs, against exiv2 and vipsheader run
// on the same files in the same run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <exiv2/exiv2.hpp>
#include <vips/vips8>

#include "imaging/imaging.hpp"
#include "metadata/metadata.hpp"
#include "support/test_files.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Each timed pass goes through this many files, so the figures come from 60 reads per round and
// not from one short call.
constexpr int file_count = 60;

/// A 4000 x 3000 camera-like JPEG: grain at quality 90 and an EXIF block with the usual camera
/// tags, a maker note and a GPS position.
std::string camera_jpeg() {
  // libvips has to be initialised before the first VImage operation below.
  lumora::ensure_vips_started();
  const vips::VImage grain =
      vips::VImage::gaussnoise(4000, 3000, vips::VImage::option()->set("mean", 128)->set("sigma", 20)).cast(VIPS_FORMAT_UCHAR);
  // One band of noise becomes three: itself, a copy turned by 180 degrees and a mirrored copy. The
  // channels differ without generating noise three times.
  const vips::VImage image =
      grain.bandjoin({grain.rot180(), grain.fliphor()}).copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  void* buf = nullptr;
  std::size_t len = 0;
  // With strip set, the encoder writes no metadata of its own, so the EXIF block spliced in below
  // is the only one.
  image.write_to_buffer(".jpg", &buf, &len, vips::VImage::option()->set("Q", 90)->set("strip", true));
  std::string jpeg(static_cast<const char*>(buf), len);
  // The buffer belongs to the caller and comes from GLib's allocator; the string above already
  // holds a copy.
  g_free(buf);

  Exiv2::ExifData exif;
  exif["Exif.Image.Make"] = "Canon";
  exif["Exif.Image.Model"] = "Canon EOS R6";
  // The cast selects the overload that stores an unsigned short; a plain int would be stored as a
  // signed long.
  exif["Exif.Image.Orientation"] = uint16_t(6);
  exif["Exif.Image.XResolution"] = Exiv2::URational(72, 1);
  exif["Exif.Image.YResolution"] = Exiv2::URational(72, 1);
  exif["Exif.Image.ResolutionUnit"] = uint16_t(2);
  exif["Exif.Image.DateTime"] = "2024:01:15 12:30:00";
  exif["Exif.Image.Artist"] = "Ann Lee";
  exif["Exif.Image.Copyright"] = "(c) 2024 Ann Lee";
  exif["Exif.Photo.ExposureTime"] = Exiv2::URational(1, 250);
  exif["Exif.Photo.FNumber"] = Exiv2::URational(28, 10);
  exif["Exif.Photo.ISOSpeedRatings"] = uint16_t(200);
  exif["Exif.Photo.DateTimeOriginal"] = "2024:01:15 12:30:00";
  exif["Exif.Photo.DateTimeDigitized"] = "2024:01:15 12:30:00";
  exif["Exif.Photo.FocalLength"] = Exiv2::URational(50, 1);
  exif["Exif.Photo.Flash"] = uint16_t(16);
  exif["Exif.Photo.WhiteBalance"] = uint16_t(0);
  Exiv2::DataValue note(Exiv2::undefined);
  // These 20,000 bytes give the EXIF block its bulk, yet the whole segment must stay below 65,536
  // bytes, because its length field has two bytes.
  const std::string note_bytes(20000, 'n');
  note.read(reinterpret_cast<const Exiv2::byte*>(note_bytes.data()), static_cast<long>(note_bytes.size()));
  exif.add(Exiv2::ExifKey("Exif.Photo.UserComment"), &note);
  exif["Exif.GPSInfo.GPSLatitudeRef"] = "N";
  Exiv2::URationalValue lat;
  // Degrees, minutes and seconds as rationals: 35 + 39/60 + 31.68/3600 is about 35.6588 degrees.
  lat.read("35/1 39/1 3168/100");
  exif.add(Exiv2::ExifKey("Exif.GPSInfo.GPSLatitude"), &lat);
  exif["Exif.GPSInfo.GPSLongitudeRef"] = "E";
  exif.add(Exiv2::ExifKey("Exif.GPSInfo.GPSLongitude"), &lat);
  Exiv2::Blob blob;
  Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, exif);
  // The explicit size 6 keeps the two NUL bytes, at which a plain C string would end.
  const std::string payload = std::string("Exif\0\0", 6) + std::string(blob.begin(), blob.end());
  // The segment length counts its own two bytes but not the FF E1 marker. A payload of 20,478
  // bytes gives 20,480, written high byte first as 50 00.
  const std::size_t length = payload.size() + 2;
  const std::string app1 = std::string{'\xFF', '\xE1', char(length >> 8), char(length & 0xFF)} + payload;
  // The segment goes right after the two-byte start-of-image marker.
  return jpeg.substr(0, 2) + app1 + jpeg.substr(2);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

/// Runs a peer tool over every file in one process; its wall time.
double time_tool(std::vector<std::string> args, const std::vector<fs::path>& files) {
  for (const auto& f : files) args.push_back(f.string());
  // This moves the tool's name to args[1], which the failure message prints.
  args.insert(args.begin(), "env");
  const auto start = Clock::now();
  const auto [status, out] = lumora::test::run_capture(args);
  const double took = seconds_since(start);
  if (status != 0) std::fprintf(stderr, "%s exited with %d\n", args[1].c_str(), status);
  return took;
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("lumora-metadata-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::printf("writing %d camera JPEGs of 4000 x 3000 ...\n", file_count);
  const std::string bytes = camera_jpeg();
  std::vector<fs::path> files;
  for (int i = 0; i < file_count; ++i) {
    files.push_back(dir / ("IMG_" + std::to_string(1000 + i) + ".jpg"));
    lumora::test::write_bytes(files.back(), bytes);
  }
  std::printf("%zu bytes each\n", bytes.size());

  // Warm the page cache and both code paths once.
  for (const auto& f : files) (void)lumora::get_image_detail(f.string());
  time_tool({"exiv2", "-q", "-pe"}, files);
  time_tool({"vipsheader"}, files);

  constexpr int rounds = 5;
  double ours_exif = 0, ours_detail = 0, peer_exif = 0, peer_detail = 0;
  // Summing results from both calls and printing the total keeps the measured work in use.
  std::size_t answered = 0;
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    for (const auto& f : files) answered += lumora::get_exif_all(f.string())->size();
    ours_exif += seconds_since(start);
    start = Clock::now();
    for (const auto& f : files) answered += lumora::get_image_detail(f.string())->width;
    ours_detail += seconds_since(start);
    // One exiv2 run counts towards both peers: 0.3 s here and 0.5 s for vipsheader add 0.3 to
    // peer_exif and 0.8 to peer_detail.
    const double exiv2 = time_tool({"exiv2", "-q", "-pe"}, files);
    peer_exif += exiv2;
    peer_detail += exiv2 + time_tool({"vipsheader"}, files);
  }
  // The totals span all rounds, so n is 60 x 5 = 300 reads; 300 reads in 0.6 s print as 500
  // files/s.
  const double n = static_cast<double>(file_count) * rounds;
  std::printf("%-40s %12s %12s %8s\n", "over 12-megapixel JPEGs", "ours files/s", "peer files/s", "ratio");
  // The ratio is peer time over ours, so above 1 means ours is faster and 0.5x means ours takes
  // twice as long.
  std::printf("%-40s %12.0f %12.0f %7.2fx\n", "get_exif_all vs exiv2 -pe", n / ours_exif, n / peer_exif,
              peer_exif / ours_exif);
  std::printf("%-40s %12.0f %12.0f %7.2fx\n", "get_image_detail vs vipsheader + exiv2 -pe", n / ours_detail,
              n / peer_detail, peer_detail / ours_detail);
  std::printf("aim: both ratios at least 0.5x (checksum %zu)\n", answered);
  fs::remove_all(dir);
  return 0;
}
