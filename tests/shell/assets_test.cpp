// Tests of the embedded asset table: lookup, decoding, request-path resolution, content types and the built table.
#include "shell/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/script_hash.hpp"
#include "config/config.hpp"

namespace lumora::shell {
namespace {

// Exercises asset lookup from the bottom up: Brotli decoding, exact key lookup, the mapping of
// request paths to keys, content types and script hashes. Small tables are built in memory: this
// helper makes the streams, TestTable sorts the files and keeps the storage its entries view, and
// site() shares one such table among the lookup tests. The last two tests turn to the embedded
// table, checking its order, sizes and hashes and then following the asset references in its page.
std::vector<std::uint8_t> compress(std::string_view bytes) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
  // On input size is the room in out, and on return it is the number of bytes written, which is
  // why out is cut to it only after the call.
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                    reinterpret_cast<const std::uint8_t*>(bytes.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// A table over files given as (key, content), laid out as the generator lays it out:
// entries sorted by key, each a Brotli stream of its file.
using Files = std::vector<std::pair<std::string, std::string>>;

// Owns the keys and streams that its entries point into, so it must outlive any table taken from
// it.
class TestTable {
 public:
  explicit TestTable(Files files) {
    // Strings compare as unsigned bytes, so "/名前.js" sorts after all the ASCII keys.
    std::ranges::sort(files);
    for (auto& [key, content] : files) {
      keys_.push_back(key);
      streams_.push_back(compress(content));
      sizes_.push_back(content.size());
    }
    // Views are taken only once the storage above has stopped moving.
    for (std::size_t i = 0; i < keys_.size(); ++i) entries_.push_back(AssetEntry{keys_[i], streams_[i], sizes_[i]});
  }
  // The second member, the script hashes, stays empty because the tests using this table look only
  // at entries.
  AssetTable table() const { return AssetTable{entries_, {}}; }
  // Writable so that a test can make an entry disagree with its stream before calling table().
  std::vector<AssetEntry>& entries() { return entries_; }

 private:
  std::vector<std::string> keys_;
  std::vector<std::vector<std::uint8_t>> streams_;
  std::vector<std::uint64_t> sizes_;
  std::vector<AssetEntry> entries_;
};

constexpr std::string_view kPage = "<!doctype html><title>page</title>";

const TestTable& site() {
  // Built on the first call and kept until the program ends. Some names compete on purpose:
  // "/readme" exists with and without ".html", and "/guide" has both a ".html" file and a folder
  // page, so the lookup order shows in the result.
  static const TestTable table(Files{
      {"/index.html", std::string(kPage)},
      {"/assets/x.js", "export const x = 1;"},
      {"/about.html", "about"},
      {"/readme", "plain readme"},
      {"/readme.html", "readme page"},
      {"/guide.html", "guide page"},
      {"/guide/index.html", "guide folder page"},
      {"/docs/index.html", "docs folder page"},
      {"/models/face.json", "{}"},
      {"/a b.js", "spaced"},
      {"/100%.txt", "percent"},
      {"/名前.js", "japanese"},
      {"/empty.data", ""},
  });
  return table;
}

TEST(AssetTable, FindIsExact) {
  const AssetTable table = site().table();
  ASSERT_NE(table.find("/assets/x.js"), nullptr);
  EXPECT_EQ(table.find("/assets/x.js")->key, "/assets/x.js");
  EXPECT_EQ(table.find("/index.html")->decoded_size, kPage.size());
  // No request-path rules apply at this level: "" and "/" do not become the page, a missing or
  // extra slash is a miss, and case counts.
  for (const std::string_view miss : {"", "/", "/assets/x", "/assets/x.js/", "/ASSETS/X.JS", "assets/x.js", "/zzz"}) {
    SCOPED_TRACE(miss);
    EXPECT_EQ(table.find(miss), nullptr);
  }
  EXPECT_EQ(AssetTable{}.find("/index.html"), nullptr);
}

TEST(AssetTable, DecodedGivesTheFileBack) {
  const AssetTable table = site().table();
  EXPECT_EQ(table.decoded("/assets/x.js"), "export const x = 1;");
  EXPECT_EQ(table.decoded("/名前.js"), "japanese");
  // A missing key gives nullopt, which callers can tell from the empty string of an empty file.
  EXPECT_EQ(table.decoded("/missing.js"), std::nullopt);

  // An empty file is stored as the one-byte empty stream and decodes to no bytes.
  const AssetEntry* empty = table.find("/empty.data");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->brotli.size(), 1u);
  EXPECT_EQ(table.decoded("/empty.data"), std::string());
}

TEST(AssetTable, DecodedRefusesAStreamThatDisagreesWithItsSize) {
  TestTable fixture(Files{{"/index.html", "hello"}});
  // The stream still decodes to the 5 bytes of "hello", but the entry now claims 4. The answer is
  // nothing at all, not a shortened "hell".
  fixture.entries()[0].decoded_size = 4;
  EXPECT_EQ(fixture.table().decoded("/index.html"), std::nullopt);
}

TEST(BrotliDecode, RoundTripsLargeAndIncompressibleData) {
  // Highly compressible data expands far beyond any first guess at the output size.
  const std::string repeated(3'000'000, 'a');
  EXPECT_EQ(brotli_decode(compress(repeated)), repeated);

  std::string noise(200'000, '\0');
  // A fixed seed makes the same noise on every run. The arithmetic wraps at 32 bits and the top
  // byte is kept, as the low bits of such a generator repeat quickly; the first step leaves
  // 87,628,868, whose top byte is 5.
  std::uint32_t seed = 12345;
  for (char& c : noise) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  EXPECT_EQ(brotli_decode(compress(noise)), noise);
}

TEST(BrotliDecode, DamagedStreamsGiveNothing) {
  const std::vector<std::uint8_t> good = compress(std::string(5000, 'x') + "tail of the file");
  // Confirms the undamaged stream first, so the failures below come from the damage alone.
  ASSERT_EQ(brotli_decode(good), std::string(5000, 'x') + "tail of the file");

  std::vector<std::uint8_t> truncated(good.begin(), good.end() - 3);
  std::vector<std::uint8_t> trailing = good;
  // The stream before this byte is complete, so the decoder has to notice leftover input as well
  // as missing input.
  trailing.push_back(0x00);
  std::vector<std::uint8_t> flipped = good;
  flipped[flipped.size() / 2] ^= 0xff;
  const std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

  struct Case {
    const char* name;
    std::vector<std::uint8_t> stream;
  };
  const Case cases[] = {
      {"no bytes at all", {}},
      {"cut short", truncated},
      {"bytes after the end", trailing},
      {"garbage", garbage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(brotli_decode(c.stream), std::nullopt);
  }
  // A flipped byte in the middle either breaks the stream or changes the output; it must
  // never give back the original file.
  EXPECT_NE(brotli_decode(flipped), std::string(5000, 'x') + "tail of the file");
}

TEST(ResolveAssetPath, MapsRequestPathsOntoKeys) {
  struct Case {
    std::string_view request;
    std::string_view key;
  };
  // For "/docs/" the trailing slash goes, then "/docs" and "/docs.html" miss and
  // "/docs/index.html" is found. In "/100%25.txt" the "%25" becomes "%", while the "%.t" of
  // "/100%.txt" is no hex pair and stays as written. "%2F" turns into a slash before the lookup,
  // so it can separate folders.
  const Case cases[] = {
      // The page itself.
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      // Exact files, with or without the leading "/".
      {"/assets/x.js", "/assets/x.js"},
      {"assets/x.js", "/assets/x.js"},
      {"/assets/x.js/", "/assets/x.js"},
      // The key, then key + ".html", then key + "/index.html", in that order.
      {"/about", "/about.html"},
      {"/readme", "/readme"},
      {"/guide", "/guide.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      // A folder without its own page, and paths naming nothing, get the page.
      {"/models", "/index.html"},
      {"/models/", "/index.html"},
      {"/assets/missing.js", "/index.html"},
      {"/ASSETS/X.JS", "/index.html"},
      // Percent-decoding: "%XX" is a byte, a malformed "%" stays.
      {"/a%20b.js", "/a b.js"},
      {"/100%25.txt", "/100%.txt"},
      {"/100%.txt", "/100%.txt"},
      {"/%E5%90%8D%E5%89%8D.js", "/名前.js"},
      {"/%e5%90%8d%e5%89%8d.js", "/名前.js"},
      {"/%zz", "/index.html"},
      {"/assets%2Fx.js", "/assets/x.js"},
      // No normalisation: ".." is looked up as it is and names no entry.
      {"/assets/../about", "/index.html"},
      {"/assets/../../index.html", "/index.html"},
  };
  const AssetTable table = site().table();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(resolve_asset_path(table, c.request), std::string(c.key));
  }
}

TEST(ResolveAssetPath, FailsOnlyWithoutAPage) {
  // Without "/index.html" the fallback has nothing to give, so "/" and unknown paths yield
  // nullopt, while exact and ".html" matches still work.
  const TestTable no_page(Files{{"/assets/x.js", "x"}, {"/about.html", "about"}});
  const AssetTable table = no_page.table();
  EXPECT_EQ(resolve_asset_path(table, "/assets/x.js"), "/assets/x.js");
  EXPECT_EQ(resolve_asset_path(table, "/about"), "/about.html");
  EXPECT_EQ(resolve_asset_path(table, "/"), std::nullopt);
  EXPECT_EQ(resolve_asset_path(table, "/missing"), std::nullopt);
  EXPECT_EQ(resolve_asset_path(AssetTable{}, "/"), std::nullopt);
}

TEST(ContentType, FollowsTheExtension) {
  struct Case {
    std::string_view name;
    std::string_view type;
  };
  // The type depends only on what follows the last dot of the last path segment, in any case. So
  // "/a.js/shard" has no extension, while "/.js" does count as one. Unknown or empty extensions
  // get application/octet-stream.
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/INDEX.HTML", "text/html; charset=utf-8"},
      {"/assets/index-ABCD1234.js", "text/javascript; charset=utf-8"},
      {"/worker.mjs", "text/javascript; charset=utf-8"},
      {"/assets/index-ABCD1234.css", "text/css; charset=utf-8"},
      {"/models/face_landmark_68_model-weights_manifest.json", "application/json"},
      {"/leaflet/images/marker-icon.PNG", "image/png"},
      {"/tfjs-wasm/tfjs-backend-wasm.wasm", "application/wasm"},
      {"/leaflet/README.md", "application/octet-stream"},
      {"/mediapipe-selfie/selfie_segmentation_solution_simd_wasm_bin.data", "application/octet-stream"},
      {"/mediapipe-selfie/selfie_segmentation.binarypb", "application/octet-stream"},
      {"/mediapipe-selfie/selfie_segmentation.tflite", "application/octet-stream"},
      {"/models/tiny_face_detector_model-shard1", "application/octet-stream"},
      {"/a.js/shard", "application/octet-stream"},
      {"/file.", "application/octet-stream"},
      {"/.js", "text/javascript; charset=utf-8"},
      {"page.html", "text/html; charset=utf-8"},
      {"", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(content_type_for(c.name), c.type);
  }
}

TEST(ScriptHash, MatchesKnownDigests) {
  auto hash_of = [](std::string_view text) {
    return csp_script_hash(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  };
  // Padding adds at least 9 bytes, a marker and an 8-byte length: 55 + 9 fills one 64-byte block
  // exactly, while 56 + 9 = 65 spills into a second. A million bytes is 15,625 whole blocks, so
  // its padding stands alone in one more.
  struct Case {
    std::string input;
    std::string_view hash;
  };
  // Lengths around the padding boundary (55, 56, 64) take one or two final blocks.
  const Case cases[] = {
      {"", "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='"},
      {"abc", "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='"},
      {std::string(55, 'a'), "'sha256-n0OQ+NMMLdkuyfCVtl4rmumwqSWlJY4kHJ8ekQ9zQxg='"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "'sha256-JI1qYdIGOLjlwCaTDD5gOaM85Flk/yFn9uzt1BnbBsE='"},
      {std::string(64, 'a'), "'sha256-/+BU/nrgy23GXDr5th1SCfQ5hR20PQulmXM33xVGaOs='"},
      {std::string(1'000'000, 'a'), "'sha256-zcduXJkU+5KBocfihNc+Z/GAmkiklyAOBG05zMcRLNA='"},
  };
  for (const Case& c : cases) {
    // The size identifies the case, as printing the input could mean a million characters.
    SCOPED_TRACE(c.input.size());
    EXPECT_EQ(hash_of(c.input), c.hash);
  }
}

// The table built from the real front end.
TEST(EmbeddedAssetTable, EveryEntryDecodesAndTheHashesMatch) {
  const AssetTable table = embedded_asset_table();
  // An empty table would let the loop below pass without checking anything.
  ASSERT_FALSE(table.entries.empty());

  std::vector<std::string> expected_hashes;
  for (std::size_t i = 0; i < table.entries.size(); ++i) {
    const AssetEntry& entry = table.entries[i];
    SCOPED_TRACE(entry.key);
    EXPECT_TRUE(entry.key.starts_with('/'));
    if (i > 0) {
      EXPECT_LT(table.entries[i - 1].key, entry.key);  // sorted and unique
    }
    // Compares addresses: the lookup must land on this very entry, not on an equal copy.
    EXPECT_EQ(table.find(entry.key), &entry);
    // Decodes the stream directly, so that its real length can be compared with decoded_size in a
    // check of its own.
    const auto bytes = brotli_decode(entry.brotli);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), entry.decoded_size);
    // Hashes cover the decoded bytes, not the stream, and are gathered in table order. The table's
    // list must therefore hold one hash per ".js" key in that same order; other extensions, ".mjs"
    // included, add none.
    if (entry.key.ends_with(".js")) {
      expected_hashes.push_back(csp_script_hash(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size())));
    }
  }
  // Stops here on a mismatch, because the loop indexes both lists by the same i.
  ASSERT_EQ(table.script_hashes.size(), expected_hashes.size());
  for (std::size_t i = 0; i < expected_hashes.size(); ++i) {
    // A 32-byte digest is 44 characters in base64; with "sha256-" (7) and the two quotes that
    // makes 53.
    EXPECT_EQ(table.script_hashes[i].size(), 53u);
    EXPECT_EQ(table.script_hashes[i], expected_hashes[i]);
  }
}

TEST(EmbeddedAssetTable, ThePageLoadsItsOwnBundles) {
  const AssetTable table = embedded_asset_table();
  EXPECT_EQ(resolve_asset_path(table, "/"), "/index.html");
  const auto page = table.decoded("/index.html");
  ASSERT_TRUE(page.has_value());
  // Neither marker may be left in the page as it is served.
  EXPECT_EQ(page->find("%MAIN_JS%"), std::string::npos);
  EXPECT_EQ(page->find("%MAIN_CSS%"), std::string::npos);

  // Every "./assets/..." the page names is an entry of the table.
  std::size_t scripts = 0;
  for (std::size_t at = page->find("./assets/"); at != std::string::npos; at = page->find("./assets/", at + 1)) {
    const std::size_t end = page->find_first_of("\"' >", at);
    // Starts one past the dot, so "./assets/index-ab.js" up to its closing quote yields the key
    // "/assets/index-ab.js". Were no delimiter found, end would be npos and substr would run to
    // the end of the page.
    const std::string key = page->substr(at + 1, end - at - 1);
    SCOPED_TRACE(key);
    EXPECT_NE(table.find(key), nullptr);
    if (key.starts_with("/assets/index-") && key.ends_with(".js")) ++scripts;
  }
  // Exactly one mention is required, so a page that names no main script fails too, even though
  // the loop would then have nothing to check.
  EXPECT_EQ(scripts, 1u);
}

}  // namespace
}  // namespace lumora::shell
