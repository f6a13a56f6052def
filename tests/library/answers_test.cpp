// The large answers of the library: the packed form stands for exactly the value of the plain
// one, whatever the names; texts that are no valid UTF-8 keep the plain form.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "library/answers.hpp"
#include "library/packed_reference.hpp"
#include "shell/json_text.hpp"

namespace lumora {
namespace {

using nlohmann::ordered_json;
using namespace std::string_literals;

ImageEntry entry(std::string path, std::string name, std::uint64_t modified = 1700000000, std::uint64_t size = 10,
                 std::uint64_t ts = 1700000000) {
  return ImageEntry{.path = std::move(path), .name = std::move(name), .modified = modified, .size = size,
                    .timeline_sort_ts = ts};
}

/// The value of an answer, whichever form it took.
ordered_json value_of(const RawJson& answer) {
  const auto parsed = ordered_json::parse(answer.text);
  return answer.packed ? test::unpack_records(parsed) : parsed;
}

/// The value of an answer whose texts may hold byte escapes, as a plain value.
nlohmann::json byte_value_of(const RawJson& answer) {
  const auto parsed = shell::parse_json_text(answer.text);
  return answer.packed ? nlohmann::json(test::unpack_records(ordered_json(parsed))) : parsed;
}

TEST(LibraryAnswers, PackedEntriesStandForThePlainList) {
  constexpr auto big = std::numeric_limits<std::uint64_t>::max();
  const std::vector<std::vector<ImageEntry>> cases = {
      {},
      {entry("/home/u/Pictures/a.jpg", "a.jpg")},
      // A folder met again after another, names that are not the path's last part, a name "0".
      {entry("/p/2024/07/a.jpg", "a.jpg"), entry("/p/2024/06/b.jpg", "b.jpg"), entry("/p/2024/07/c.jpg", "c.jpg"),
       entry("/p/x.jpg", "other.jpg"), entry("/p/0", "0"), entry("/p/1", "0"), entry("/p/0.jpg", "")},
      // No slash, a slash at the end, a file at the root, an empty path.
      {entry("rel.jpg", "rel.jpg"), entry("/p/dir/", ""), entry("/a.jpg", "a.jpg"), entry("", "")},
      // Quotes, backslashes, line breaks, controls, a leading dash, Japanese, an emoji.
      {entry("/p/q\"uote/\"a\".jpg", "\"a\".jpg"), entry("/p/back\\slash/b\\c.jpg", "b\\c.jpg"),
       entry("/p/line\nbreak/x\ny.jpg", "x\ny.jpg"), entry("/p/ctl\x01/\x1f\t.jpg", "\x1f\t.jpg"),
       entry("/p/-dash/-n.jpg", "-n.jpg"), entry("/p/写真/ピクチャ.JPG", "ピクチャ.JPG"),
       entry("/p/\xF0\x9F\x93\xB7/\xF0\x9F\x93\xB7.jpg", "\xF0\x9F\x93\xB7.jpg"), entry("/p/nul\0/\0.jpg"s, "\0.jpg"s)},
      {entry("/p/" + std::string(255, 'n') + ".jpg", std::string(255, 'n') + ".jpg", big, big, big),
       entry("/p/zero.jpg", "zero.jpg", 0, 0, 0)},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto plain = entries_answer(cases[i], false);
    const auto packed = entries_answer(cases[i], true);
    ASSERT_TRUE(plain && packed) << "case " << i;
    EXPECT_FALSE(plain->packed);
    EXPECT_TRUE(packed->packed) << "case " << i;
    EXPECT_EQ(value_of(*packed), ordered_json::parse(plain->text)) << "case " << i;
  }
}

TEST(LibraryAnswers, PackedDayGroupsStandForThePlainGroups) {
  const std::vector<std::vector<DateGroup>> cases = {
      {},
      {{"2026/11/30", {}, 0}},
      {{"2026/11/30", {"/p/2026/11/a.jpg", "/p/2026/11/b.jpg", "/p/other/c.jpg"}, 41},
       {"2026/11/29", {"/p/2026/11/d.jpg", "rel.jpg", "/p/q\"uote/\\.jpg", "/p/写真/x\n.jpg", "/p/dir/"}, 5}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto plain = date_groups_answer(cases[i], false);
    const auto packed = date_groups_answer(cases[i], true);
    ASSERT_TRUE(plain && packed) << "case " << i;
    EXPECT_TRUE(packed->packed) << "case " << i;
    EXPECT_EQ(value_of(*packed), ordered_json::parse(plain->text)) << "case " << i;
  }
}

TEST(LibraryAnswers, NamesThatAreNoUtf8TravelAsTheirBytesInBothForms) {
  // In a name, in a folder and in a file's part of the path: each byte outside UTF-8 is written
  // as its escape, and the packed form unpacks to the plain form's value.
  for (const auto& odd : {entry("/p/ok.jpg", "caf\xE9.jpg"), entry("/p/caf\xE9/a.jpg", "a.jpg"),
                          entry("/p/caf\xE9.jpg", "caf\xE9.jpg"), entry("/p/caf\xEF\xBF\xBD.jpg", "caf\xEF\xBF\xBD.jpg")}) {
    const std::vector<ImageEntry> list = {entry("/p/a.jpg", "a.jpg"), odd};
    const auto plain = entries_answer(list, false);
    const auto packed = entries_answer(list, true);
    ASSERT_TRUE(plain && packed);
    EXPECT_TRUE(packed->packed) << odd.path;
    EXPECT_EQ(byte_value_of(*packed), byte_value_of(*plain)) << odd.path;
    const auto back = shell::parse_json_text(plain->text);
    EXPECT_EQ(back[1]["path"].get<std::string>(), odd.path);
    EXPECT_EQ(back[1]["name"].get<std::string>(), odd.name);
  }
  const std::vector<DateGroup> groups = {{"2026/11/30", {"/p/a.jpg", "/p/caf\xE9/b.jpg", "/p/caf\xEF\xBF\xBD/b.jpg"}, 3}};
  const auto plain = date_groups_answer(groups, false);
  const auto packed = date_groups_answer(groups, true);
  ASSERT_TRUE(plain && packed);
  EXPECT_EQ(byte_value_of(*packed), byte_value_of(*plain));
  const auto back = shell::parse_json_text(plain->text);
  EXPECT_EQ(back[0]["paths"][1].get<std::string>(), "/p/caf\xE9/b.jpg");
  EXPECT_EQ(back[0]["paths"][2].get<std::string>(), "/p/caf\xEF\xBF\xBD/b.jpg");
}

}  // namespace
}  // namespace lumora
