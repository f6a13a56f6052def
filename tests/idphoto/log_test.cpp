// id_photo_log: the line it writes for each kind of text, and that a bad call writes nothing.
#include "idphoto/idphoto.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/command_table.hpp"
#include "main/startup.hpp"
#include "support/stderr_capture.hpp"

namespace lumora {
namespace {

std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  out.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) out.append(piece);
  return out;
}

const std::string kanji = "\xE5\x86\x99";     // 写, three bytes
const std::string face = "\xF0\x9F\x98\x80";  // U+1F600, four bytes, one code point

/// Runs id_photo_log through the program's own table (it is sync, so it answers before
/// dispatch returns) and gives back whether it succeeded and what reached standard error.
struct Outcome {
  bool ok;
  std::string error;
  std::string written;
};

Outcome run_log(nlohmann::json args) {
  shell::App app = shell::make_detached_app(shell::Context{}, [](shell::StateRegistry&) {});
  std::optional<std::pair<bool, std::string>> answer;
  shell::Call c;
  c.name = "id_photo_log";
  c.args = std::move(args);
  c.reply = std::make_shared<shell::Responder>([&answer](bool ok, std::string payload) { answer.emplace(ok, payload); });
  StderrCapture capture;
  EXPECT_TRUE(command_table().dispatch(app, c));
  c.reply.reset();
  std::string written = capture.text();
  EXPECT_TRUE(answer.has_value());
  if (!answer) return {false, "<no answer>", written};
  return {answer->first, answer->first ? "" : answer->second, written};
}

TEST(IdPhotoLog, WritesOneCutAndEscapedLine) {
  struct Case {
    const char* name;
    std::string level;
    std::string line;
    std::string expected;  // without the line end
  };
  const Case cases[] = {
      {"plain", "warn", "[idPhoto][flow] x {\"a\":1}", "[idPhoto][webview][warn] [idPhoto][flow] x {\"a\":1}"},
      {"2,500 ASCII keep 2,000", "error", std::string(2500, 'a'), "[idPhoto][webview][error] " + std::string(2000, 'a')},
      {"2,000 Japanese stay whole", "warn", repeat(kanji, 2000), "[idPhoto][webview][warn] " + repeat(kanji, 2000)},
      {"2,001 Japanese lose the last", "warn", repeat(kanji, 2001), "[idPhoto][webview][warn] " + repeat(kanji, 2000)},
      {"an emoji is one character", "warn", std::string(1999, 'b') + face + "c",
       "[idPhoto][webview][warn] " + std::string(1999, 'b') + face},
      {"empty line", "warn", "", "[idPhoto][webview][warn] "},
      // A page cannot start a line of its own: breaks and other controls are spelled out.
      {"CR and LF", "warn", "a\r\n[idPhoto][webview][error] forged", "[idPhoto][webview][warn] a\\r\\n[idPhoto][webview][error] forged"},
      {"other controls", "warn", std::string("t\tb\x1b[31m\x7f\x01", 10), "[idPhoto][webview][warn] t\\x09b\\x1b[31m\\x7f\\x01"},
      {"level escaped too, never cut", "er\nror" + std::string(3000, 'x'), "l",
       "[idPhoto][webview][er\\nror" + std::string(3000, 'x') + "] l"},
      // Escaping happens after the cut: 2,000 line feeds become 4,000 visible characters.
      {"escaped cut counts the page's characters", "warn", std::string(2100, '\n'),
       "[idPhoto][webview][warn] " + repeat("\\n", 2000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(id_photo_log_line(c.level, c.line), c.expected);
    const Outcome out = run_log({{"level", c.level}, {"line", c.line}});
    EXPECT_TRUE(out.ok) << out.error;
    EXPECT_EQ(out.written, c.expected + "\n");
  }
}

TEST(IdPhotoLog, BadArgumentsWriteNothing) {
  struct Case {
    const char* name;
    nlohmann::json args;
    const char* key;  // the argument the error names
  };
  const Case cases[] = {
      {"no arguments", nlohmann::json::object(), "level"},
      {"no line", {{"level", "warn"}}, "line"},
      {"no level", {{"line", "x"}}, "level"},
      {"level a number", {{"level", 1}, {"line", "x"}}, "level"},
      {"line an object", {{"level", "warn"}, {"line", {{"a", 1}}}}, "line"},
      {"line null", {{"level", "warn"}, {"line", nullptr}}, "line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = run_log(c.args);
    EXPECT_FALSE(out.ok);
    EXPECT_NE(out.error.find(std::string("invalid args `") + c.key + "` for command `id_photo_log`"), std::string::npos)
        << out.error;
    EXPECT_EQ(out.written, "");
  }
}

TEST(IdPhotoLog, IsASyncCommand) { EXPECT_EQ(command_table().kind_of("id_photo_log"), CommandKind::sync); }

}  // namespace
}  // namespace lumora
