// The library benches' tree of empty media files: 100,000 names in 2,000 folders, written fast.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>

namespace lumora::bench {

constexpr int kTreeTopFolders = 50;
constexpr int kTreeFoldersPerTop = 40;  // 50 x 40 = 2,000 folders holding files
constexpr int kTreeFilesPerFolder = 50;  // 2,000 x 50 = 100,000 files

/// Writes the tree under `root`: empty files with media names (mostly JPEG, some PNG, MP4 and
/// HEIC), one modification time every ten minutes, so that the days spread over about two years.
/// The number of files written.
inline std::size_t write_media_tree(const std::filesystem::path& root) {
  static const char* extensions[] = {"jpg", "jpg", "jpg", "JPG", "png", "mp4", "heic", "jpeg"};
  std::size_t count = 0;
  const std::int64_t base = 1600000000;
  for (int t = 0; t < kTreeTopFolders; ++t) {
    for (int s = 0; s < kTreeFoldersPerTop; ++s) {
      char folder[64];
      std::snprintf(folder, sizeof folder, "%04d/%02d-event", 2000 + t, s);
      const std::filesystem::path dir = root / folder;
      std::filesystem::create_directories(dir);
      for (int f = 0; f < kTreeFilesPerFolder; ++f) {
        char name[64];
        std::snprintf(name, sizeof name, "IMG_%06zu.%s", count, extensions[count % 8]);
        const std::filesystem::path file = dir / name;
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
          const std::int64_t when = base + static_cast<std::int64_t>(count) * 600;
          struct timespec times[2] = {{when, 0}, {when, 0}};
          ::futimens(fd, times);
          ::close(fd);
        }
        ++count;
      }
    }
  }
  return count;
}

}  // namespace lumora::bench
