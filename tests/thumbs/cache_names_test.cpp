// Cache file names (checked against the b3sum tool), identity keys, size candidates and the path
// predicates of the thumbnail cache store.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/known_folders.hpp"
#include "core/path_keys.hpp"
#include "render_fixtures.hpp"

namespace lumora::test {
namespace {

// Rebuilds by hand the bytes that go into each kind of cache name, hashes them with the external
// b3sum tool and compares the result with the store's own names, so a changed field, width or
// order shows at once. The integers in those bytes have a fixed width and run lowest byte first:
// le(200, 4) gives C8 00 00 00. The remaining tests pin down the identity key that feeds the
// names, the sizes a lookup tries, temporary names, the cache folder check and the path
// predicates.
std::string le(std::uint64_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  return out;
}

/// The BLAKE3 hex of the bytes, as the b3sum tool computes it.
std::string b3sum_of(const ThumbTempDir& dir, const std::string& bytes) {
  const fs::path file = dir / "hashed.bin";
  write_bytes(file, bytes);
  auto [rc, out] = run_capture({"b3sum", "--no-names", file.string()});
  // EXPECT and not ASSERT, since gtest's fatal macros return void and cannot stand in a function
  // that returns a string.
  EXPECT_EQ(rc, 0);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST(CacheNames, GenericNameIsBlake3OfTagSizeAndKey) {
  ThumbTempDir dir;
  struct Case {
    std::string key;
    std::uint32_t size;
  };
  const std::vector<Case> cases = {
      {"abc", 200},
      {"/home/user/Pictures/IMG_0001.JPG", 180},
      {"/photos/日本語/写真.jpg", 4096},
      {"", 64},
      {"/a/b", 0xFFFFFFFFu},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // For key abc and size 200 the hashed bytes are 04, then C8 00 00 00, then 61 62 63: eight in
    // all.
    const std::string hashed = std::string("\x04", 1) + le(c.size, 4) + c.key;
    ASSERT_EQ(hashed.size(), 1 + 4 + c.key.size());
    const std::string expected = b3sum_of(dir, hashed);
    EXPECT_EQ(thumb_key_hash(c.key, c.size), expected);
    EXPECT_EQ(thumb_cache_file_for_key("/cache", c.key, c.size), fs::path("/cache") / (expected + ".jpg"));
  }
  // Neighbouring sizes give unrelated names.
  EXPECT_NE(thumb_key_hash("abc", 200).substr(0, 8), thumb_key_hash("abc", 201).substr(0, 8));
}

TEST(CacheNames, ContentHashMatchesB3sum) {
  ThumbTempDir dir;
  // 5000 bytes span five BLAKE3 chunks of 1024, so the joining of chunks is tested as well as the
  // one-chunk case.
  for (const std::string bytes : {std::string(), std::string("lumora"), std::string(5000, '\xAB')}) {
    EXPECT_EQ(blake3_hex(bytes), b3sum_of(dir, bytes));
  }
}

TEST(CacheNames, VideoAndImgffFamiliesHashTheirPrefixes) {
  ThumbEnv env;
  const fs::path source = env / "clips" / "Clip 1.mp4";
  write_bytes(source, std::string(1234, 'v'));
  // The extra 999 ns must not reach the imgff name, which holds whole seconds.
  set_mtime_ns(source, 1'700'000'123LL * one_second_ns + 999);
  const std::string key = thumb_identity_key(source.string());
  ASSERT_EQ(key, path_identity_key(fs::canonical(source).string()));

  // The video name holds neither the time nor the length of the source, only a fixed text, the
  // size and the key.
  const std::string video = std::string("video") + "_ULTRA_HQ_V13_FULLDIGEST_SHORTFIRST_Q1" + "\x04" + le(256, 4) + key;
  EXPECT_EQ(video_thumb_cache_path(env.app, source.string(), 256), env.cache() / (b3sum_of(env.dir, video) + ".jpg"));

  // Here the seconds and the byte length, eight bytes each, stand between the size and the key, so
  // an edited source gets another name and its old file is simply no longer found.
  const std::string imgff = std::string("imgff") + "\x04" + le(200, 4) + le(1'700'000'123, 8) + le(1234, 8) + key;
  EXPECT_EQ(imgff_cache_path(env.app, source.string(), 200), env.cache() / (b3sum_of(env.dir, imgff) + ".jpg"));

  // A new modification time names a new imgff file; the generic name stays.
  const fs::path generic = thumb_cache_path(env.app, source.string(), 200);
  const fs::path before = imgff_cache_path(env.app, source.string(), 200);
  set_mtime_ns(source, 1'700'000'124LL * one_second_ns);
  EXPECT_NE(imgff_cache_path(env.app, source.string(), 200), before);
  EXPECT_EQ(thumb_cache_path(env.app, source.string(), 200), generic);

  // A missing source: time and length 0.
  const std::string gone = (env / "missing.gif").string();
  const std::string missing = std::string("imgff") + "\x04" + le(200, 4) + le(0, 8) + le(0, 8) + path_identity_key(gone);
  EXPECT_EQ(imgff_cache_path(env.app, gone, 200), env.cache() / (b3sum_of(env.dir, missing) + ".jpg"));
}

TEST(CacheNames, IdentityKeyFollowsTheCanonicalPathAndKeepsCase) {
  ThumbEnv env;
  write_bytes(env / "Pics" / "a.JPG", "x");
  write_bytes(env / "Pics" / "A.jpg", "y");
  fs::create_directory_symlink(env / "Pics", env / "link");
  const std::string canonical = fs::canonical(env / "Pics" / "a.JPG").string();

  // A dot, a parent step, a linked folder and outer blanks, the ideographic space U+3000 among
  // them, all lead to one key and so to one cache file.
  for (const std::string spelling : {(env / "Pics" / "a.JPG").string(), (env / "Pics" / "." / "a.JPG").string(),
                                     (env / "Pics" / ".." / "Pics" / "a.JPG").string(), (env / "link" / "a.JPG").string(),
                                     "  " + (env / "Pics" / "a.JPG").string() + " \u3000"}) {
    SCOPED_TRACE(spelling);
    EXPECT_EQ(thumb_identity_key(spelling), canonical);
    EXPECT_EQ(thumb_cache_path(env.app, spelling, 200), thumb_cache_path(env.app, canonical, 200));
  }
  // Letter case names another file here.
  EXPECT_NE(thumb_identity_key((env / "Pics" / "A.jpg").string()), canonical);
  // The untrimmed form resolves the blanks as part of the name.
  EXPECT_EQ(thumb_identity_key_untrimmed(" " + canonical), path_identity_key(" " + canonical));
  // A missing file keeps its given text, trailing slash removed.
  EXPECT_EQ(thumb_identity_key("/no/such/dir/"), "/no/such/dir");
}

TEST(CacheNames, SizeCandidates) {
  struct Case {
    std::uint32_t size;
    std::vector<std::uint32_t> expected;
  };
  // The asked size, clamped to the range 64 to 4096, comes first. The fixed list 180, 200, 220,
  // 256, 320, 400 follows in order, without a size already placed: 10 becomes 64, and 400 moves
  // from the end to the front.
  const std::vector<Case> cases = {
      {200, {200, 180, 220, 256, 320, 400}},
      {1920, {1920, 180, 200, 220, 256, 320, 400}},
      {10, {64, 180, 200, 220, 256, 320, 400}},
      {180, {180, 200, 220, 256, 320, 400}},
      {5000, {4096, 180, 200, 220, 256, 320, 400}},
      {400, {400, 180, 200, 220, 256, 320}},
  };
  for (const auto& c : cases) EXPECT_EQ(thumb_size_candidates(c.size), c.expected) << c.size;
}

TEST(CacheNames, TemporaryNameSitsBesideTheTarget) {
  const std::string pid = std::to_string(::getpid());
  struct Case {
    fs::path target;
    std::string prefix;
  };
  // A target without an extension, or with one that is not valid UTF-8, gets bin in that place.
  const std::vector<Case> cases = {
      {"/c/abc.jpg", "/c/abc.jpg.tmp." + pid + "."},
      {"/c/abc.fail", "/c/abc.fail.tmp." + pid + "."},
      {"/c/x", "/c/x.bin.tmp." + pid + "."},
      {"/c/y.\xff", "/c/y.bin.tmp." + pid + "."},
  };
  for (const auto& c : cases) {
    const std::string temp = cache_temp_path(c.target).string();
    ASSERT_TRUE(temp.starts_with(c.prefix)) << temp;
    const std::string ns = temp.substr(c.prefix.size());
    EXPECT_FALSE(ns.empty());
    EXPECT_EQ(ns.find_first_not_of("0123456789"), std::string::npos) << temp;
  }
}

TEST(CacheNames, CacheFolderTest) {
  ThumbEnv env;
  const fs::path folder = env / "data" / "com.user.lumora" / "thumbs";
  struct Case {
    fs::path path;
    bool inside;
  };
  // The folder with a 2 appended shares its text as a prefix but lies outside, so a match must end
  // at a separator. Letter case counts too.
  const std::vector<Case> cases = {
      {folder, true},
      {folder.string() + "/", true},
      {folder / "abc.jpg", true},
      {folder / "sub" / "deeper.jpg", true},
      {folder.string() + "2", false},
      {folder.string() + "2/x.jpg", false},
      {folder.parent_path(), false},
      {env / "data" / "com.user.lumora" / "Thumbs" / "a.jpg", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_in_thumb_cache_dir(env.app, c.path), c.inside) << c.path;
  EXPECT_EQ(thumb_cache_dir_key(env.app), folder.string());
  // The test itself creates nothing.
  EXPECT_FALSE(fs::exists(folder));
  // thumbs_dir creates the folder, so it may run only after the check above.
  EXPECT_EQ(thumbs_dir(env.app), folder);
  EXPECT_TRUE(fs::is_directory(folder));
}

TEST(CacheNames, KindPredicatesAndLogNames) {
  struct Kind {
    std::string path;
    bool video, pdf;
    std::string extension;
  };
  // thumb_path_extension gives the lower-cased text after the last dot of the whole path, so
  // /i.d/name yields d/name and a path without a dot yields itself. The predicates are stricter:
  // /d/.pdf is no PDF, as its only dot leads the name.
  const std::vector<Kind> kinds = {
      {"/v/a.mp4", true, false, "mp4"},      {"/v/a.MOV", true, false, "mov"},   {"/v/a.m4v", true, false, "m4v"},
      {"/v/a.WebM", true, false, "webm"},    {"/v/a.mkv", false, false, "mkv"},  {"/v/mp4", false, false, "/v/mp4"},
      {"/d/a.PDF", false, true, "pdf"},      {"/d/a.pdfx", false, false, "pdfx"}, {"/d/.pdf", false, false, "pdf"},
      {"/i/photo.GIF", false, false, "gif"}, {"/i.d/name", false, false, "d/name"},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.path);
    EXPECT_EQ(is_video_path(k.path), k.video);
    EXPECT_EQ(is_pdf_path(k.path), k.pdf);
    EXPECT_EQ(thumb_path_extension(k.path), k.extension);
  }
  EXPECT_EQ(path_file_name_text("/a/b/c.jpg"), "c.jpg");
  EXPECT_EQ(path_file_name_text("/a/b/"), "b");
  // When the name is not valid UTF-8, the whole path comes back instead.
  EXPECT_EQ(path_file_name_text("/a/b\xff.jpg"), "/a/b\xff.jpg");
  // A backslash is part of a Linux file name: ffmpeg gets the path as it is.
  EXPECT_EQ(to_backslash_path_string("/a/b\\c.mp4"), "/a/b\\c.mp4");

  std::unordered_set<std::string> seen;
  std::vector<std::string> keys;
  // The set remembers what was seen, and the vector keeps the order of first sight.
  for (const char* k : {"b", "a", "b", "c", "a"}) push_unique_key(seen, keys, k);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c"}));
}

}  // namespace
}  // namespace lumora::test
