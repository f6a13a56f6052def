// The hash caches: reading (object and array entries, every malformed form empties the map),
// writing and saving, the key list, the fitting rule, and the content key of metadata.
#include <gtest/gtest.h>

#include "core/path_keys.hpp"
#include "similar/similar_fixtures.hpp"

namespace lumora::test {
namespace {

// The length matches a 32-byte digest written in hex, but the parser takes other keys too: tests
// below read back "k" and a key with a quote in it.
const std::string kKey = std::string(64, 'a');

// The strictness covers an entry's own members. Inside an ignored member, nesting and numbers such
// as -2.5 are skipped, while the same number form in mtime empties the map. Likewise a repeated
// key keeps its last entry, but a member repeated within one entry is an error.
TEST(SimilarCache, ReadingDhashFiles) {
  // The positional order is hash, mtime, size, the same order the array form uses in the file.
  const DHashCache one = {{kKey, {7, 1700000000, 1234}}};
  const struct {
    const char* name;
    std::string text;
    DHashCache want;
  } cases[] = {
      // valid
      {"object entry", R"({"K":{"hash":7,"mtime":1700000000,"size":1234}})", one},
      {"members in any order", R"({"K":{"size":1234,"hash":7,"mtime":1700000000}})", one},
      {"array entry", R"({"K":[7,1700000000,1234]})", one},
      {"other members are ignored", R"({"K":{"hash":7,"x":{"y":[1,-2.5,null]},"mtime":1700000000,"size":1234,"z":"s"}})", one},
      {"whitespace around", " \t\r\n{\"K\":[7,1700000000,1234]}\n ", one},
      {"a repeated key keeps the last", R"({"K":[1,2,3],"K":[7,1700000000,1234]})", one},
      {"largest u64", R"({"K":[18446744073709551615,0,0]})", {{kKey, {~std::uint64_t{0}, 0, 0}}}},
      {"empty object", "{}", {}},
      // invalid: the whole file counts as empty
      {"trailing comma", R"({"K":[7,1700000000,1234],})", {}},
      {"negative number", R"({"K":[7,-1,1234]})", {}},
      {"fractional number", R"({"K":[7,1.5,1234]})", {}},
      {"exponent", R"({"K":[7,1e3,1234]})", {}},
      {"above u64", R"({"K":[18446744073709551616,0,0]})", {}},
      {"missing size", R"({"K":{"hash":7,"mtime":1700000000}})", {}},
      {"repeated member", R"({"K":{"hash":7,"hash":8,"mtime":1,"size":2}})", {}},
      {"array of two", R"({"K":[7,1700000000]})", {}},
      {"array of four", R"({"K":[7,1700000000,1234,5]})", {}},
      {"string number", R"({"K":["7",1700000000,1234]})", {}},
      {"entry is a number", R"({"K":7})", {}},
      {"top level array", "[]", {}},
      {"text after the object", R"({} x)", {}},
      {"empty file", "", {}},
      {"one bad entry spoils the rest", R"({"K":[7,1700000000,1234],"L":{"hash":1}})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.text;
    // The search restarts from the front after each replacement, so the repeated-key case gets
    // both its keys filled in. It ends because the replacement holds only lowercase letters and
    // can't match "K" again.
    for (std::size_t at; (at = text.find("\"K\"")) != std::string::npos;) text.replace(at, 3, "\"" + kKey + "\"");
    // A malformed text and a valid "{}" give the same empty map, so a caller can't tell them apart
    // from the result.
    EXPECT_EQ(parse_dhash_cache(text), c.want);
  }
}

TEST(SimilarCache, ReadingContentKeyFiles) {
  // The list reads 0,8,16 up to 248, so each value fits a byte and differs from its neighbours,
  // which would expose a shifted or reordered read. Cutting at the last comma drops 248 and leaves
  // 31 values. The case above 255 replaces the leading 0 with 256, keeping the count at 32 so that
  // only the range is wrong.
  std::string bytes32, bytes31;
  for (int i = 0; i < 32; ++i) bytes32 += (i ? "," : "") + std::to_string(i * 8);
  bytes31 = bytes32.substr(0, bytes32.rfind(','));
  Sha256CacheEntry entry;
  for (int i = 0; i < 32; ++i) entry.sha256[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 8);
  entry.mtime = 5;
  entry.size = 6;
  const Sha256Cache one = {{"k", entry}};
  const struct {
    const char* name;
    std::string text;
    Sha256Cache want;
  } cases[] = {
      {"object entry", R"({"k":{"sha256":[)" + bytes32 + R"(],"mtime":5,"size":6}})", one},
      {"array entry", R"({"k":[[)" + bytes32 + R"(],5,6]})", one},
      {"31 bytes", R"({"k":{"sha256":[)" + bytes31 + R"(],"mtime":5,"size":6}})", {}},
      {"33 bytes", R"({"k":{"sha256":[)" + bytes32 + R"(,1],"mtime":5,"size":6}})", {}},
      {"a byte above 255", R"({"k":{"sha256":[256)" + bytes32.substr(1) + R"(],"mtime":5,"size":6}})", {}},
      {"sha256 as a number", R"({"k":{"sha256":5,"mtime":5,"size":6}})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_sha256_cache(c.text), c.want);
  }
}

TEST(SimilarCache, WritingIsCompactAndReadsBack) {
  // The largest u64 would lose digits if it passed through a double, and the quote in the second
  // key has to be escaped to read back.
  const DHashCache d = {{kKey, {~std::uint64_t{0}, 1700000000, 1234}}, {"b\"q", {1, 0, 2}}};
  const std::string text = serialize_dhash_cache(d);
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);
  EXPECT_EQ(parse_dhash_cache(text), d);
  EXPECT_EQ(serialize_dhash_cache({{kKey, {1, 2, 3}}}), "{\"" + kKey + "\":{\"hash\":1,\"mtime\":2,\"size\":3}}");
  // The argument order differs: content_key_from_metadata takes size then mtime, while the entry
  // stores mtime then size. Here the size is 9 and the mtime 8 in both places.
  Sha256Cache s = {{kKey, {content_key_from_metadata(9, 8), 8, 9}}};
  EXPECT_EQ(parse_sha256_cache(serialize_sha256_cache(s)), s);
  EXPECT_EQ(serialize_dhash_cache({}), "{}");
}

TEST(SimilarCache, SavingReplacesTheFileWhole) {
  ThumbEnv env;
  // The directory is optional and is dereferenced from here on, so the test stops if there is
  // none.
  ASSERT_TRUE(env.app.local_data_dir());
  fs::create_directories(*env.app.local_data_dir());
  EXPECT_TRUE(load_dhash_cache(env.app).empty());  // missing file
  const DHashCache d = {{kKey, {1, 2, 3}}};
  save_dhash_cache(env.app, d);
  // Saving an empty map still writes a file, which the listing below expects to find.
  save_phash_cache(env.app, {});
  save_sha256_cache(env.app, {{kKey, {content_key_from_metadata(1, 2), 2, 1}}});
  EXPECT_EQ(dhash_cache_path(env.app), *env.app.local_data_dir() / "dhash_cache.json");
  EXPECT_EQ(load_dhash_cache(env.app), d);
  EXPECT_TRUE(load_phash_cache(env.app).empty());
  EXPECT_EQ(load_sha256_cache(env.app).size(), 1u);
  // The exact list also proves that no temporary file stays behind after the saves. Directory
  // order is unspecified, hence the sort.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(*env.app.local_data_dir()))
    if (e.is_regular_file()) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dhash_cache.json", "phash_cache.json", "sha256_cache.json"}));
}

TEST(SimilarCache, KeyLists) {
  ThumbEnv env;
  // A key is the BLAKE3 hash of a tag byte, the thumbnail size 180 (0xB4) as four little-endian
  // bytes, and the path. The explicit length 4 keeps the zero bytes, which would otherwise end the
  // string after the first byte.
  auto tagged = [](char tag, const std::string& text) {
    return blake3_hex(std::string(1, tag) + std::string("\xB4\x00\x00\x00", 4) + text);
  };
  // A path that resolves to itself: the tag-4 key of its one variant is the primary key itself.
  const std::string plain = "/p/a.jpg";
  const auto keys = similar_cache_keys(plain);
  // Order matters, since a lookup takes the first fitting entry. The length 21 is the 17
  // characters of the prefix plus the four size bytes.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      tagged('\x04', plain), tagged('\x01', plain), tagged('\x02', plain), tagged('\x03', plain),
                      blake3_hex(std::string("lum-perceptual-v1\xB4\x00\x00\x00", 21) + path_identity_key(plain))}));
  // Through a link the primary key names the file behind it, so all six keys are distinct.
  save(scene_image(40, 30), env / "real.jpg");
  fs::create_symlink(env / "real.jpg", env / "link.jpg");
  const std::string link = (env / "link.jpg").string();
  const auto linked = similar_cache_keys(link);
  ASSERT_EQ(linked.size(), 6u);
  // The primary key is also the stem of the thumbnail's file name, so the hash caches and the
  // thumbnail cache agree on which file they mean.
  EXPECT_EQ(linked.front() + ".jpg", thumb_cache_path(env.app, link, 180).filename().string());
  // Entries stored under the primary key are found through the link and through the real path
  // alike.
  EXPECT_EQ(linked.front(), similar_cache_keys((env / "real.jpg").string()).front());
  // The link's own tag-4 key differs from the primary here, so it appears separately; for the
  // plain path the two were equal and listed once.
  EXPECT_EQ(linked[4], tagged('\x04', link));
  EXPECT_EQ(std::set<std::string>(linked.begin(), linked.end()).size(), 6u);
}

