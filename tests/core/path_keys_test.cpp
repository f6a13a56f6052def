// Tests of the path keys: lossy text, Unicode trimming, the key forms, input resolution and the root prune.
#include "core/path_keys.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace lumora {
namespace {

namespace fs = std::filesystem;

const std::string fffd = "\xEF\xBF\xBD";
const std::string ideographic_space = "\xE3\x80\x80";  // U+3000
const std::string no_break_space = "\xC2\xA0";         // U+00A0

// ---- lossy_utf8 ----

TEST(PathKeysTest, LossyUtf8KeepsValidTextAndReplacesEachIllFormedPart) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      // valid
      {"", ""},
      {"/home/me/Pictures/a.jpg", "/home/me/Pictures/a.jpg"},
      {"/写真/旅行/富士山.jpg", "/写真/旅行/富士山.jpg"},
      {"\xF0\x9F\x93\xB7", "\xF0\x9F\x93\xB7"},  // U+1F4F7, four bytes
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF, the last code point
      // invalid: one U+FFFD per byte that cannot start a character
      {"a\xFF" "b", "a" + fffd + "b"},
      {"\x80\x80", fffd + fffd},
      {"\xC0\xAF", fffd + fffd},  // overlong "/"; C0 never starts a character
      {"\xF5\x80", fffd + fffd},
      // invalid: a truncated sequence is one U+FFFD, and the byte after it is read afresh
      {"\xE3\x81", fffd},
      {"\xE3\x81" "a", fffd + "a"},
      {"\xF0\x9F\x93" "/x", fffd + "/x"},
      {"\xE3\xE3\x81\x82", fffd + "\xE3\x81\x82"},
      // invalid: surrogates, overlong three-byte forms and values above U+10FFFF
      {"\xED\xA0\x80", fffd + fffd + fffd},
      {"\xE0\x80\xAF", fffd + fffd + fffd},
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(lossy_utf8(c.input), c.expected);
  }
}

TEST(PathKeysTest, ANonUtf8LinuxPathKeepsItsBytesInEveryKeyAndOnlyItsLossyTextIsReplaced) {
  // Linux file names are bytes; a Latin-1 "é" (0xE9) in a name is not UTF-8, and its lossy
  // text is the name of another file that may sit beside it.
  const fs::path latin1{std::string("/photos/caf\xE9/x.jpg")};
  const fs::path look_alike{"/photos/caf" + fffd + "/x.jpg"};
  EXPECT_EQ(path_lossy_text(latin1), "/photos/caf" + fffd + "/x.jpg");
  EXPECT_EQ(path_to_slash_string(latin1), "/photos/caf\xE9/x.jpg");
  EXPECT_EQ(path_compare_key(fs::path{std::string("/photos/caf\xE9/")}), "/photos/caf\xE9");
  EXPECT_NE(path_to_slash_string(latin1), path_to_slash_string(look_alike));
  EXPECT_NE(path_identity_key(latin1.native()), path_identity_key(look_alike.native()));
}

// ---- trim_unicode_whitespace ----

TEST(PathKeysTest, TrimRemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"  /a b/c  ", "/a b/c"},
      {"\t\r\n/a\v\f", "/a"},
      {ideographic_space + "/写真" + ideographic_space, "/写真"},
      {no_break_space + "/x" + no_break_space, "/x"},
      {"\xE2\x80\xA8/x\xE2\x80\x89", "/x"},                  // U+2028 and U+2009
      {"\xC2\x85/x\xE1\x9A\x80", "/x"},                      // U+0085 and U+1680
      {"\xE2\x80\xAF/x\xE2\x81\x9F", "/x"},                  // U+202F and U+205F
      {"/a" + ideographic_space + "b", "/a" + ideographic_space + "b"},  // inner blanks stay
      // Not White_Space: zero-width space U+200B and the byte-order mark U+FEFF stay.
      {"\xE2\x80\x8B/x", "\xE2\x80\x8B/x"},
      {"\xEF\xBB\xBF/x", "\xEF\xBB\xBF/x"},
      // Ill-formed bytes are never blank, even when they look like a truncated U+3000.
      {" \xE3\x80 ", "\xE3\x80"},
      {"\xFF ", "\xFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(trim_unicode_whitespace(c.input), c.expected);
  }
}

