// Fixtures of the thumbnail producer tests: a private data folder with an application handle,
// images made with libvips at test time, EXIF orientations written with exiv2, file times, and
// the markers of a JPEG read back.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_set>
#include <stdexcept>
#include <string>
#include <vector>

#include <exiv2/exiv2.hpp>
#include <vips/vips8>

#include "shell/shell.hpp"
#include "support/scoped_env.hpp"
#include "imaging/imaging.hpp"
#include "thumbs/thumbs_internal.hpp"
#include "support/test_files.hpp"

namespace lumora::test {

namespace fs = std::filesystem;

/// A private folder removed at the end of the test.
struct ThumbTempDir {
  ThumbTempDir() {
    std::string pattern = (fs::temp_directory_path() / "lumora-thumbs-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~ThumbTempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  ThumbTempDir(const ThumbTempDir&) = delete;
  ThumbTempDir& operator=(const ThumbTempDir&) = delete;
  fs::path operator/(const fs::path& rest) const { return path / rest; }
  fs::path path;
};

/// An application handle whose local data folder lies in a private folder (XDG_DATA_HOME).
struct ThumbEnv {
  ThumbTempDir dir;
  ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
  shell::App app = [] {
    shell::Context context;
    context.package.product_name = "Lumora";
    context.package.identifier = "com.user.lumora";
    return shell::make_detached_app(context, [](shell::StateRegistry&) {});
  }();
  fs::path cache() { return thumbs_dir(app); }
  fs::path operator/(const fs::path& rest) const { return dir / rest; }
};

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}


inline std::string bytes_text(const ThumbBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

/// A valid little JPEG-looking payload of `n` bytes (FF D8 ... FF D9).
inline std::string fake_jpeg(std::size_t n, char fill = 'x') {
  std::string s(n, fill);
  s[0] = '\xFF';
  s[1] = '\xD8';
  s[n - 2] = '\xFF';
  s[n - 1] = '\xD9';
  return s;
}

/// The bytes as a cache file made from the source as it is now holds them: with the source
/// record of its present size and time (the bytes must begin FF D8).
inline std::string recorded_for(const fs::path& source, const std::string& content) {
  const auto bytes =
      with_source_record(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()),
                         source_stamp(source));
  return std::string(bytes.begin(), bytes.end());
}

/// Sets the file's modification time to a moment in nanoseconds since 1970.
inline void set_mtime_ns(const fs::path& path, std::int64_t ns) {
  struct timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("utimensat");
}

inline std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

constexpr std::int64_t one_second_ns = 1'000'000'000;

/// An 8-bit RGB image from its pixels, row by row.
inline vips::VImage rgb_image(int width, int height, const std::vector<std::array<std::uint8_t, 3>>& pixels) {
  ensure_vips_started();
  std::vector<std::uint8_t> data;
  for (const auto& p : pixels) data.insert(data.end(), p.begin(), p.end());
  VipsImage* image = vips_image_new_from_memory_copy(data.data(), data.size(), width, height, 3, VIPS_FORMAT_UCHAR);
  if (image == nullptr) throw std::runtime_error("vips_image_new_from_memory_copy");
  return vips::VImage(image);
}

/// A width x height image split into four coloured quadrants: red top-left, green top-right,
/// blue bottom-left, white bottom-right.
inline vips::VImage quadrant_image(int width, int height) {
  std::vector<std::array<std::uint8_t, 3>> pixels;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const bool right = x >= width / 2, bottom = y >= height / 2;
      pixels.push_back(!bottom ? (!right ? std::array<std::uint8_t, 3>{255, 0, 0} : std::array<std::uint8_t, 3>{0, 255, 0})
                               : (!right ? std::array<std::uint8_t, 3>{0, 0, 255} : std::array<std::uint8_t, 3>{255, 255, 255}));
    }
  }
  return rgb_image(width, height, pixels);
}

/// Random-looking content, so files are well above the 1,000-byte floor.
inline vips::VImage noise_image(int width, int height) {
  ensure_vips_started();
  return (vips::VImage::gaussnoise(width, height) * 1.0).cast(VIPS_FORMAT_UCHAR).bandjoin_const({64, 128});
}

inline void save(const vips::VImage& image, const fs::path& path, const std::string& options = "") {
  fs::create_directories(path.parent_path());
  image.write_to_file((path.string() + options).c_str());
}

/// Writes Exif.Image.Orientation as a SHORT.
inline void set_exif_orientation(const fs::path& path, std::uint16_t value) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  auto image = Exiv2::ImageFactory::open(path.string());
#pragma GCC diagnostic pop
  image->readMetadata();
  Exiv2::ExifData data = image->exifData();
  data["Exif.Image.Orientation"] = Exiv2::UShortValue(value);
  image->setExifData(data);
  image->writeMetadata();
}

/// The decoded thumbnail.
inline vips::VImage decode(const ThumbBytes& bytes) {
  ensure_vips_started();
  return vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "").copy_memory();
}

/// The pixel at (x, y) as RGB.
inline std::array<int, 3> pixel_at(const vips::VImage& image, int x, int y) {
  const std::vector<double> p = image.getpoint(x, y);
  return {static_cast<int>(p.at(0)), static_cast<int>(p.size() > 1 ? p[1] : p[0]),
          static_cast<int>(p.size() > 2 ? p[2] : p[0])};
}


}  // namespace lumora::test
