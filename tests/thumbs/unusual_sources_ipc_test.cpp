// Thumbnails of the real program over files and folders a library can hold: a JPEG that only
// ffmpeg reads, after the background pass failed on it; a photo replaced by an older file while
// the program was closed; and a cache folder that keeps nothing (read-only, or full), where the
// pictures are still answered and the background pass stops early.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <fstream>
#include <regex>

#include "support/lumora_process.hpp"
#include "support/time_scale.hpp"
#include "thumbs/pipeline.hpp"
#include "thumbs/request_fixtures.hpp"
#include "thumbs/thumbs_internal.hpp"

namespace lumora::test {
namespace {

using namespace request_fixtures;

using ::testing::HasSubstr;
using ::testing::StartsWith;
using nlohmann::json;

/// A JPEG whose last third is cut off: libjpeg and libvips refuse it as truncated, ffmpeg's
/// decoder draws what is there.
void write_truncated_jpeg(const fs::path& path, int width, int height) {
  write_gradient_jpeg(path, width, height, 7);
  const auto whole = read_bytes(path);
  write_bytes(path, whole.substr(0, whole.size() * 2 / 3));
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

/// One program over a private home, with a one-thread backfill so its order is fixed.
struct Program {
  std::shared_ptr<TempHome> home = std::make_shared<TempHome>();
  std::unique_ptr<LumoraProcess> process;
  std::unique_ptr<IpcClient> ipc;

  Program() {
    write_bytes(home->config / "com.user.lumora" / "settings.json",
                R"({"quality":85,"format":"auto","threads":4,"scan_folders":[],"thumbnail_backfill_threads":"1"})");
  }
  fs::path pictures() const { return home->home / "Pictures"; }
  fs::path thumbs() const { return home->data / "com.user.lumora" / "thumbs"; }
  void start() {
    process = LumoraProcess::start({.env = {{"LUMORA_DEBUG", "1"}}, .home = home});
    ipc = IpcClient::connect(*process);
    for (const char* e : {"thumb_backfill_classify_done", "thumbnails_ready"}) ASSERT_TRUE(ipc->listen(e));
    auto scan = ipc->wait(ipc->send("scan_all_images"), 60s);
    ASSERT_TRUE(scan.ok) << scan.error;
  }
  void stop() {
    ipc.reset();
    process.reset();
  }
  IpcClient::Answer thumb(const fs::path& p, std::uint32_t size = 180) {
    return ipc->wait(ipc->send("get_thumbnail_binary", {{"path", p.string()}, {"size", size}}), 60s);
  }
  /// Runs one background pass at 180 and answers its summary.
  json backfill() {
    auto started = ipc->wait(ipc->send("generate_all_thumbnails", {{"caller", "test"}}), 30s);
    EXPECT_TRUE(started.ok) << started.error;
    auto done = ipc->next_event("thumb_backfill_classify_done", 60s);
    EXPECT_TRUE(done.has_value());
    return done.value_or(json());
  }
};

std::string decoded(const json& reply) {
  auto bytes = base64_decode(reply.at("base64").get<std::string>());
  EXPECT_TRUE(bytes);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

TEST(UnusualSourcesIpc, AJpegOnlyFfmpegReadsIsAnsweredAfterTheBackgroundPassFailedOnIt) {
  Program program;
  const auto only_ffmpeg = program.pictures() / "camera-damaged.jpg";
  write_truncated_jpeg(only_ffmpeg, 640, 480);
  const auto unreadable = program.pictures() / "noise.jpg";
  write_damaged_jpeg(unreadable);
  program.start();

  // The background pass fails on both and leaves their markers.
  const auto summary = program.backfill();
  EXPECT_EQ(summary.at("generated"), 0);
  EXPECT_EQ(summary.at("skippedAtProcess"), 2);
  const auto marker = program.thumbs() / (thumb_request_hash(thumb_identity_key(only_ffmpeg.string()), 180) + ".fail");
  ASSERT_TRUE(fs::exists(marker));
  EXPECT_THAT(read_bytes(marker), StartsWith("thumb open failed: "));

  // The marker refuses only the urgent job: ffmpeg draws the picture, and again from its cache.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto a = program.thumb(only_ffmpeg);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(image_dims_of(decoded(a.value)), std::make_pair(180, 135));
  }
  EXPECT_EQ(count_of(program.process->stderr_text(), "imgff cache wrote"), 1u);

  // A file ffmpeg cannot read either ends in a failure that names the fallback; the fallback's
  // own marker keeps ffmpeg from running on it again.
  auto first = program.thumb(unreadable);
  ASSERT_FALSE(first.ok);
  EXPECT_EQ(first.error.substr(0, first.error.find(" ; ")), "thumbnail generation previously failed (cooldown)");
  EXPECT_THAT(first.error, HasSubstr(" ; ffmpeg fallback failed: "));
  auto second = program.thumb(unreadable);
  ASSERT_FALSE(second.ok);
  EXPECT_EQ(second.error,
            "thumbnail generation previously failed (cooldown) ; ffmpeg fallback failed: "
            "thumbnail generation previously failed (cooldown)");
}

TEST(UnusualSourcesIpc, APhotoReplacedByAnOlderFileBetweenTwoStartsGetsANewPicture) {
  const struct {
    const char* name;
    int width, height;  // of the file that takes the photo's place
    bool same_time_other_size;
  } cases[] = {
      {"restored from a backup, an hour older", 300, 200, false},
      {"another shot under the same name, same time", 400, 400, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program program;
    const auto photo = program.pictures() / "shot.jpg";
    write_gradient_jpeg(photo, 640, 480, 1);
    const auto first_time = fs::last_write_time(photo);
    program.start();
    auto made = program.thumb(photo);
    ASSERT_TRUE(made.ok) << made.error;
    EXPECT_EQ(image_dims_of(decoded(made.value)), std::make_pair(180, 135));
    program.stop();

    // While the program is closed, another file takes the photo's name (as `mv` or `cp -p` do).
    const auto other = program.home->root / "other.jpg";
    write_gradient_jpeg(other, c.width, c.height, 2);
    fs::rename(other, photo);
    fs::last_write_time(photo, c.same_time_other_size ? first_time : first_time - std::chrono::hours(1));

    program.start();
    for (const char* cmd : {"get_thumbnail_binary_disk_cache_only", "peek_thumbnail_cache"}) {
      auto a = program.ipc->invoke(cmd, {{"path", photo.string()}, {"size", 180}});
      ASSERT_TRUE(a.ok) << cmd << ": " << a.error;
      EXPECT_TRUE(a.value.is_null()) << cmd;
    }
    auto again = program.thumb(photo);
    ASSERT_TRUE(again.ok) << again.error;
    const auto expected = c.width == c.height ? std::make_pair(180, 180) : std::make_pair(180, 120);
    EXPECT_EQ(image_dims_of(decoded(again.value)), expected);
    // The new picture is kept, and the fast path answers it from now on.
    auto cached = program.ipc->invoke("get_thumbnail_binary_disk_cache_only", {{"path", photo.string()}, {"size", 180}});
    ASSERT_TRUE(cached.ok && !cached.value.is_null());
    EXPECT_EQ(decoded(cached.value), decoded(again.value));
    program.stop();
  }
}

/// Makes a folder keep nothing: as root a tiny tmpfs mounted over it and filled up (root writes
/// through any mode), otherwise its write permission taken away.
struct UnusableFolder {
  fs::path folder;
  bool mounted = false;
  explicit UnusableFolder(const fs::path& f) : folder(f) {
    fs::create_directories(folder);
    if (::geteuid() == 0) {
      if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=4k") != 0) {
        ADD_FAILURE() << "mount tmpfs: " << std::strerror(errno);
        return;
      }
      mounted = true;
      std::ofstream fill(folder / "filler", std::ios::binary);
      const std::string block(1024, 'f');
      for (int i = 0; i < 64 && fill.write(block.data(), block.size()); ++i) fill.flush();
    } else {
      fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
    }
  }
  ~UnusableFolder() {
    if (mounted) ::umount2(folder.c_str(), MNT_DETACH);
    else fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  }
};

TEST(UnusualSourcesIpc, AFolderThatKeepsNothingStillAnswersPicturesAndTheBackgroundPassStopsEarly) {
  Program program;
  for (int i = 0; i < 8; ++i) write_gradient_jpeg(program.pictures() / ("p" + std::to_string(i) + ".jpg"), 320, 240, i);
  UnusableFolder unusable(program.thumbs());
  program.start();

  // The picture made is answered, each time, though nothing can be stored.
  for (int i = 0; i < 3; ++i) {
    auto a = program.thumb(program.pictures() / ("p" + std::to_string(i) + ".jpg"));
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(image_dims_of(decoded(a.value)), std::make_pair(180, 135));
  }
  // The background pass stops at the first picture it cannot keep instead of decoding them all.
  const auto summary = program.backfill();
  EXPECT_EQ(summary.at("generated"), 0);
  EXPECT_EQ(summary.at("skippedAtProcess"), 1);
  EXPECT_TRUE(program.ipc->next_event("thumbnails_ready", 30s).has_value());
  const auto log = program.process->stderr_text();
  EXPECT_EQ(count_of(log, "[Background] Generating:"), 1u);
  // One line for the folder, not one a file.
  EXPECT_EQ(count_of(log, "cannot store thumbnails"), 1u) << log;
  EXPECT_EQ(count_of(log, "previously failed"), 0u);
}

}  // namespace
}  // namespace lumora::test
