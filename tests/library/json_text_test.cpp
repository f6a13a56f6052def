// The library's hand-written JSON string writer gives exactly what the JSON library writes.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "library/library_internal.hpp"

namespace lumora {
namespace {

std::string reference(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string written(const std::string& text) {
  std::string out = "prefix:";
  append_json_string(out, text);
  return out.substr(7);
}

TEST(JsonTextTest, MatchesTheJsonLibraryOnEveryKindOfText) {
  using namespace std::string_literals;  // the texts keep their NUL bytes and end where they end
  const std::string cases[] = {
      "",
      "/home/u/Pictures/a.jpg",
      "quote \" and backslash \\ and slash /",
      "controls \x01\x08\t\n\x0b\x0c\r\x1f end"s,
      "nul \0 inside"s,
      "del \x7f stays",
      "写真/2024年/ピクチャ.JPG",
      "emoji \xF0\x9F\x93\xB7 camera",
      "overlong \xC0\x80 slash",
      "surrogate \xED\xA0\x80 half",
      "above max \xF4\x90\x80\x80",
      "bad lead \xF5\x80\x80\x80",
      "cut short \xE3\x81",
      "lone continuation \x80 byte",
      "latin-1 caf\xE9",
  };
  for (const auto& text : cases) EXPECT_EQ(written(text), reference(text)) << "text: " << text;
}

TEST(JsonTextTest, MatchesTheJsonLibraryOnRandomBytes) {
  std::mt19937 random(20261215);
  std::uniform_int_distribution<int> length(0, 24);
  // Mostly the bytes that matter: ASCII, controls, continuation and lead bytes.
  const unsigned char alphabet[] = {'a', '"', '\\', 0x00, 0x0a, 0x1f, 0x7f, 0x80, 0xbf, 0xc2, 0xdf,
                                    0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xf8, 0xa0, 0x9f, 0x90};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 1);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (int n = length(random); n > 0; --n) text.push_back(static_cast<char>(alphabet[pick(random)]));
    ASSERT_EQ(written(text), reference(text)) << "case " << i;
  }
}

}  // namespace
}  // namespace lumora
