// The small rules of the thumbnail request: which urgent failures may retry through ffmpeg, the
// base64 and data-URL texts of the replies, the reply record, and the per-key lock map.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "thumbs/pipeline.hpp"
#include "thumbs/thumbs_internal.hpp"

namespace lumora::test {
namespace {

// The last case holds the matching words behind a prefix and must be refused, so the error has to
// begin with them. A rejected source also gets no retry, whether the reason is its size or its
// content.
TEST(StillImageFallback, OnlyADecodingFailureRetriesThroughFfmpeg) {
  const struct {
    const char* error;
    bool fallback;
  } cases[] = {
      {"thumb open failed: /p/a.jpg (resolved: /p/a.jpg) (VipsForeignLoad: file is not in a known format)", true},
      {"superseded", false},
      {"abandoned", false},
      {"thumbnail paused for ui", false},
      {"thumbnail generation previously failed (cooldown)", false},
      {"thumbnail request dropped", false},
      {"thumb source rejected: /p/big.jpg (画像が大きすぎます（約 96 メガピクセル／上限 96）。サムネイルを省略します)", false},
      {"thumb source rejected: /p/a.jpg (file too small)", false},
      {"jpeg encode failed: out of memory", false},
      {"thumb cache: cache write failed: /t/x.jpg.tmp.1.2 (No space left on device)", false},
      {"prefix thumb open failed: x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(urgent_error_allows_ffmpeg_fallback(c.error), c.fallback) << c.error;
}

TEST(ReplyTexts, Base64RoundTripsAndRejectsBadInput) {
  const struct {
    // Held as a std::string with its length, because the last case contains a zero byte that would
    // end a C string.
    std::string bytes;
    const char* text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
               {std::string("\xff\xd8\x00\xd9", 4), "/9gA2Q=="}};
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> bytes(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(base64_encode(bytes), c.text);
    auto back = base64_decode(c.text);
    // The empty text must decode to an empty vector, not to a failure.
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, bytes);
  }
  // "Zh==" would give the same byte as "Zg==": h is 100001, and its low four bits fall outside the
  // byte. Refusing nonzero leftovers keeps one text per byte sequence.
  for (const char* bad : {"Zg=", "Zg=a", "Z===", "Zm9v!A==", "Zh==", "=Zg="}) EXPECT_FALSE(base64_decode(bad)) << bad;
  // The error names the first bad byte, wherever its quad lies.
  const struct {
    const char* text;
    const char* error;
  } errors[] = {{"Zm9v!A==", "invalid base64 byte at offset 4"}, {"Zm=vZm9v", "invalid base64 byte at offset 2"},
                {"Zm9vZm9vZm9\n", "invalid base64 byte at offset 11"}, {"Zm9vZg=a", "invalid base64 byte at offset 7"},
                {"Zm9vZh==", "invalid base64 trailing bits at offset 5"}, {"Zg=", "invalid base64 length 3"}};
  for (const auto& c : errors) {
    auto decoded = base64_decode(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error(), c.error) << c.text;
  }
  // Every byte value, at every place in a quad, and every tail length.
  std::vector<std::uint8_t> all;
  // 7 is odd, so b * 7 modulo 256 takes each byte value once per round, giving 768 bytes in all.
  for (int round = 0; round < 3; ++round)
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<std::uint8_t>(b * 7 + round));
  // Lengths 765 to 768 leave 0, 1, 2 and 0 bytes after the last full group of three, so the texts
  // end in no, two, one and no padding signs.
  for (std::size_t n = all.size() - 3; n <= all.size(); ++n) {
    const std::vector<std::uint8_t> part(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
    auto back = base64_decode(base64_encode(part));
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, part) << n;
  }
}

// Only the first comma separates, so "xy,z" stays whole, and ";base64" is dropped from the media
// type. "data:," is valid with both parts empty, while a text without a comma is refused.
TEST(ReplyTexts, SplitDataUrl) {
  const struct {
    const char* text;
    std::optional<std::pair<const char*, const char*>> parts;
  } cases[] = {
      {"data:image/jpeg;base64,AAAA", {{"image/jpeg", "AAAA"}}},
      {"data:image/png,xy,z", {{"image/png", "xy,z"}}},
      {"data:,", {{"", ""}}},
      {"data;base64,AAAA", std::nullopt},
      {"dat:,x", std::nullopt},
      {"data:image/jpeg;base64", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parts = split_data_url(c.text);
    ASSERT_EQ(parts.has_value(), c.parts.has_value()) << c.text;
    if (!parts) continue;
    EXPECT_EQ(parts->media_type, c.parts->first) << c.text;
    EXPECT_EQ(parts->payload, c.parts->second) << c.text;
  }
}

TEST(ReplyRecord, HashesAndKeyOrder) {
  const std::vector<std::uint8_t> bytes = {1, 2, 3};
  auto reply = build_thumbnail_reply(bytes, thumb_request_hash("abc", 200), "abc");
  // pathHash hashes 04 C8 00 00 00 61 62 63
  const std::vector<std::uint8_t> hashed = {0x04, 0xC8, 0x00, 0x00, 0x00, 'a', 'b', 'c'};
  // The size 200 is 0xC8, stored in four bytes with the lowest first, ahead of the letters of the
  // key.
  EXPECT_EQ(reply.path_hash, blake3_hex(hashed));
  EXPECT_EQ(reply.content_hash, blake3_hex(bytes));
  // ordered_json keeps insertion order where plain json would sort the keys, so this comparison
  // pins the order too.
  EXPECT_EQ(nlohmann::ordered_json(reply).dump(),
            R"({"mime":"image/jpeg","base64":"AQID","pathHash":")" + reply.path_hash + R"(","contentHash":")" +
                reply.content_hash + R"(","requestKey":"abc"})");
  // The literal is split because "\0200" would be read as the octal escape \020 followed by 0. The
  // length 5 keeps the zero byte.
  EXPECT_EQ(thumb_size_key("k", 200), std::string("k\0" "200", 5));
}

TEST(KeyLocks, OneHolderPerKeyAndNoEntryLeftBehind) {
  ThumbKeyLocks locks;
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // The guard lives to the end of the iteration, so the count drops before the next holder
        // of "same" can enter.
        auto guard = locks.lock(i % 2 == 0 ? "same" : "own" + std::to_string(t));
        // Odd rounds go uncounted, as threads holding different keys may overlap.
        if (i % 2 == 0) {
          const int now = ++inside;
          int seen = most.load();
          // A failed exchange reloads seen, so the loop ends once the maximum is stored or another
          // thread has stored one at least as high.
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          --inside;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(locks.size(), 0u);

  auto a = locks.lock("a");
  auto b = locks.lock("b");
  EXPECT_EQ(locks.size(), 2u);
  // The entry goes at release, while the guard itself is still in scope.
  a.release();
  EXPECT_EQ(locks.size(), 1u);
  { auto moved = std::move(b); }
  // The moved-to guard took over the lock and dropped the entry at the end of its block, though b
  // still exists.
  EXPECT_EQ(locks.size(), 0u);
}

}  // namespace
}  // namespace lumora::test
