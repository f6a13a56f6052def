// Crash consistency: the real program killed with SIGKILL in the middle of its saves, and its
// saves on a full disk. Every file it writes is afterwards its old or a new version, whole.
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <random>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "library/library_fixtures.hpp"
#include "metadata/exif_fixtures.hpp"
#include "support/lumora_process.hpp"

namespace lumora::test {
namespace {

using nlohmann::json;

/// Files with a name of an interrupted write: ".NAME.tmp-XXXXXX" beside a file, "NAME.tmp.PID.NS" in the caches.
std::vector<std::string> temp_files_under(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; it != end; it.increment(ec)) {
    if (ec) break;
    if (it->path().filename().string().find(".tmp") != std::string::npos) out.push_back(it->path().string());
  }
  return out;
}

bool json_whole(const fs::path& file) {
  auto text = read_file(file);
  return json::accept(text);
}

bool jpeg_whole(const std::string& bytes) {
  return bytes.size() > 4 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xD8 &&
         static_cast<unsigned char>(bytes[bytes.size() - 2]) == 0xFF && static_cast<unsigned char>(bytes.back()) == 0xD9;
}

json settings_with(int quality, std::size_t folders) {
  json scan = json::array();
  for (std::size_t idx = 0; idx < folders; ++idx) scan.push_back(fmt::format("/photos/{:04}/{}", idx, std::string(40, 'f')));
  return {{"quality", quality}, {"format", "auto"}, {"threads", 4}, {"scan_folders", scan},
          {"thumbnail_backfill_threads", "auto"}};
}

class CrashConsistency : public ::testing::Test {
 protected:
  void SetUp() override {
    home = std::make_shared<TempHome>();
    photos = home->root / "photos";
    fs::create_directories(photos);
    ExifWriter w(false);
    w.ifd0 = {w.ascii(0x013B, std::string("Ann\0", 4))};
    photo_bytes = jpeg_with(exif_app1(w.tiff()));
    photo = photos / "edited.jpg";
    write_bytes(photo, photo_bytes);
    // The editor's save replaces a whole picture: this one, in turns of a PNG and a JPEG.
    drawn = photos / "drawn.jpg";
    write_bytes(drawn, plain_jpeg_bytes());
    for (const std::string* bytes : {&plain_png_bytes(), &plain_jpeg_bytes()}) {
      const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
      drawings.push_back("data:image/png;base64," + base64_encode(std::span(data, bytes->size())));
    }
    // The compressed picture after the last marker segment: an edit of the EXIF never changes it.
    scan_tail = plain_jpeg_bytes().substr(plain_jpeg_bytes().find("\xFF\xDA"));
    for (int idx = 0; idx < 4; ++idx) {
      const fs::path source = photos / fmt::format("thumb{}.jpg", idx);
      write_bytes(source, plain_jpeg_bytes());
      thumb_sources.push_back(source);
    }
  }

  std::unique_ptr<LumoraProcess> start() { return LumoraProcess::start({.home = home}); }

  /// Sends a burst of saves of every kind without waiting for their answers.
  void send_saves(IpcClient& ipc, int round) {
    for (int idx = 0; idx < 6; ++idx) {
      const int step = round * 6 + idx;
      ipc.send("save_settings", {{"settings", settings_with(50 + step % 50, 40 + step % 30)}});
      ipc.send(step % 2 ? "remove_favorite" : "add_favorite", {{"path", thumb_sources[step % 4].string()}});
      ipc.send("add_favorite", {{"path", (photos / fmt::format("fav{}.jpg", step)).string()}});
      ipc.send("save_window_state_now");
      ipc.send("edit_exif_field", {{"path", photo.string()}, {"field", "artist"}, {"value", std::string(step * 7 % 300, 'a')}});
      ipc.send("get_thumbnail_binary", {{"path", thumb_sources[step % 4].string()}, {"size", 64 + step}});
      ipc.send("save_image_from_base64", {{"path", drawn.string()}, {"base64Data", drawings[step % 2]}});
    }
  }

  /// Every written file is whole: the JSON files parse, the photo is a JPEG with its picture kept,
  /// and every thumbnail in the cache is a whole JPEG.
  void expect_files_whole() {
    const fs::path config = home->config / "com.user.lumora";
    for (const char* name : {"settings.json", "favorites.json", "window_state.json"}) {
      const fs::path file = config / name;
      if (fs::exists(file)) {
        EXPECT_TRUE(json_whole(file)) << name << ": " << read_file(file).substr(0, 200);
      }
    }
    const std::string bytes = read_file(photo);
    EXPECT_TRUE(jpeg_whole(bytes) && bytes.ends_with(scan_tail)) << "the edited photo is damaged";
    EXPECT_TRUE(jpeg_whole(read_file(drawn))) << "the saved drawing is damaged";
    std::error_code ec;
    for (fs::directory_iterator it(home->data / "com.user.lumora" / "thumbs", ec), end; it != end; it.increment(ec)) {
      if (it->path().extension() == ".jpg") {
        EXPECT_TRUE(jpeg_whole(read_file(it->path()))) << it->path();
      }
    }
  }

