// Reading the page's frames: calls, events, binary bodies, and frames nested too deeply to answer.
#include "shell/ipc_socket.hpp"

#include <gtest/gtest.h>

namespace lumora::shell {
namespace {

// The frame starts with a four-byte length, most significant byte first, followed by the header
// and the body: the 21-byte header {"id":2,"cmd":"save"} gives 00 00 00 15 in hex. `claimed`
// replaces that number but leaves the header alone, so a case can announce more bytes than follow.
std::string binary(std::string_view header, std::string_view body, std::optional<std::uint32_t> claimed = {}) {
  const std::uint32_t n = claimed.value_or(static_cast<std::uint32_t>(header.size()));
  std::string out = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
  return out + std::string(header) + std::string(body);
}

// deep(2) is "[[]]": valid JSON of exactly `depth` levels, built without recursion.
std::string deep(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(IpcFrame, CallsEventsAndDroppedFrames) {
  // The defaults serve the dropped frames, whose fields are not compared.
  struct Case {
    const char* what;
    bool binary;
    std::string data;
    bool read;
    IpcFrame::Kind kind = IpcFrame::Kind::call;
    std::string name = {}, id = {}, payload = {}, bytes = {};
  };
  // `id` is expected as JSON text, so a string id keeps its quotes while 7 does not. Missing or
  // non-object arguments are read as {}, a missing event payload as null.
  const Case cases[] = {
      {"call", false, R"({"id":7,"cmd":"load","args":{"a":1}})", true, IpcFrame::Kind::call, "load", "7", R"({"a":1})"},
      {"call without args", false, R"({"id":"x","cmd":"c"})", true, IpcFrame::Kind::call, "c", R"("x")", "{}"},
      {"args not an object", false, R"({"id":1,"cmd":"c","args":[1]})", true, IpcFrame::Kind::call, "c", "1", "{}"},
      {"event", false, R"({"emit":"webview-ready","payload":[1]})", true, IpcFrame::Kind::event, "webview-ready", "", "[1]"},
      {"event without payload", false, R"({"emit":"e"})", true, IpcFrame::Kind::event, "e", "", "null"},
      {"binary call", true, binary(R"({"id":2,"cmd":"save"})", std::string_view("\xff\x00\x01", 3)), true, IpcFrame::Kind::call, "save", "2",
       "{}", std::string("\xff\x00\x01", 3)},
      {"binary header only", true, binary(R"({"id":3,"cmd":"s"})", ""), true, IpcFrame::Kind::call, "s", "3", "{}"},
      // dropped: nothing to answer
      {"no id", false, R"({"cmd":"c"})", false},
      {"name not a text", false, R"({"id":1,"cmd":5})", false},
      {"not an object", false, "[1,2]", false},
      {"not JSON", false, "{", false},
      {"binary too short", true, std::string("\0\0", 2), false},
      {"binary length past the end", true, binary(R"({"id":1,"cmd":"c"})", "", 0xFFFFFFFFu), false},
      {"binary event is no event", true, binary(R"({"emit":"e"})", ""), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto frame = parse_ipc_frame(c.binary, c.data);
    // A wrong result ends the test here, because the lines below read through the optional; an
    // expected drop moves on to the next case.
    ASSERT_EQ(frame.has_value(), c.read);
    if (!frame) continue;
    EXPECT_EQ(frame->kind, c.kind);
    EXPECT_EQ(frame->name, c.name);
    EXPECT_EQ(frame->id_json, c.id);
    EXPECT_EQ(frame->payload.dump(), c.payload);
    EXPECT_EQ(frame->bytes, c.bytes);
    EXPECT_FALSE(frame->error.has_value());
  }
}

TEST(IpcFrame, DeepNestingIsAnsweredWithAnErrorAndNeverWrittenOut) {
  // Writing a value out recurses once a level: a frame this deep would overflow the stack.
  const std::string args = R"({"id":9,"cmd":"c","args":{"a":)" + deep(300'000) + "}}";
  // The 300,000 arrays sit inside `args` and the frame object, 300,002 levels in all. The id must
  // still come out, or the page's call would stay unanswered.
  auto frame = parse_ipc_frame(false, args);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->id_json, "9");
  EXPECT_EQ(frame->error, "IPC message nests deeper than 512 levels");
  EXPECT_EQ(frame->payload, Json::object()) << "nothing of the arguments is kept";

  auto deep_id = parse_ipc_frame(false, R"({"id":)" + deep(300'000) + R"(,"cmd":"c"})");
  ASSERT_TRUE(deep_id);
  EXPECT_TRUE(deep_id->error);
  // The id itself is the deep value here. Echoed whole it would take 600,000 characters, so the
  // bound shows that it was not copied into the frame.
  EXPECT_LT(deep_id->id_json.size(), 2'000u);

  // An event carries no id to answer, so one nested too deeply is dropped instead of coming back
  // with an error.
  EXPECT_FALSE(parse_ipc_frame(false, R"({"emit":"e","payload":)" + deep(300'000) + "}"));
  // The limit holds for the JSON header of a binary frame too; the body "b" is no JSON and plays
  // no part.
  auto binary_deep = parse_ipc_frame(true, binary(R"({"id":1,"cmd":"c","x":)" + deep(2000) + "}", "b"));
  ASSERT_TRUE(binary_deep);
  EXPECT_TRUE(binary_deep->error);

  // At the limit a frame is read as usual; brackets inside texts do not count.
  auto at_limit = parse_ipc_frame(false, R"({"id":1,"cmd":"c","args":{"a":)" + deep(510) + "}}");
  // 510 arrays plus the `args` object and the frame object make 512 levels, the last depth
  // accepted.
  ASSERT_TRUE(at_limit);
  EXPECT_FALSE(at_limit->error);
  auto in_text = parse_ipc_frame(false, R"({"id":1,"cmd":"c","args":{"a":")" + std::string(5000, '[') + R"(\""}})");
  ASSERT_TRUE(in_text);
  EXPECT_FALSE(in_text->error);
  // The outermost bracket counts as level one, so "[[]]" has two levels and "[[[]]]" three.
  EXPECT_TRUE(json_nesting_within("[[]]", 2));
  EXPECT_FALSE(json_nesting_within("[[[]]]", 2));
  // The escaped quote does not end the text. A scan that stopped there would count the four
  // brackets after it and go past the limit of 1.
  EXPECT_TRUE(json_nesting_within(R"(["\"[[[["])", 1));
}

}  // namespace
}  // namespace lumora::shell
