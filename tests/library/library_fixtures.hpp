// Fixtures of the library tests: temporary folder trees, JPEGs with EXIF dates, file times and
// environment variables set for one test.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <exiv2/exiv2.hpp>
#include <gtest/gtest.h>

#include "library/library.hpp"
#include "core/settings.hpp"
#include "shell/shell.hpp"
#include "support/scoped_env.hpp"

extern char** environ;

namespace lumora::test {

namespace fs = std::filesystem;

/// The user id of a plain user (nobody), for what the superuser's permissions would hide.
inline constexpr uid_t kPlainUser = 65534;

/// Permissions do not hold back the superuser: while this lives, a superuser's files are
/// reached as a plain user's (every thread of the process follows the change). Reports a
/// failure through gtest, so it is for test bodies.
struct AsPlainUser {
  const bool superuser = ::geteuid() == 0;
  AsPlainUser() {
    if (superuser && ::setresuid(-1, kPlainUser, 0) != 0) ADD_FAILURE() << "setresuid";
  }
  ~AsPlainUser() {
    if (superuser && ::setresuid(-1, 0, 0) != 0) ADD_FAILURE() << "setresuid back";
  }
};

/// A private folder removed at the end of the test.
struct TempDir {
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "lumora-lib-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  fs::path operator/(const fs::path& rest) const { return path / rest; }
  fs::path path;
};

/// Writes `text` to `path`, creating the folders on the way.
inline void write_file(const fs::path& path, const std::string& text = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

/// Sets the file's last-write time (links not followed) to whole seconds since 1970.
inline void set_mtime(const fs::path& path, std::int64_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) throw std::runtime_error("utimensat");
}

/// Runs a program with an argument vector and waits; its exit code.
inline int run_program(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// A small real JPEG made once per test run with ffmpeg.
inline const fs::path& base_jpeg() {
  static TempDir dir;
  static fs::path made = [] {
    fs::path out = dir / "base.jpg";
    const int rc = run_program({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                "color=c=red:s=16x16", "-frames:v", "1", "-y", out.string()});
    if (rc != 0 || !fs::exists(out)) throw std::runtime_error("ffmpeg could not make a JPEG");
    return out;
  }();
  return made;
}

/// Copies the base JPEG to `path` and writes the given EXIF tags ("Exif.Photo.DateTimeOriginal"
/// and so on) as ASCII values.
inline void write_jpeg(const fs::path& path, const std::map<std::string, std::string>& exif = {}) {
  fs::create_directories(path.parent_path());
  fs::copy_file(base_jpeg(), path, fs::copy_options::overwrite_existing);
  if (exif.empty()) return;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  auto image = Exiv2::ImageFactory::open(path.string());
#pragma GCC diagnostic pop
  image->readMetadata();
  Exiv2::ExifData data;
  for (const auto& [key, value] : exif) data[key] = value;
  image->setExifData(data);
  image->writeMetadata();
}

/// Seconds since 1970 of a UTC date and time.
inline std::int64_t utc_seconds(int year, int month, int day, int hour, int minute, int second) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return static_cast<std::int64_t>(::timegm(&t));
}

/// An application handle without a server, with the library's states and the program's
/// identifier (so the data and configuration folders are the program's own).
inline shell::App library_app(std::shared_ptr<ImageList> list = std::make_shared<ImageList>(),
                              std::vector<std::string> scan_folders = {}) {
  shell::Context context;
  context.package.product_name = "Lumora";
  context.package.identifier = "com.user.lumora";
  return shell::make_detached_app(context, [&](shell::StateRegistry& s) {
    s.manage<ImageList>(list);
    auto settings = std::make_shared<SettingsCache>();
    settings->settings.scan_folders = scan_folders;
    settings->loaded = true;  // stands for settings already loaded; no settings.json exists
    s.manage<SettingsCache>(settings);
  });
}

}  // namespace lumora::test