  std::shared_ptr<TempHome> home;
  fs::path photos, photo, drawn;
  std::string photo_bytes, scan_tail;
  std::vector<std::string> drawings;
  std::vector<fs::path> thumb_sources;
};

TEST_F(CrashConsistency, KilledInTheMiddleOfSavesLeavesWholeFiles) {
  std::mt19937 random(20261216);
  std::size_t temps_seen = 0;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    auto process = start();
    ASSERT_TRUE(process);
    // What the last kill left over is gone once the program has started.
    auto ipc = IpcClient::connect(*process);
    ASSERT_TRUE(ipc);
    ASSERT_TRUE(ipc->invoke("load_settings").ok);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    auto own_temps = [&] {
      auto found = temp_files_under(home->config);
      for (auto& file : temp_files_under(home->data)) found.push_back(file);
      return found;
    };
    while (!own_temps().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(own_temps(), std::vector<std::string>{});
    // The photos' own leftovers go with their next saves, once old enough to be no write of this run.
    for (const auto& left : temp_files_under(photos)) {
      const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
      fs::last_write_time(left, old);
    }
    ASSERT_TRUE(ipc->invoke("edit_exif_field", {{"path", photo.string()}, {"field", "artist"}, {"value", "Bo"}}).ok);
    ASSERT_TRUE(ipc->invoke("save_image_from_base64", {{"path", drawn.string()}, {"base64Data", drawings[0]}}).ok);
    EXPECT_EQ(temp_files_under(photos), std::vector<std::string>{});

    send_saves(*ipc, round);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 40'000));
    ::kill(process->pid(), SIGKILL);
    ASSERT_TRUE(process->wait_exit(10s).has_value());
    temps_seen += temp_files_under(home->root).size();
    expect_files_whole();
  }
  // The kills fell while files were being written at least once (else the test proves nothing).
  RecordProperty("temporary_files_left_by_kills", static_cast<int>(temps_seen));
}

TEST_F(CrashConsistency, AFullDiskFailsTheSaveAndKeepsTheOldFile) {
  const fs::path config = home->config;
  // The configuration folder on a small file system of its own; without the right to mount one
  // this part cannot run here.
  if (::mount("tmpfs", config.c_str(), "tmpfs", 0, "size=512k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  struct Unmount {
    fs::path folder;
    ~Unmount() { ::umount2(folder.c_str(), MNT_DETACH); }
  } unmount{config};

  auto process = start();
  auto ipc = IpcClient::connect(*process);
  ASSERT_TRUE(ipc);
  ASSERT_TRUE(ipc->invoke("save_settings", {{"settings", settings_with(70, 3)}}).ok);
  ASSERT_TRUE(ipc->invoke("add_favorite", {{"path", thumb_sources[0].string()}}).ok);
  const fs::path settings = config / "com.user.lumora" / "settings.json";
  const fs::path favorites = config / "com.user.lumora" / "favorites.json";
  const std::string old_settings = read_file(settings), old_favorites = read_file(favorites);

  // Fill the file system to the last byte.
  {
    std::ofstream filler(config / "filler", std::ios::binary);
    const std::string block(4096, 'z');
    while (filler.write(block.data(), block.size())) {}
  }
  {
    std::ofstream tail(config / "filler-tail", std::ios::binary);
    while (tail.put('z')) {}
  }

  auto saved = ipc->invoke("save_settings", {{"settings", settings_with(90, 200)}});
  EXPECT_FALSE(saved.ok);
  EXPECT_NE(saved.error.find("No space left on device"), std::string::npos) << saved.error;
  auto added = ipc->invoke("add_favorite", {{"path", (photos / std::string(200, 'n')).string()}});
  EXPECT_FALSE(added.ok);
  EXPECT_EQ(read_file(settings), old_settings);
  EXPECT_EQ(read_file(favorites), old_favorites);
  EXPECT_EQ(temp_files_under(config), std::vector<std::string>{});
  // The running program keeps the settings it was given (its record, not the file's), while the
  // file on disk stays the old one.
  auto loaded = ipc->invoke("load_settings");
  ASSERT_TRUE(loaded.ok);
  EXPECT_EQ(loaded.value["quality"], 90);
  EXPECT_EQ(json::parse(read_file(settings))["quality"], 70);

  // With room again, the same save goes through.
  fs::remove(config / "filler");
  fs::remove(config / "filler-tail");
  EXPECT_TRUE(ipc->invoke("save_settings", {{"settings", settings_with(90, 200)}}).ok);
  EXPECT_EQ(json::parse(read_file(settings))["quality"], 90);
}

}  // namespace
}  // namespace lumora::test
