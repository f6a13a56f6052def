// Generated pictures and small file helpers for the thumbnail request tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <vips/vips8>
#include "support/test_files.hpp"

namespace lumora::test::request_fixtures {

namespace fs = std::filesystem;

inline void start_vips_for_tests() {
  static const bool started = [] { return VIPS_INIT("lumora-tests") == 0; }();
  (void)started;
}

/// A w x h JPEG with a colour gradient (so it is well above 1000 bytes), shade picked by `seed`.
inline void write_gradient_jpeg(const fs::path& path, int width, int height, int seed = 0) {
  start_vips_for_tests();
  fs::create_directories(path.parent_path());
  auto xy = vips::VImage::xyz(width, height);
  auto x = xy.extract_band(0), y = xy.extract_band(1);
  auto image = x.bandjoin(y).bandjoin((x + y + seed * 37) % 256);
  image = (image % 256).cast(VIPS_FORMAT_UCHAR);
  image.jpegsave(path.c_str(), vips::VImage::option()->set("Q", 90));
}

/// The size of a JPEG (or any picture vips reads) on disk or in memory.
inline std::pair<int, int> image_dims_of(const std::string& bytes) {
  start_vips_for_tests();
  auto image = vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "");
  return {image.width(), image.height()};
}

using lumora::test::write_bytes;

inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

/// A file that starts like a JPEG and then holds nothing any decoder can read.
inline void write_damaged_jpeg(const fs::path& path) {
  std::string bytes = "\xFF\xD8\xFF\xE0";
  for (int i = 0; i < 3000; ++i) bytes.push_back(static_cast<char>((i * 131 + 7) % 251));
  write_bytes(path, bytes);
}

inline std::vector<std::uint8_t> as_vector(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace lumora::test::request_fixtures
