// The cache store's commands through the real program: thumb_identity_key, clear_thumb_cache_for
// and rebuild_thumbnails, and the start-up purge of the cache folder.
#include <gtest/gtest.h>

#include "render_fixtures.hpp"
#include "support/lumora_process.hpp"

namespace lumora::test {
namespace {

using nlohmann::json;

// Runs the cache commands against a live program with a temporary home, and judges them by their
// replies and by which files remain in the cache folder. Members initialise in order, so thumbs
// can be derived from home. A test may seed that folder before it calls start(), which launches
// the program and then connects to it; until then ipc is null and no command can be sent.
struct CacheIpc {
  std::shared_ptr<TempHome> home = std::make_shared<TempHome>();
  fs::path thumbs = home->data / "com.user.lumora" / "thumbs";
  std::unique_ptr<LumoraProcess> process;
  std::unique_ptr<IpcClient> ipc;

  void start() {
    process = LumoraProcess::start({.home = home});
    ipc = IpcClient::connect(*process);
  }
  /// The cache file the program names for (key, size).
  fs::path file(const std::string& key, std::uint32_t size) const { return thumb_cache_file_for_key(thumbs, key, size); }
};

TEST(CacheCommandsIpc, IdentityKeyAndClearing) {
  CacheIpc t;
  t.start();
  const fs::path photo = t.home->root / "Photos" / "IMG 1.JPG";
  write_bytes(photo, std::string(2000, 'p'));
  const std::string canonical = fs::canonical(photo).string();

  // The dot segment and the outer blanks are gone from the reply: the key is the canonical path of
  // the trimmed text.
  auto key = t.ipc->invoke("thumb_identity_key", {{"path", "  " + (t.home->root / "Photos" / "." / "IMG 1.JPG").string() + " "}});
  ASSERT_TRUE(key.ok) << key.error;
  EXPECT_EQ(key.value, json(canonical));
  auto missing_arg = t.ipc->invoke("thumb_identity_key", json::object());
  ASSERT_FALSE(missing_arg.ok);
  EXPECT_TRUE(missing_arg.error.starts_with("invalid args `path` for command `thumb_identity_key`")) << missing_arg.error;

  // Each cache file gets 300 bytes, well over the 100-byte limit, so a later absence comes from
  // the command and not from the tiny-file rule.
  const auto fill = [&] {
    for (const std::uint32_t s : {64u, 180u, 200u, 1920u, 4096u}) {
      write_bytes(t.file(canonical, s), fake_jpeg(300));
      write_bytes(fail_marker_path(t.file(canonical, s)), "failed");
    }
  };
  // Reports the sizes whose cache file survived, and checks that each failure marker shared the
  // fate of its file.
  const auto left = [&] {
    std::set<std::uint32_t> sizes;
    for (const std::uint32_t s : {64u, 180u, 200u, 1920u, 4096u}) {
      if (fs::exists(t.file(canonical, s))) sizes.insert(s);
      EXPECT_EQ(fs::exists(t.file(canonical, s)), fs::exists(fail_marker_path(t.file(canonical, s)))) << s;
    }
    return sizes;
  };

  fill();
  auto cleared = t.ipc->invoke("clear_thumb_cache_for", {{"path", photo.string()}});
  ASSERT_TRUE(cleared.ok) << cleared.error;
  EXPECT_TRUE(cleared.value.is_null());
  // Without a size the command still drops 200, 1920 and 4096.
  EXPECT_EQ(left(), (std::set<std::uint32_t>{64, 180}));

  struct Case {
    json args;
    std::set<std::uint32_t> left;
  };
  // A blank entry is passed over without an error. Size 10 is clamped to 64, so 64 goes along with
  // 200, 1920 and 4096 and only 180 stays. A null size acts like an absent one, and an empty list
  // clears nothing.
  const std::vector<Case> cases = {
      {{{"paths", {"   ", photo.string()}}}, {64, 180}},
      {{{"paths", {photo.string()}}, {"size", 10}}, {180}},
      {{{"paths", {photo.string()}}, {"size", nullptr}}, {64, 180}},
      {{{"paths", json::array()}}, {64, 180, 200, 1920, 4096}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    fill();
    auto rebuilt = t.ipc->invoke("rebuild_thumbnails", c.args);
    ASSERT_TRUE(rebuilt.ok) << rebuilt.error;
    EXPECT_TRUE(rebuilt.value.is_null());
    EXPECT_EQ(left(), c.left);
  }
  for (const json& bad : {json::object(), json{{"paths", "one path"}}, json{{"paths", {photo.string()}}, {"size", -1}}}) {
    auto refused = t.ipc->invoke("rebuild_thumbnails", bad);
    EXPECT_FALSE(refused.ok) << bad.dump();
    EXPECT_TRUE(refused.error.starts_with("invalid args `")) << refused.error;
  }
}

TEST(CacheCommandsIpc, StartupPurgeEndsCooldownsAndDropsTinyFiles) {
  CacheIpc t;
  write_bytes(t.thumbs / "aaaa.fail", "thumb open failed: x");
  // At 4000 bytes this marker can only go because of its extension, here in capitals.
  write_bytes(t.thumbs / "bbbb.FAIL", std::string(4000, 'f'));
  write_bytes(t.thumbs / "cccc.jpg", std::string(100, 'c'));
  write_bytes(t.thumbs / "dddd.jpg", fake_jpeg(101));
  t.start();
  // The purge runs in the setup hook, before the first command is answered.
  auto key = t.ipc->invoke("thumb_identity_key", {{"path", "/"}});
  ASSERT_TRUE(key.ok) << key.error;
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(t.thumbs)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"dddd.jpg"}));
}

}  // namespace
}  // namespace lumora::test
