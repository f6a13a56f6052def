// JSON text whose strings hold bytes: names that are not UTF-8 as "\udcXX", read back to the
// same bytes, and every other text exactly as the JSON library writes and reads it.
#include "shell/json_text.hpp"

#include <random>
#include <set>

#include <gtest/gtest.h>

namespace lumora::shell {
namespace {

using Json = nlohmann::json;

// The result includes the surrounding quotes, so it can be parsed as a whole JSON text.
std::string literal_of(std::string_view bytes) {
  std::string out;
  append_json_string(out, bytes);
  return out;
}

TEST(JsonText, BytesOutsideUtf8BecomeLoneSurrogateEscapes) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"ASCII", "/p/a.jpg", R"("/p/a.jpg")"},
      {"UTF-8 kept", "/p/caf\xC3\xA9.jpg", "\"/p/caf\xC3\xA9.jpg\""},
      {"U+FFFD kept as itself", "caf\xEF\xBF\xBD", "\"caf\xEF\xBF\xBD\""},
      {"Latin-1", "caf\xE9.jpg", R"("caf\udce9.jpg")"},
      {"Shift_JIS (its middle two bytes are UTF-8)", "\x8e\xca\x90\x5e.jpg", "\"\\udc8e\xca\x90^.jpg\""},
      {"Shift_JIS", "\x8e\x9f\x83\x6f.jpg", R"("\udc8e\udc9f\udc83o.jpg")"},
      {"a surrogate's own bytes", "\xED\xB2\x80", R"("\udced\udcb2\udc80")"},
      {"overlong slash", "\xC0\xAF", R"("\udcc0\udcaf")"},
      {"cut sequence at the end", "a\xE3\x81", R"("a\udce3\udc81")"},
      {"control characters and quotes", std::string("a\"\\\n\t\x01\x7f", 7), "\"a\\\"\\\\\\n\\t\\u0001\x7f\""},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},
  };
  for (const auto& c : cases) {
    // Each row is checked both ways: the bytes give exactly this text, and the text gives back the
    // same bytes.
    EXPECT_EQ(literal_of(c.bytes), c.text) << c.what;
    const Json back = parse_json_text(c.text);
    ASSERT_TRUE(back.is_string()) << c.what;
    EXPECT_EQ(back.get<std::string>(), c.bytes) << c.what;
    // The validity check and the writer must agree: a byte escape shows up exactly when the bytes
    // are not UTF-8.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.text.find("\\udc") == std::string::npos) << c.what;
  }
}

TEST(JsonText, RandomBytesReadBackAndValidTextIsWrittenAsTheLibraryWritesIt) {
  // The fixed seed repeats the same cases on each run with the same standard library, so the case
  // number in a failure can be found again.
  std::mt19937 random(20261215);
  std::uniform_int_distribution<int> length(0, 24);
  // Mostly the bytes that matter: ASCII, controls, continuation and lead bytes.
  const unsigned char alphabet[] = {'a', '"', '\\', 0x00, 0x0a, 0x1f, 0x7f, 0x80, 0xbf, 0xc2, 0xdf,
                                    0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xf8, 0xa0, 0x9f, 0x90};
  // Both ends of the distribution are included, hence the minus one: the 20 one-byte entries have
  // indices 0 to 19.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 1);
  for (int i = 0; i < 20000; ++i) {
    std::string bytes;
    for (int n = length(random); n > 0; --n) bytes.push_back(static_cast<char>(alphabet[pick(random)]));
    const std::string text = literal_of(bytes);
    // The library's dump() throws on a string that is not UTF-8, so only valid strings can be
    // compared with it. The read-back below covers the others as well.
    if (is_valid_utf8(bytes)) ASSERT_EQ(text, Json(bytes).dump()) << "case " << i;
    const Json back = parse_json_text(text);
    ASSERT_TRUE(back.is_string()) << "case " << i;
    ASSERT_EQ(back.get<std::string>(), bytes) << "case " << i;
  }
}

