// Publishing a mirror: the containment test of the mirror folder, tokens and their random
// source, the eviction order, and the redaction of tokens in log lines.
#include <regex>

#include <gtest/gtest.h>

#include "media/media_fixtures.hpp"
#include "media/playback_internal.hpp"
#include "support/scoped_env.hpp"

namespace lumora::test {
namespace {

// The session table is shared by the whole test process, so it is emptied before and after each
// test.
class Publish : public ::testing::Test {
 protected:
  void SetUp() override { playback_session_table().clear(); }
  void TearDown() override {
    // An empty function brings the system source back. Doing it in TearDown also covers a test
    // that an ASSERT ends early, so a failing source cannot reach the next test.
    set_random_source_for_tests({});
    playback_session_table().clear();
  }
  fs::path folder() const { return dir / "data" / "video_playback"; }
  MediaTempDir dir;
  // Declared after `dir` because its value is built from that path. Members are destroyed in
  // reverse, so the directory outlives this object.
  ScopedEnv data{"XDG_DATA_HOME", (dir.path() / "data").string()};
};

// Pairs each path with whether it may be published. What counts is where the resolved path lies,
// component by component, not how the given path is spelled.
TEST_F(Publish, OnlyFilesInsideTheMirrorFolderArePublished) {
  write_text(folder() / "a.mp4", "a");
  write_text(folder() / "sub" / "b.mp4", "b");
  // Shares the leading characters of the allowed folder, so a plain string prefix test would let
  // it in.
  write_text(dir / "data" / "video_playback2" / "c.mp4", "c");
  write_text(dir / "data" / "Video_Playback" / "d.mp4", "d");
  write_text(dir / "outside.mp4", "o");
  // Two opposite links: one lies inside and leads out, the other lies outside and leads in. Only
  // the second may be published.
  fs::create_symlink(dir / "outside.mp4", folder() / "escape.mp4");
  fs::create_symlink(folder() / "a.mp4", dir / "data" / "link-in.mp4");
  // The folder itself is accepted, so containment includes its root and being a regular file is
  // not demanded. A missing file gets the same "escapes cache" error as one outside.
  const struct {
    fs::path mirror;
    bool published;
  } cases[] = {
      {folder() / "a.mp4", true},
      {folder() / "sub" / "b.mp4", true},
      {folder() / "sub" / ".." / "a.mp4", true},
      {dir / "data" / "link-in.mp4", true},  // its canonical path lies inside
      {dir / "data" / "video_playback2" / "c.mp4", false},
      {dir / "data" / "Video_Playback" / "d.mp4", false},  // case counts on Linux
      {folder() / "escape.mp4", false},
      {folder() / "missing.mp4", false},
      {folder(), true},
  };
  const std::string expected_under = " (expected under \"" + folder().string() + "\")";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mirror);
    auto url = publish_playback(media_test_app(), c.mirror);
    if (c.published) {
      ASSERT_TRUE(url) << url.error();
      EXPECT_TRUE(std::regex_match(*url, std::regex("http://127\\.0\\.0\\.1:0/lumvp/play/[0-9a-f]{64}"))) << *url;
      // The table holds the resolved path: the token for `link-in.mp4` leads to the real `a.mp4`,
      // not to the link.
      EXPECT_EQ(playback_session_table().find(url->substr(url->size() - 64)),
                fs::canonical(c.mirror).string());
    } else {
      ASSERT_FALSE(url);
      // The message quotes the path as it was passed in, so for `escape.mp4` it names the link and
      // not its target.
      EXPECT_EQ(url.error(), "playback path escapes cache: \"" + c.mirror.string() + "\"" + expected_under);
    }
  }

  // Has to follow the loop, as these objects hide the fixture's data folder for the rest of the
  // test.
  ScopedEnv no_data("XDG_DATA_HOME", std::nullopt);
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(publish_playback(media_test_app(), folder() / "a.mp4").error(),
            "cache dir: XDG_DATA_HOME and HOME are both unset");
}

