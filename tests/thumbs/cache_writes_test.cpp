// A cache folder that refuses writes (read-only, or full): the generators still answer the
// pictures they made, and the refusal is reported once for the folder until a write there
// succeeds again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include "library/library_fixtures.hpp"
#include "render_fixtures.hpp"

namespace lumora::test {
namespace {

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

constexpr const char* kRefusal = "cannot store thumbnails";

/// Turns the folder's refusal on and off: a folder without write permission (seen as a plain
/// user when the test runs as root), or, as root, a tiny tmpfs filled to the last byte.
struct Refusal {
  virtual ~Refusal() = default;
  virtual void refuse() = 0;
  virtual void allow() = 0;
};

struct ReadOnly : Refusal {
  fs::path folder;
  explicit ReadOnly(fs::path f) : folder(std::move(f)) {}
  void refuse() override { fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec |
                                                      fs::perms::group_read | fs::perms::group_exec |
                                                      fs::perms::others_read | fs::perms::others_exec,
                                           fs::perm_options::replace); }
  void allow() override { fs::permissions(folder, fs::perms::all, fs::perm_options::replace); }
  ~ReadOnly() override { allow(); }
};

struct Full : Refusal {
  fs::path folder;
  bool mounted = false;
  explicit Full(fs::path f) : folder(std::move(f)) {
    mounted = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=4k,mode=0777") == 0;
  }
  void refuse() override {
    std::ofstream fill(folder / "filler", std::ios::binary);
    const std::string block(1024, 'f');
    for (int i = 0; i < 64 && fill.write(block.data(), block.size()); ++i) fill.flush();
  }
  void allow() override { fs::remove(folder / "filler"); }
  ~Full() override {
    if (mounted) ::umount2(folder.c_str(), MNT_DETACH);
  }
};

TEST(CacheWrites, AFolderThatRefusesWritesStillGetsItsPicturesAnsweredAndIsReportedOnce) {
  const bool root = ::geteuid() == 0;
  for (const char* kind : {"read-only", "full"}) {
    SCOPED_TRACE(kind);
    if (std::string_view(kind) == "full" && !root) continue;  // a tmpfs needs root
    ThumbEnv env;
    fs::permissions(env.dir.path, fs::perms::all, fs::perm_options::replace);
    std::vector<fs::path> photos;
    for (int i = 0; i < 3; ++i) {
      photos.push_back(env / ("p" + std::to_string(i) + ".jpg"));
      save(noise_image(160, 120), photos.back());
    }
    const fs::path folder = env.cache();
    fs::permissions(folder.parent_path(), fs::perms::all, fs::perm_options::replace);
    std::unique_ptr<Refusal> refusal;
    if (std::string_view(kind) == "full") {
      auto full = std::make_unique<Full>(folder);
      ASSERT_TRUE(full->mounted) << std::strerror(errno);
      refusal = std::move(full);
    } else {
      refusal = std::make_unique<ReadOnly>(folder);
    }
    // Root writes through any permission: the read-only folder is met as a plain user.
    const bool as_plain = std::string_view(kind) == "read-only";
    const auto make = [&](const fs::path& photo) {
      std::optional<AsPlainUser> plain;
      if (as_plain) plain.emplace();
      return generate_thumb_into_cache(env.app, photo.string(), 60, thumb_cache_path(env.app, photo.string(), 60),
                                       nullptr, std::nullopt);
    };
    refusal->refuse();
    ::testing::internal::CaptureStderr();
    for (const auto& photo : {photos[0], photos[1]}) {
      auto bytes = make(photo);
      ASSERT_TRUE(bytes) << bytes.error();
      const auto picture = decode(*bytes);
      EXPECT_EQ(std::make_pair(picture.width(), picture.height()), std::make_pair(60, 45));
      EXPECT_FALSE(fs::exists(thumb_cache_path(env.app, photo.string(), 60)));
    }
    EXPECT_TRUE(cache_folder_refuses_writes(folder));
    // Once the folder keeps a picture again, a later refusal is reported anew.
    refusal->allow();
    ASSERT_TRUE(make(photos[2]));
    EXPECT_TRUE(fs::exists(thumb_cache_path(env.app, photos[2].string(), 60)));
    EXPECT_FALSE(cache_folder_refuses_writes(folder));
    fs::remove(thumb_cache_path(env.app, photos[2].string(), 60));
    refusal->refuse();
    ASSERT_TRUE(make(photos[0]));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(log, kRefusal), 2u) << log;
  }
}

}  // namespace
}  // namespace lumora::test