TEST(JsonText, LookAlikeNamesStayApart) {
  // The lossy text of each name is the U+FFFD name beside it; the forms never meet.
  const std::string names[] = {"caf\xE9.jpg", "caf\xEF\xBF\xBD.jpg", "\x8e\xca\x90\x5e.jpg",
                               "\xEF\xBF\xBD\xEF\xBF\xBD^.jpg", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD^.jpg"};
  // Equal texts fall together in a set, so its size reaches the number of names only if no two
  // names are written alike.
  std::set<std::string> texts;
  for (const auto& name : names) texts.insert(json_text(Json(name)));
  EXPECT_EQ(texts.size(), std::size(names));
}

TEST(JsonText, ReadingTurnsEscapesBackInKeysValuesAndNestedValues) {
  const std::string text =
      R"({"paths":["/a/caf\udce9.jpg","/a/\uDC8E\uDCCA.jpg"],"caf\udce9":{"n":[1,"x\udcff"]},"emoji":"\ud83d\udc80"})";
  const Json value = parse_json_text(text);
  ASSERT_TRUE(value.is_object());
  EXPECT_EQ(value["paths"][0], "/a/caf\xE9.jpg");
  EXPECT_EQ(value["paths"][1], "/a/\x8e\xca.jpg");
  EXPECT_EQ(value["caf\xE9"]["n"][1], "x\xFF");
  EXPECT_EQ(value["emoji"], "\xF0\x9F\x92\x80") << "a surrogate pair is one code point, not bytes";
  EXPECT_EQ(json_text(value), R"({"caf\udce9":{"n":[1,"x\udcff"]},"emoji":")" "\xF0\x9F\x92\x80" R"(","paths":["/a/caf\udce9.jpg","/a/\udc8e\udcca.jpg"]})");
}

TEST(JsonText, TheNoncharacterUsedWhileReadingSurvivesBesideByteEscapes) {
  // U+10FFFF stands here as raw bytes, as an escaped pair, and as two pairs in different letter
  // case, each time right before a byte escape.
  for (const std::string text : {"[\"\xF4\x8F\xBF\xBF\\udce9\"]", R"(["\udbff\udfff\udce9"])", R"(["\uDBFF\uDFFF\udbff\udfff\udce9"])"}) {
    const Json value = parse_json_text(text);
    ASSERT_TRUE(value.is_array()) << text;
    // Only the third text has the upper-case pair, and it holds the character twice; the other two
    // hold it once before the byte E9.
    const std::string want = text.find("\\uDBFF") != std::string::npos ? "\xF4\x8F\xBF\xBF\xF4\x8F\xBF\xBF\xE9" : "\xF4\x8F\xBF\xBF\xE9";
    EXPECT_EQ(value[0].get<std::string>(), want) << text;
  }
}

TEST(JsonText, OtherLoneSurrogatesAndBadTextStayRefused) {
  for (const char* text : {R"(["\udc7f"])", R"(["\ud800"])", R"(["\udce9)", "{", "", "[\"\xE9\"]"}) {
    EXPECT_TRUE(parse_json_text(text).is_discarded()) << text;
  }
  // An escaped backslash before "udce9" is text, not an escape.
  EXPECT_EQ(parse_json_text(R"(["\\udce9"])")[0], "\\udce9");
}

TEST(JsonText, LayoutIsTheLibrarysForEveryValue) {
  // With a string outside UTF-8 the text is written by our own writer: the layout stays the
  // library's, only that string differs.
  const std::string layout = R"({"b":[1,-2,3.5,1e300,true,null,"x\u0001","@"],"a":{},"c":[],"d":{"e":[{"f":0.1}]},"g":18446744073709551615})";
  const Json value = Json::parse(layout);
  Json odd = value;
  // Index 7 of "b" is the "@" string, the one place where `odd` differs from `value`.
  odd["b"][7] = "caf\xE9";
  // Indent -1 writes everything on one line; 0 breaks lines but does not indent them.
  for (int indent : {-1, 0, 2, 4}) {
    EXPECT_EQ(json_text(value, indent), value.dump(indent)) << indent;
    std::string want = value.dump(indent);
    // The library cannot dump `odd`, so the expected text is made from `value` by exchanging the
    // three characters "@" with their quotes. The layout around them stays the library's own.
    want.replace(want.find("\"@\""), 3, R"("caf\udce9")");
    EXPECT_EQ(json_text(odd, indent), want) << indent;
  }
  // An ordered_json keeps "z" before "a", where Json would sort them, so this also shows that the
  // writer keeps the order of the value it is given.
  nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(R"({"z":1,"a":[2,{"y":"w"}]})");
  EXPECT_EQ(json_text(ordered), ordered.dump());
  EXPECT_EQ(json_text(ordered, 2), ordered.dump(2));
}

TEST(JsonText, CallbacksSeeEveryKeyWhenTheTextHasByteEscapes) {
  std::vector<std::string> keys;
  auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key) keys.push_back(parsed.get<std::string>());
    // Returning true keeps the parsed element; false would make the parser discard it.
    return true;
  };
  const Json value = parse_json_text(R"({"paths":["\udce9"],"x":1})", watch);
  EXPECT_EQ(value["paths"][0], "\xE9");
  // The whole list is compared, so a key reported twice or out of order fails as well as a missing
  // one.
  EXPECT_EQ(keys, (std::vector<std::string>{"paths", "x"}));
}

}  // namespace
}  // namespace lumora::shell