// An entry fits when its time and size both equal the file's, so a file older than the entry (4
// against 5) is refused as well as a newer one. A time of 0 alone may still match, as in 0 and 6
// against 0 and 6, but zeros in both never fit.
TEST(SimilarCache, FittingRuleAndLookup) {
  const struct {
    std::uint64_t em, es, m, s;
    bool fits;
  } cases[] = {{5, 6, 5, 6, true},  {0, 6, 9, 9, false}, {5, 0, 9, 9, false}, {0, 6, 5, 6, false},
               {5, 0, 5, 6, false}, {0, 0, 0, 0, false},  {0, 6, 0, 6, true},  {5, 6, 5, 7, false},
               {5, 6, 4, 6, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.em << " " << c.es << " " << c.m << " " << c.s);
    EXPECT_EQ(cache_entry_fits(c.em, c.es, c.m, c.s), c.fits);
  }
  const std::vector<std::string> keys = {"k1", "k2", "k3"};
  const DHashCache cache = {{"k1", {11, 5, 7}}, {"k2", {22, 5, 6}}, {"k3", {33, 0, 0}}};
  EXPECT_EQ(lookup_cached_hash(cache, keys, 5, 6), 22u);  // k1 does not fit and is passed over
  EXPECT_EQ(lookup_cached_hash(cache, keys, 5, 7), 11u);
  EXPECT_EQ(lookup_cached_hash(cache, keys, 1, 1), std::nullopt);  // k3's zeros tell no version
  EXPECT_EQ(lookup_cached_hash(cache, keys, 0, 0), std::nullopt);  // nor for a file that has none
  EXPECT_EQ(lookup_cached_hash({}, keys, 1, 1), std::nullopt);
}

// The key is built from size and time alone, without reading the file. Each fills eight
// little-endian bytes: 1234 is 0x04D2, giving D2 04, and 1700000000 is 0x6553F100, giving 00 F1 53
// 65. The remaining sixteen bytes stay zero, filling the 32 bytes a SHA-256 entry holds.
TEST(SimilarCache, ContentKeyOfMetadata) {
  const ContentKey want = {0xD2, 0x04, 0, 0, 0, 0, 0, 0, 0x00, 0xF1, 0x53, 0x65, 0, 0, 0, 0,
                           0,    0,    0, 0, 0, 0, 0, 0, 0,    0,    0,    0,    0, 0, 0, 0};
  EXPECT_EQ(content_key_from_metadata(1234, 1700000000), want);
}

}  // namespace
}  // namespace lumora::test