TEST_F(Publish, AFailedRandomSourceFailsThePublishInsteadOfAZeroToken) {
  write_text(folder() / "a.mp4", "a");
  // Replaces the random source with one that fails and leaves the buffer untouched, which is how a
  // token of zeros could arise if the error were ignored.
  set_random_source_for_tests([](std::span<std::uint8_t>) -> MediaResult<void> {
    return std::unexpected("Function not implemented (os error 38)");
  });
  auto url = publish_playback(media_test_app(), folder() / "a.mp4");
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error(), "playback token: the system random source failed: Function not implemented (os error 38)");
  // The failure must come before anything is stored, so no entry stays behind.
  EXPECT_EQ(playback_session_table().size(), 0u);

  // A boundary is only a separator: it still comes out, from zero bytes.
  EXPECT_EQ(multipart_boundary().size(), 48u);
  set_random_source_for_tests({});
  auto first = make_playback_token();
  auto second = make_playback_token();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(std::regex_match(*first, std::regex("[0-9a-f]{64}"))) << *first;
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(std::regex_match(multipart_boundary(), std::regex("[0-9a-f]{48}")));
  EXPECT_NE(multipart_boundary(), multipart_boundary());
}

TEST_F(Publish, SixteenEntriesRemainAndTheNewOneIsAmongThem) {
  write_text(folder() / "a.mp4", "a");
  std::vector<std::string> tokens;
  for (int i = 0; i < 40; ++i) {
    auto url = publish_playback(media_test_app(), folder() / "a.mp4");
    ASSERT_TRUE(url) << url.error();
    tokens.push_back(url->substr(url->size() - 64));
    // The size grows with each publish and then stays: 5 after the fifth, 16 after the sixteenth,
    // and still 16 after the fortieth.
    EXPECT_EQ(playback_session_table().size(), std::min<std::size_t>(i + 1, 16));
    EXPECT_TRUE(playback_session_table().find(tokens.back()));
  }
  // The second argument names tokens to leave out, so 15 of the 16 entries come back.
  auto others = collect_playback_sessions(playback_session_table(), {tokens.back()});
  EXPECT_EQ(others.size(), 15u);
  EXPECT_EQ(std::count(others.begin(), others.end(), tokens.back()), 0);
  EXPECT_TRUE(revoke_lumvp_playback_token(tokens.back()));
  EXPECT_FALSE(playback_session_table().find(tokens.back()));
  EXPECT_TRUE(revoke_lumvp_playback_sessions());
  EXPECT_EQ(playback_session_table().size(), 0u);
}

// Redaction keeps eight characters of the segment after `/play/`, up to the next slash or blank.
// It ignores letter case, handles several tokens in one text, and leaves segments shorter than
// that alone. Percent escapes are counted as written, not decoded: `%30%31%32...` becomes
// `%30%31%3` and the ellipsis.
TEST(PlaybackTokens, LogTextsKeepEightCharactersOfAToken) {
  const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const struct {
    std::string text, want;
  } cases[] = {
      {"http://127.0.0.1:5/lumvp/play/" + token, "http://127.0.0.1:5/lumvp/play/01234567\u2026"},
      {"/play/" + token + "/x?y", "/play/01234567\u2026/x?y"},
      {"//play/" + token + " and /play/" + token, "//play/01234567\u2026 and /play/01234567\u2026"},
      {"/Play/" + token, "/Play/01234567\u2026"},
      {"/play/%30%31%32" + token, "/play/%30%31%3\u2026"},
      {"/play/short", "/play/short"},
      {"/play/", "/play/"},
      {"no token here", "no token here"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_playback_tokens(c.text), c.want) << c.text;
  EXPECT_EQ(token_head(token), "01234567");
  EXPECT_EQ(token_head("abc"), "abc");
}

}  // namespace
}  // namespace lumora::test
