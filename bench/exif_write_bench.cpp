// Writing GPS positions into camera photos with maker notes: write_gps_to_exif over 1,000 12-MP
// JPEGs that carry a real camera's EXIF block (a corpus file's, maker note included), against
// `exiftool -overwrite_original` writing the same positions into copies of the same files in
// one exiftool process. Both runs in the same process, one after the other, in the folder given
// (on the disk, or on a RAM file system such as /dev/shm to leave the disk out).
//
//   build/bench/exif_write_bench [--quick] [--photos N] [--maker FILE.jpg] [--dir PATH] [--skip-exiftool]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <vips/vips8>

#include "gps/gps.hpp"
#include "imaging/imaging.hpp"
#include "support/test_files.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

/// A 4000 x 3000 picture with detail enough to weigh what a camera's picture weighs.
std::string twelve_megapixel_jpeg() {
  lumora::ensure_vips_started();
  const vips::VImage x = vips::VImage::xyz(4000, 3000);
  const vips::VImage r = (x.extract_band(0) * 7 + x.extract_band(1) * 3) % 256;
  const vips::VImage g = (x.extract_band(0) * x.extract_band(1) / 97) % 256;
  const vips::VImage b = vips::VImage::gaussnoise(4000, 3000, vips::VImage::option()->set("sigma", 6)) + 128;
  void* buf = nullptr;
  std::size_t len = 0;
  r.bandjoin({g, b}).cast(VIPS_FORMAT_UCHAR).write_to_buffer(".jpg[Q=90,strip]", &buf, &len);
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

/// The first EXIF APP1 segment of a JPEG, marker and length included.
std::string exif_segment(const std::string& jpeg) {
  std::size_t at = 2;
  while (at + 4 <= jpeg.size() && static_cast<unsigned char>(jpeg[at]) == 0xFF) {
    const std::size_t length = (std::size_t{static_cast<unsigned char>(jpeg[at + 2])} << 8) | static_cast<unsigned char>(jpeg[at + 3]);
    if (static_cast<unsigned char>(jpeg[at + 1]) == 0xE1 && jpeg.compare(at + 4, 6, std::string("Exif\0\0", 6)) == 0)
      return jpeg.substr(at, length + 2);
    at += length + 2;
  }
  return {};
}

/// The copies of the photo, made anew in `folder` (emptied first), written out to the disk.
void make_copies(const fs::path& folder, const std::string& photo, int photos) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder);
  for (int i = 0; i < photos; ++i) lumora::test::write_bytes(folder / fmt::format("p{:04}.jpg", i), photo);
  // Each run starts from files the page cache holds, with no writeback of earlier writes pending.
  ::sync();
}

double user_and_system_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false, skip_exiftool = false;
  int photos = 0;
  std::string maker = "NikonD70.jpg";
  fs::path dir = fs::temp_directory_path();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) quick = true;
    if (std::strcmp(argv[i], "--skip-exiftool") == 0) skip_exiftool = true;
    if (std::strcmp(argv[i], "--maker") == 0 && i + 1 < argc) maker = argv[++i];
    if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) dir = argv[++i];
    if (std::strcmp(argv[i], "--photos") == 0 && i + 1 < argc) photos = std::atoi(argv[++i]);
  }
  if (photos <= 0) photos = quick ? 100 : 1000;
  const fs::path corpus = fs::path(LUMORA_SOURCE_DIR) / "tests" / "metadata" / "makernotes" / maker;
  const std::string segment = exif_segment(lumora::test::read_file(corpus));
  if (segment.empty()) {
    std::fprintf(stderr, "%s has no EXIF\n", corpus.c_str());
    return 1;
  }
  const std::string picture = twelve_megapixel_jpeg();
  const std::string photo = picture.substr(0, 2) + segment + picture.substr(2);

  // One set of copies at a time (7 GB at 1,000 photos): a RAM file system holds one, not two.
  const fs::path root = dir / fmt::format("lumora-exif-write-bench-{}", ::getpid());
  const fs::path folder = root / "photos";
  fs::create_directories(root);
  std::vector<lumora::PhotoGpsResult> results;
  std::string args;
  for (int i = 0; i < photos; ++i) {
    const fs::path path = folder / fmt::format("p{:04}.jpg", i);
    const double lat = 35.0 + i * 0.0001, lon = 139.0 - i * 0.0002;
    results.push_back({path.string(), lat, lon, "", true, false, {}});
    args += fmt::format("-GPSLatitude={:.8f}\n-GPSLatitudeRef=N\n-GPSLongitude={:.8f}\n-GPSLongitudeRef=E\n{}\n-execute\n", lat,
                        lon, path.string());
  }
  lumora::test::write_bytes(root / "args.txt", args);

  make_copies(folder, photo, photos);
  const double self_before = user_and_system_seconds(RUSAGE_SELF);
  const auto t0 = Clock::now();
  const auto written = lumora::write_gps_to_exif(results);
  const double ours = seconds_since(t0);
  const double ours_cpu = user_and_system_seconds(RUSAGE_SELF) - self_before;
  const std::uintmax_t bytes_after = fs::file_size(results.front().path);

  std::printf("GPS into %d JPEGs of %.1f MB with the EXIF of %s (%zu bytes) in %s: write_gps_to_exif %.3f s (%zu written, "
              "%.2f ms a photo, %.2f s CPU, %.2f ms CPU a photo)\n",
              photos, static_cast<double>(photo.size()) / 1e6, maker.c_str(), segment.size(), dir.c_str(), ours,
              written.size(), ours * 1000 / photos, ours_cpu, ours_cpu * 1000 / photos);
  // What each photo should cost in reading and writing (its bytes once each way; `strace -f -y`
  // on a small run counts what it does).
  std::printf("  each photo %zu bytes before, %ju after\n", photo.size(), bytes_after);
  int status = 0;
  if (!skip_exiftool) {
    make_copies(folder, photo, photos);
    const double child_before = user_and_system_seconds(RUSAGE_CHILDREN);
    const auto t1 = Clock::now();
    const auto result = lumora::test::run_capture(
        {"exiftool", "-@", (root / "args.txt").string(), "-common_args", "-q", "-q", "-overwrite_original", "-n"});
    status = result.first;
    const double peer = seconds_since(t1);
    const double peer_cpu = user_and_system_seconds(RUSAGE_CHILDREN) - child_before;
    std::printf("  exiftool -overwrite_original %.3f s (exit %d, %.2f s CPU): exiftool / ours %.1fx the time, %.1fx the CPU\n",
                peer, status, peer_cpu, peer / ours, peer_cpu / ours_cpu);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return written.size() == static_cast<std::size_t>(photos) && status == 0 ? 0 : 1;
}