// ---- slash string and compare key ----

TEST(PathKeysTest, SlashStringIsTheTextUnchanged) {
  const std::string cases[] = {
      "/home/me/Pictures/",  // trailing slash stays
      "  /a  ",              // no trimming
      "C:\\Photos\\A.JPG",   // backslash is a file-name character
      "\\\\?\\C:\\Photos\\",
      "/写真/IMG_0001.JPG",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    EXPECT_EQ(path_to_slash_string(fs::path{c}), c);
  }
}

TEST(PathKeysTest, CompareKeyDropsTrailingSlashesAndKeepsCaseAndBackslashes) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"/home/me/Pictures/", "/home/me/Pictures"},
      {"/home/me/Pictures///", "/home/me/Pictures"},
      {"/", "/"},
      {"//", "/"},
      {"", ""},
      {"C:/", "C:"},
      {"/a/ÉTÉ", "/a/ÉTÉ"},            // no lower-casing, ASCII or not
      {"C:\\x", "C:\\x"},              // the backslash is kept
      {"C:\\Users\\", "C:\\Users\\"},  // a trailing backslash is not a separator
      {" /a/ ", " /a/ "},              // the blank after the slash protects it; nothing is trimmed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(path_compare_key(fs::path{c.input}), c.expected);
  }
  EXPECT_NE(path_compare_key("/p/A.jpg"), path_compare_key("/p/a.jpg"));
}

// ---- verbatim prefix and identity key ----

TEST(PathKeysTest, StripVerbatimPrefix) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"//?///?/C:/a", "C:/a"},
      {"//?///?/", ""},
      {"\\\\?\\C:\\a", "C:\\a"},
      {"\\\\?\\", ""},
      {"//?/\\\\?\\C:\\a", "C:\\a"},
      {"\\\\?\\\\\\?\\C:\\a", "\\\\?\\C:\\a"},  // the backslash form goes once only
      {"\\\\?\\//?/x", "//?/x"},                 // the slash form is not looked for again after it
      {"/home/me", "/home/me"},
      {"//?", "//?"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(strip_verbatim_prefix(c.input), c.expected);
  }
}

TEST(PathKeysTest, IdentityKey) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      // Linux paths
      {"/home/me/Pictures/IMG_1.JPG", "/home/me/Pictures/IMG_1.JPG"},
      {"  /home/me/Pictures/  ", "/home/me/Pictures"},
      {ideographic_space + "/写真/富士山.jpg" + no_break_space, "/写真/富士山.jpg"},
      {"/", ""},
      {"///", ""},
      {"", ""},
      {"/usr", "/usr"},
      {"//server/share", "//server/share"},
      // case and backslashes are kept
      {"/a/ÉTÉ.JPG", "/a/ÉTÉ.JPG"},
      {"C:\\x", "C:\\x"},
      // the Windows-only prefixes still go
      {"  \\\\?\\C:\\Photos\\IMG_1.JPG  ", "C:\\Photos\\IMG_1.JPG"},
      {"/C:/Photos/", "C:/Photos"},
      {"///C:/Photos", "///C:/Photos"},  // only the exact "/C:" shape loses its slashes
      {"//?/C:/X", "C:/X"},
      {"//C:/x", "//C:/x"},  // the third byte is not ":", so the slashes stay
      {"/a:b", "a:b"},       // any single byte in the drive-letter place
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(path_identity_key(c.input), c.expected);
  }
  EXPECT_NE(path_identity_key("/p/A.jpg"), path_identity_key("/p/a.jpg"));
}

