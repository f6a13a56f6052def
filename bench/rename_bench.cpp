// Bulk rename of 1,000 JPEGs with EXIF dates through a real `lumora --headless`: the preview
// sorted by capture date and the execution, against a bash `mv -n` loop and a Python
// `os.rename` loop renaming the same files in the same run.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <exiv2/exiv2.hpp>
#include <fmt/format.h>

#include "support/bench_tools.hpp"
#include "support/lumora_process.hpp"
#include "support/test_files.hpp"

namespace fs = std::filesystem;
using namespace lumora::test;

namespace {

constexpr int kFiles = 1000;
constexpr int kRounds = 5;
constexpr const char* kStamp = "2024:01:01 00:00:00";

/// A small JPEG (made by ffmpeg) carrying DateTimeOriginal `kStamp`.
std::string dated_jpeg(const fs::path& dir) {
  const fs::path file = dir / "template.jpg";
  if (run_quiet({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=teal:s=64x48", "-frames:v",
                 "1", "-y", file.string()}) != 0)
    throw std::runtime_error("ffmpeg could not make a JPEG");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  auto image = Exiv2::ImageFactory::open(file.string());
#pragma GCC diagnostic pop
  image->readMetadata();
  Exiv2::ExifData exif;
  exif["Exif.Photo.DateTimeOriginal"] = kStamp;
  image->setExifData(exif);
  image->writeMetadata();
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  fs::remove(file);
  return bytes;
}

/// Each file gets its own capture time, a minute apart and in reverse order of the names, so
/// the date order is not the listing's.
void write_corpus(const fs::path& dir, const std::string& bytes) {
  const auto at = bytes.find(kStamp);
  for (int i = 0; i < kFiles; ++i) {
    std::string copy = bytes;
    const int minutes = kFiles - i;
    copy.replace(at, 19, fmt::format("2024:01:{:02} {:02}:{:02}:00", 1 + minutes / 1440, minutes / 60 % 24, minutes % 60));
    write_bytes(dir / fmt::format("IMG_{:04}.jpg", i), copy);
  }
}

/// Renames every file of the folder with a shell loop (`mv -n`, the safe form) or Python.
double peer_loop(const std::vector<std::string>& args) {
  const auto start = BenchClock::now();
  if (run_quiet(args) != 0) std::fprintf(stderr, "%s failed\n", args[0].c_str());
  return ms_since(start);
}

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / ("lumora-rename-bench-" + std::to_string(::getpid()));
  const fs::path dir = root / "album";
  fs::create_directories(dir);
  write_corpus(dir, dated_jpeg(root));
  std::printf("%d JPEGs with EXIF capture times in %s\n", kFiles, dir.c_str());

  auto process = LumoraProcess::start();
  auto ipc = IpcClient::connect(*process);
  const std::string bash =
      "i=0; for f in \"$1\"/*.jpg; do i=$((i+1)); mv -n -- \"$f\" \"$1/$2$(printf %04d $i).jpg\"; done";
  const std::string python =
      "import os, sys\nd, p = sys.argv[1], sys.argv[2]\n"
      "for i, f in enumerate(sorted(os.listdir(d))):\n    os.rename(os.path.join(d, f), os.path.join(d, '%s%04d.jpg' % (p, i)))\n";

  double preview_ms = 0, execute_ms = 0, bash_ms = 0, python_ms = 0;
  for (int round = 0; round <= kRounds; ++round) {  // round 0 warms the page cache and both paths
    auto start = BenchClock::now();
    auto preview = ipc->wait(ipc->send("preview_bulk_rename",
                                       {{"folder", dir.string()},
                                        {"pattern", fmt::format("r{}_{{datetime}}_{{counter4}}", round)},
                                        {"startIndex", 1},
                                        {"sortBy", "exif_date"}}),
                             std::chrono::seconds(60));
    const double p = ms_since(start);
    if (!preview.ok || preview.value.size() != kFiles) {
      std::fprintf(stderr, "preview failed: %s\n", preview.error.c_str());
      return 1;
    }
    start = BenchClock::now();
    auto executed = ipc->wait(ipc->send("execute_bulk_rename", {{"items", preview.value}}), std::chrono::seconds(60));
    const double e = ms_since(start);
    if (!executed.ok || executed.value != kFiles) {
      std::fprintf(stderr, "execution failed: %s %s\n", executed.error.c_str(), executed.frame.c_str());
      return 1;
    }
    const double b = peer_loop({"bash", "-c", bash, "bash", dir.string(), fmt::format("b{}_", round)});
    const double y = peer_loop({"python3", "-c", python, dir.string(), fmt::format("p{}_", round)});
    std::fprintf(stderr, "round %d: preview %.1f ms, execution %.1f ms, bash %.1f ms, python %.1f ms\n", round, p, e, b, y);
    if (round == 0) continue;
    preview_ms += p;
    execute_ms += e;
    bash_ms += b;
    python_ms += y;
  }
  const double ours = (preview_ms + execute_ms) / kRounds;
  std::printf("preview (exif_date) %.1f ms, execution %.1f ms, together %.1f ms per %d files\n", preview_ms / kRounds,
              execute_ms / kRounds, ours, kFiles);
  std::printf("bash mv -n loop %.1f ms, python os.rename loop %.1f ms\n", bash_ms / kRounds, python_ms / kRounds);
  std::printf("ratio lumora / bash mv -n: %.2f\n", ours / (bash_ms / kRounds));
  std::printf("ratio lumora / python os.rename: %.2f\n", ours / (python_ms / kRounds));
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
