// Shared pieces of the media-tool tests: a private folder, generated images and clips, an app handle.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <vips/vips8>

#include "media/media.hpp"
#include "shell/shell.hpp"

namespace lumora::test {

namespace fs = std::filesystem;

/// A fresh folder under the temporary folder, removed with its contents.
class MediaTempDir {
 public:
  MediaTempDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = ((tmp && *tmp) ? fs::path(tmp) : fs::path("/tmp")) / "lumora-media-test-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~MediaTempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline void write_text(const fs::path& file, const std::string& bytes, fs::perms perms = fs::perms::owner_read |
                                                                                         fs::perms::owner_write) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
  fs::permissions(file, perms);
}

/// A shell script that acts as a program (only the tests start programs through a shell).
inline void write_script(const fs::path& file, const std::string& body) {
  write_text(file, "#!/bin/sh\n" + body + "\n", fs::perms::owner_all);
}

inline std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline shell::App& media_test_app() {
  static shell::App app = shell::make_detached_app(shell::Context{});
  return app;
}

/// Runs the real ffmpeg to make a fixture; fails the test when it does not succeed.
inline void make_with_ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> all{"-hide_banner", "-loglevel", "error", "-y"};
  all.insert(all.end(), args.begin(), args.end());
  auto run = run_process_capture("/usr/bin/ffmpeg", all, std::chrono::seconds(60));
  ASSERT_TRUE(run) << run.error();
  ASSERT_EQ(run->status, 0) << run->err;
}

/// An H.264 clip of the lavfi test pattern.
inline void make_clip(const fs::path& file, double seconds, int width, int height, const std::string& format = "mp4") {
  make_with_ffmpeg({"-f", "lavfi", "-i",
                    "testsrc=duration=" + std::to_string(seconds) + ":size=" + std::to_string(width) + "x" +
                        std::to_string(height) + ":rate=10",
                    "-c:v", "libx264", "-pix_fmt", "yuv420p", "-f", format, file.string()});
}

/// libvips started once for the fixtures, as the program starts it before its first use.
inline void vips_ready() {
  static const bool started = [] { return VIPS_INIT("lumora-media-tests") == 0; }();
  ASSERT_TRUE(started);
}

/// A picture written by libvips; the suffix chooses the format (".heic", ".png", ".jpg" ...).
inline void make_image(const fs::path& file, int width, int height, int bands = 3) {
  vips_ready();
  auto image = vips::VImage::black(width, height, vips::VImage::option()->set("bands", bands)) + 128;
  image = image.cast(VIPS_FORMAT_UCHAR);
  if (bands >= 3) image = image.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  image.write_to_file(file.c_str());
}

/// Width and height of an encoded picture.
inline std::pair<int, int> image_size(const std::string& bytes) {
  [] { vips_ready(); }();
  auto image = vips::VImage::new_from_buffer(bytes, "");
  return {image.width(), image.height()};
}

inline bool is_jpeg(const std::string& bytes) {
  return bytes.size() > 4 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
         static_cast<unsigned char>(bytes[1]) == 0xD8;
}

/// Names in the folder that start with the prefix.
inline std::vector<std::string> files_starting_with(const fs::path& folder, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().filename().string());
  return out;
}

}  // namespace lumora::test
