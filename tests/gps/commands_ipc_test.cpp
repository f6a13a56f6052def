// The GPS commands that write at a path they are given, over relative paths through the real
// program: each is refused with the text of the EXIF writers, and the working folder stays as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gps/export_fixtures.hpp"
#include "support/lumora_process.hpp"

namespace lumora::test {
namespace gps_relative {
namespace {

using nlohmann::json;

const std::string kNotAbsolute = "絶対パスではありません (not an absolute path): ";

/// Every file and folder under `root`, with a hash of each file's bytes (0 for a folder).
std::map<std::string, std::size_t> tree_of(const fs::path& root) {
  std::map<std::string, std::size_t> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    out[fs::relative(e.path(), root).string()] = e.is_regular_file() ? std::hash<std::string>{}(read_file(e.path())) : 0;
  return out;
}

json placed(const std::string& path) {
  return {{"path", path}, {"lat", 35.5}, {"lon", 139.5}, {"time", ""}, {"matched", true}, {"skipped", false}};
}

TEST(GpsCommandsIpc, RelativeOutputPathsAreRefusedAndTheWorkingFolderStaysAsItWas) {
  auto home = std::make_shared<TempHome>();
  const fs::path cwd = home->root / "cwd", photos = home->root / "photos";
  // What a command that took the relative path would write over: a photo and a folder.
  write_bytes(cwd / "photo.jpg", photo_jpeg("2024:05:03 10:15:30"));
  fs::create_directories(cwd / "trip");
  // A folder the photo-only export would scan successfully.
  write_photo(photos / "a.jpg", 64, 48, photo_exif_tiff("2024:05:03 10:00:00", gps_at(35.0, 139.0)));
  write_photo(photos / "b.jpg", 64, 48, photo_exif_tiff("2024:05:03 11:00:00", gps_at(35.1, 139.1)));
  LumoraProcess::Options options;
  options.home = home;
  options.cwd = cwd;
  auto process = LumoraProcess::start(options);
  auto ipc = IpcClient::connect(*process);
  ASSERT_TRUE(ipc);
  const auto before = tree_of(cwd);

  const json segment = json::array({{{"startTime", "2024-05-03T01:00:00Z"},
                                     {"endTime", "2024-05-03T02:00:00Z"},
                                     {"points", json::array({{{"lat", 35.0}, {"lon", 139.0}, {"time", "2024-05-03T01:00:00Z"}},
                                                             {{"lat", 35.1}, {"lon", 139.1}, {"time", "2024-05-03T02:00:00Z"}}})}}});
  const auto kml = [&](const std::string& out) {
    return json{{"outputPath", out}, {"segments", segment}, {"photoResults", json::array()},
                {"privacyStartMeters", 0}, {"privacyEndMeters", 0}, {"maxPoints", 0}};
  };
  const auto map_data = [&](const std::string& out) {
    return json{{"outputDir", out}, {"photoResults", json::array({placed((photos / "a.jpg").string())})},
                {"segments", segment}, {"privacyStartMeters", 0}, {"privacyEndMeters", 0}, {"maxPoints", 0}};
  };
  const auto with_time_match = [](json args) {
    args.update({{"offsetSeconds", 61200}, {"toleranceMinutes", 30}});
    return args;
  };
  const auto photo_map = [&](const std::string& out) { return json{{"outputDir", out}, {"folder", photos.string()}}; };
  const auto gps_write = [](const std::string& path) { return json{{"results", json::array({placed(path)})}}; };

  const struct {
    const char* command;
    json args;
    std::string path;  // the relative path the arguments carry
  } cases[] = {
      {"export_kml", kml("track.kml"), "track.kml"},
      {"export_kml", kml("./trip/track.kml"), "./trip/track.kml"},
      {"export_kml", kml(""), ""},
      {"export_map_data", map_data("trip"), "trip"},
      {"export_map_data", map_data("new/trip"), "new/trip"},
      {"export_map_data", map_data("../cwd/trip"), "../cwd/trip"},
      {"export_map_data", with_time_match(map_data("trip")), "trip"},
      {"export_photo_travel_map", photo_map("trip"), "trip"},
      {"export_photo_travel_map", photo_map("写真/旅"), "写真/旅"},
      {"write_gps_to_exif", gps_write("photo.jpg"), "photo.jpg"},
      {"write_gps_to_exif", gps_write("./photo.jpg"), "./photo.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.path);
    const auto answer = ipc->wait(ipc->send(c.command, c.args), 60s);
    if (std::string_view(c.command) == "write_gps_to_exif") {
      // A photo's failure is logged and leaves it out of the answer; the command never fails.
      ASSERT_TRUE(answer.ok) << answer.error;
      EXPECT_EQ(answer.value, json::array());
      EXPECT_THAT(process->stderr_text(),
                  ::testing::HasSubstr("[gps] write failed " + c.path + ": " + kNotAbsolute + c.path + "\n"));
    } else {
      EXPECT_FALSE(answer.ok) << answer.frame;
      EXPECT_EQ(answer.error, kNotAbsolute + c.path);
    }
    EXPECT_EQ(tree_of(cwd), before);
  }
}

}  // namespace
}  // namespace gps_relative
}  // namespace lumora::test
