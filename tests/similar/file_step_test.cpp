// The per-file step: the fast path, fitting entries along the key list, the hash image (fresh,
// stale, undecodable, failed) and the failure markers it leaves.
#include <gtest/gtest.h>

#include "similar/similar_fixtures.hpp"

namespace lumora::test {
namespace {

struct StepEnv {
  ThumbEnv env;
  DHashCache dhash, phash;
  Sha256Cache content;
  FingerprintResult run(const fs::path& path) {
    const SimilarSearchContext context{&env.app, &dhash, &phash, &content};
    return hash_file_sha256_phash(context, 3, path.string());
  }
  fs::path thumb(const fs::path& path) { return thumb_cache_path(env.app, path.string(), 180); }
};

std::uint64_t stat_size(const fs::path& p) { return fs::file_size(p); }

// The three entries under the primary key give the fingerprint without any image, but only
// while each fits the file as it is now: an edited or replaced file is hashed again.
TEST(SimilarFileStep, FastPathOnlyWhileItsEntriesFitTheFile) {
  StepEnv s;
  const fs::path photo = s.env / "photo.jpg";
  save(scene_image(400, 300, 1), photo);
  set_mtime_s(photo, 1700000000);
  const std::uint64_t size = stat_size(photo);
  const std::string key = similar_cache_keys(photo.string()).front();
  const struct {
    const char* name;
    std::uint64_t mtime, size;
    bool fast;
  } cases[] = {
      {"made from this version", 1700000000, size, true},
      {"time 0 on record: hashed again", 0, size, false},
      {"size 0 on record: hashed again", 1700000000, 0, false},
      {"the file was changed later", 1600000000, size, false},
      {"the file was replaced within the same second", 1700000000, size + 7, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.dhash[key] = {11, c.mtime, c.size};
    s.phash[key] = {22, c.mtime, c.size};
    s.content[key] = {content_key_from_metadata(1, 2), c.mtime, c.size};
    fs::remove(s.thumb(photo));
    const auto r = s.run(photo);
    ASSERT_TRUE(r.fingerprint);
    EXPECT_EQ(r.index, 3u);
    EXPECT_EQ(r.fingerprint->path, photo.string());
    EXPECT_EQ(r.fingerprint->cache_key, key);
    EXPECT_EQ(r.fingerprint->mtime, 1700000000u);  // the file's own, stored with the new entries
    EXPECT_EQ(r.fingerprint->size, size);
    if (c.fast) {
      EXPECT_EQ(r.fingerprint->dhash, 11u);
      EXPECT_EQ(r.fingerprint->phash, 22u);
      EXPECT_EQ(r.fingerprint->content_key, content_key_from_metadata(1, 2));
      EXPECT_TRUE(r.dhash_cached && r.phash_cached && r.content_cached);
      EXPECT_EQ(r.dhash_ms + r.phash_ms, 0u);
      EXPECT_FALSE(fs::exists(s.thumb(photo)));  // no image was loaded
    } else {
      const auto thumb = decode_text(read_text(s.thumb(photo)));
      EXPECT_EQ(r.fingerprint->dhash, dhash64(thumb));
      EXPECT_EQ(r.fingerprint->phash, phash64(thumb));
      EXPECT_EQ(r.fingerprint->content_key, content_key_from_metadata(size, 1700000000));
      EXPECT_FALSE(r.dhash_cached || r.phash_cached || r.content_cached);
    }
  }

  // A file deleted after its entries were stored is left out.
  s.dhash[key] = {11, 1700000000, size};
  s.phash[key] = {22, 1700000000, size};
  s.content[key] = {content_key_from_metadata(1, 2), 1700000000, size};
  fs::remove(photo);
  fs::remove(s.thumb(photo));
  EXPECT_FALSE(s.run(photo).fingerprint);
}

// A file listed for the search and gone before its step is left out, whatever the caches still
// hold for it: its thumbnail, entries from this version, or the zeros an older build stored when
// it could not read a file's metadata. A name with a trailing blank that is gone stands for the
// file under the trimmed name, whose own time and size go with its fingerprint.
TEST(SimilarFileStep, AFileGoneBeforeItsStep) {
  StepEnv s;
  const fs::path photo = s.env / "gone.jpg";
  save(scene_image(400, 300, 1), photo);
  const std::string key = similar_cache_keys(photo.string()).front();
  const struct {
    const char* name;
    bool thumb, zeros;
  } cases[] = {
      {"its thumbnail is still cached", true, false},
      {"zeros on record under its key", false, true},
      {"both", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    save(scene_image(400, 300, 1), photo);
    s.dhash.clear();
    s.phash.clear();
    s.content.clear();
    fs::remove(s.thumb(photo));
    if (c.thumb) {
      ASSERT_TRUE(generate_thumb_into_cache(s.env.app, photo.string(), 180, s.thumb(photo)));
    }
    if (c.zeros) {
      s.dhash[key] = {11, 0, 0};
      s.phash[key] = {22, 0, 0};
      s.content[key] = {content_key_from_metadata(0, 0), 0, 0};
    }
    fs::remove(photo);
    EXPECT_FALSE(s.run(photo).fingerprint);
  }

  const fs::path trimmed = s.env / "a.jpg";
  const fs::path blank = s.env / "a.jpg ";
  save(scene_image(400, 300, 2), trimmed);
  set_mtime_s(trimmed, 1700000000);
  const auto r = s.run(blank);
  ASSERT_TRUE(r.fingerprint);
  EXPECT_EQ(r.fingerprint->path, blank.string());
  EXPECT_EQ(r.fingerprint->cache_key, similar_cache_keys(trimmed.string()).front());
  EXPECT_EQ(r.fingerprint->mtime, 1700000000u);
  EXPECT_EQ(r.fingerprint->size, stat_size(trimmed));
  EXPECT_EQ(r.fingerprint->dhash, dhash64(decode_text(read_text(s.thumb(trimmed)))));
}

TEST(SimilarFileStep, FittingEntriesAndTheThumbnail) {
  StepEnv s;
  const fs::path photo = s.env / "photo.jpg";
  save(scene_image(400, 300, 1), photo);
  set_mtime_s(photo, 1700000000);
  const auto keys = similar_cache_keys(photo.string());
  const std::uint64_t size = stat_size(photo);
  // Without a content entry the metadata is read; the dHash entry under the primary key is for
  // another version of the file and is passed over; the pHash fits under a secondary key.
  s.dhash[keys[0]] = {99, 1600000000, size};
  s.phash[keys[2]] = {77, 1700000000, size};
  const auto r = s.run(photo);
  ASSERT_TRUE(r.fingerprint);
  const auto thumb = decode_text(read_text(s.thumb(photo)));
  EXPECT_EQ(thumb.width(), 180);
  EXPECT_EQ(r.fingerprint->dhash, dhash64(thumb));
  EXPECT_EQ(r.fingerprint->phash, 77u);
  EXPECT_EQ(r.fingerprint->size, size);
  EXPECT_EQ(r.fingerprint->mtime, 1700000000u);
  EXPECT_EQ(r.fingerprint->content_key, content_key_from_metadata(size, 1700000000));
  EXPECT_FALSE(r.dhash_cached);
  EXPECT_TRUE(r.phash_cached);
  EXPECT_FALSE(r.content_cached);

  // A fitting content entry is taken, and both hashes found means no image is loaded.
  s.content[keys.back()] = {content_key_from_metadata(5, 5), 1700000000, size};
  s.dhash[keys[0]] = {98, 1700000000, size};
  fs::remove(s.thumb(photo));
  const auto again = s.run(photo);
  ASSERT_TRUE(again.fingerprint);
  EXPECT_EQ(again.fingerprint->content_key, content_key_from_metadata(5, 5));
  EXPECT_EQ(again.fingerprint->dhash, 98u);
  EXPECT_FALSE(fs::exists(s.thumb(photo)));
}

TEST(SimilarFileStep, HashImageCases) {
  StepEnv s;
  const fs::path photo = s.env / "photo.jpg";
  save(scene_image(400, 300, 2), photo);
  const fs::path other = s.env / "other.jpg";
  save(scene_image(400, 300, 0), other);

  // A thumbnail older than its source is made again from the source.
  const fs::path thumb = s.thumb(photo);
  auto old_bytes = generate_thumb_into_cache(s.env.app, other.string(), 180, thumb);
  ASSERT_TRUE(old_bytes);
  set_mtime_ns(thumb, now_ns() - 3600 * one_second_ns);
  const auto fresh = s.run(photo);
  ASSERT_TRUE(fresh.fingerprint);
  const auto remade = decode_text(read_text(thumb));
  EXPECT_EQ(fresh.fingerprint->dhash, dhash64(remade));
  EXPECT_NE(read_text(thumb), bytes_text(*old_bytes));

  // A thumbnail of a file since replaced by an older one (a restore, a `cp -p`) is made again:
  // the cache file is newer than the source, but made from another version of it.
  const fs::path restored = s.env / "restored.jpg";
  save(scene_image(400, 300, 1), restored);
  auto before = generate_thumb_into_cache(s.env.app, restored.string(), 180, s.thumb(restored));
  ASSERT_TRUE(before);
  save(scene_image(400, 300, 3), restored);
  set_mtime_ns(restored, now_ns() - 7200 * one_second_ns);
  const auto after = s.run(restored);
  ASSERT_TRUE(after.fingerprint);
  EXPECT_NE(read_text(s.thumb(restored)), bytes_text(*before));
  EXPECT_EQ(after.fingerprint->dhash, dhash64(decode_text(read_text(s.thumb(restored)))));
  EXPECT_NE(after.fingerprint->dhash, dhash64(decode_text(bytes_text(*before))));

  // A cached thumbnail that does not decode: left out, and no failure marker.
  const fs::path broken = s.env / "broken-thumb.jpg";
  save(scene_image(64, 64, 1), broken);
  write_bytes(s.thumb(broken), recorded_for(broken, fake_jpeg(400)));
  EXPECT_FALSE(s.run(broken).fingerprint);
  EXPECT_FALSE(fs::exists(fail_marker_path(s.thumb(broken))));

  // A fresh failure marker and no thumbnail: left out without trying.
  const fs::path marked = s.env / "marked.jpg";
  save(scene_image(64, 64, 1), marked);
  write_fail_marker(s.thumb(marked), "earlier failure");
  EXPECT_FALSE(s.run(marked).fingerprint);
  EXPECT_FALSE(fs::exists(s.thumb(marked)));

  // A source that cannot be decoded: the generation error becomes the marker.
  const fs::path damaged = s.env / "damaged.jpg";
  write_bytes(damaged, fake_jpeg(5000));
  EXPECT_FALSE(s.run(damaged).fingerprint);
  EXPECT_TRUE(fail_marker_is_fresh(s.thumb(damaged), fail_marker_limit_secs));
  EXPECT_FALSE(read_text(fail_marker_path(s.thumb(damaged))).empty());
}

}  // namespace
}  // namespace lumora::test