TEST(PathKeysTest, KeyVariantsAreTheIdentityKeyAlone) {
  const std::string cases[] = {"/Photos/A.jpg", "/photos/a.jpg", " /写真/ ", "\\\\?\\C:\\Photos\\A.jpg", "/"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    EXPECT_EQ(path_key_variants(c), std::vector<std::string>{path_identity_key(c)});
  }
}

// ---- resolve_input_path ----

class ResolveInputPathTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "lumora-path-keys-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // Canonical so the expectations do not depend on a linked temporary folder.
    root_ = fs::canonical(pattern);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

// On Linux "a.jpg " and "a.jpg" are two files: a name that exists as given is never trimmed.
TEST_F(ResolveInputPathTest, ExistingNamesKeepTheirBlanksMissingOnesAreTrimmed) {
  const std::string dir = root_.string();
  for (const char* name : {"dup.jpg ", "dup.jpg", " lead.jpg", "lead.jpg", "\u3000wide.jpg", "tab\t"})
    std::ofstream(root_ / name) << name;
  fs::create_symlink(root_ / "gone", root_ / "dangling ");
  struct Case {
    std::string input;
    std::string kept;  // what existing_or_trimmed and the identity key keep
  };
  const Case cases[] = {
      {dir + "/dup.jpg ", dir + "/dup.jpg "},
      {dir + "/dup.jpg", dir + "/dup.jpg"},
      {" " + dir + "/dup.jpg", dir + "/dup.jpg"},             // no such name: trimmed, the file it finds
      {dir + "/ lead.jpg", dir + "/ lead.jpg"},
      {dir + "/\u3000wide.jpg", dir + "/\u3000wide.jpg"},
      {dir + "/tab\t", dir + "/tab\t"},
      {dir + "/dangling ", dir + "/dangling "},               // a link exists even when its target does not
      {dir + "/missing.jpg  ", dir + "/missing.jpg"},
      {"  " + ideographic_space, ""},
      {std::string("/x \0y ", 6), std::string("/x \0y", 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(existing_or_trimmed(c.input), c.kept);
    EXPECT_EQ(path_identity_key(c.input), c.kept);
  }
  EXPECT_NE(path_identity_key(dir + "/dup.jpg "), path_identity_key(dir + "/dup.jpg"));
}

TEST_F(ResolveInputPathTest, FollowsLinksAndNormalisesExistingPaths) {
  const fs::path folder = root_ / "写真 Photos";
  fs::create_directories(folder / "Sub");
  std::ofstream(folder / "A.jpg") << "x";
  fs::create_directory_symlink(folder, root_ / "link");

  struct Case {
    std::string input;
    fs::path expected;
  };
  const Case cases[] = {
      {(root_ / "link").string(), folder},
      {(root_ / "link" / "A.jpg").string(), folder / "A.jpg"},
      {(root_ / "link" / "Sub" / ".." / "A.jpg").string(), folder / "A.jpg"},
      {folder.string() + "/", folder},
      {root_.string() + "//写真 Photos/./Sub", folder / "Sub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(resolve_input_path(c.input), c.expected);
  }
}

TEST_F(ResolveInputPathTest, GivesMissingPathsBackUnchanged) {
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");
  const std::string cases[] = {
      (root_ / "missing" / "x.jpg").string(),
      (root_ / "dangling").string(),
      root_.string() + "/missing/../x.jpg",  // not normalised either
      "C:/missing/x.jpg",                   // no backslash form on Linux
      "C:\\missing\\x.jpg",
      "",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    EXPECT_EQ(resolve_input_path(c).native(), c);
  }
}

TEST_F(ResolveInputPathTest, KeepsTheCaseOfTheGivenName) {
  std::ofstream(root_ / "A.jpg") << "x";
  EXPECT_EQ(resolve_input_path((root_ / "A.jpg").string()), root_ / "A.jpg");
  // "a.jpg" is another file on Linux, and it does not exist.
  EXPECT_EQ(resolve_input_path((root_ / "a.jpg").string()), root_ / "a.jpg");
  EXPECT_FALSE(fs::exists(resolve_input_path((root_ / "a.jpg").string())));
}

// ---- dedupe_sorted_paths ----

TEST(PathKeysTest, DedupeSortedPaths) {
  struct Case {
    const char* name;
    std::vector<fs::path> input;
    std::vector<fs::path> expected;
  };
  const Case cases[] = {
      {"empty list", {}, {}},
      {"empty path dropped", {"", "/a"}, {"/a"}},
      {"shorter root covers a longer one", {"/a/b/c", "/x", "/a/b"}, {"/x", "/a/b"}},
      {"prefix without a slash covers nothing", {"/a/Photos", "/a/Photo"}, {"/a/Photo", "/a/Photos"}},
      {"case differs: two roots", {"/p/A", "/p/a", "/p/A/x", "/p/a/x"}, {"/p/A", "/p/a"}},
      {"first of equal keys wins", {"/a/b/", "/a/b", "/a/b//"}, {"/a/b/"}},
      {"root / holds every absolute root", {"/home/me", "/", "/mnt"}, {"/"}},
      {"/ and // share a key", {"//", "/"}, {"//"}},
      {"backslash is not a separator", {"/a\\b", "/a"}, {"/a", "/a\\b"}},
      {"order: length, then bytes", {"/bb", "/a", "/ab", "/写", "/c"}, {"/a", "/c", "/ab", "/bb", "/写"}},
      {"a covered root with a trailing slash", {"/a/", "/a/b/"}, {"/a/"}},
      {"Japanese roots", {"/写真/旅行", "/写真", "/写真集"}, {"/写真", "/写真集"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dedupe_sorted_paths(c.input), c.expected);
  }
}

TEST(PathKeysTest, DedupeReturnsThePathsThemselvesNotTheirKeys) {
  const std::vector<fs::path> input = {fs::path{std::string("/caf\xE9/")}, "/a/b/"};
  const std::vector<fs::path> expected = {"/a/b/", fs::path{std::string("/caf\xE9/")}};
  EXPECT_EQ(dedupe_sorted_paths(input), expected);
}

// ---- key_is_same_or_under ----

TEST(KeyIsSameOrUnder, Table) {
  const struct {
    const char* key;
    const char* root;
    bool expected;
  } cases[] = {
      {"/a/b", "/a", true}, {"/a", "/a/", true},  {"/a", "/a", true},    {"/ab", "/a", false},
      {"/a", "/a/b", false}, {"/x", "", false},   {"/x", "/", true},      {"", "", true},
      {"/", "/", true},     {"/a/b", "//", true},  {"x", "/", false},  // "/" holds every absolute path
      {"/A/b", "/a", false},  // case is kept on Linux
  };
  for (const auto& c : cases) {
    EXPECT_EQ(key_is_same_or_under(c.key, c.root), c.expected) << c.key << " under " << c.root;
  }
}

// ---- relative_path_error ----

TEST(RelativePathError, OnlyAPathFromTheRootPasses) {
  const std::string prefix = "絶対パスではありません (not an absolute path): ";
  const struct {
    std::string path;
    bool absolute;
  } cases[] = {
      {"/", true}, {"/a/b.jpg", true}, {"//a", true}, {"/../x", true},  // absolute, whatever follows
      {"", false}, {"a.jpg", false}, {"./a.jpg", false}, {"../a.jpg", false}, {" /a.jpg", false},
      {"~/a.jpg", false}, {"写真/旅.jpg", false}, {std::string("\xff/a", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto error = relative_path_error(c.path);
    if (c.absolute) EXPECT_EQ(error, std::nullopt);
    else EXPECT_EQ(error, prefix + c.path);
  }
}

}  // namespace
}  // namespace lumora
