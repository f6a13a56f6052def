// The command surface of a real `lumora --headless`: names, arguments, answers and the diagnostics commands.
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/lumora_process.hpp"

namespace lumora::test {
namespace {

// One running program and one connection serve all tests of this suite, so its stderr gathers what
// earlier tests wrote. A check for absent text, as in ClientLogLines, therefore covers the output
// of every test that ran before it.
class DispatchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The fixture takes over the raw pointers and has to delete them itself. The process comes
    // first because connecting dereferences it.
    process = LumoraProcess::start().release();
    ipc = IpcClient::connect(*process).release();
  }
  static void TearDownTestSuite() {
    // Reverse order of the setup: the client goes while the program it talks to still exists.
    delete ipc;
    delete process;
  }
  // Static, because the suite's setup runs before any fixture object exists, and each test gets a
  // fixture object of its own.
  static inline LumoraProcess* process = nullptr;
  static inline IpcClient* ipc = nullptr;
};

TEST_F(DispatchTest, NamesArgumentsAndAnswers) {
  // Longer than the 480 characters the log keeps of a reason (see ClientLogLines): too long a text
  // is still a successful call.
  std::string long_reason(500, 'r');
  struct Case {
    const char* name;
    std::string cmd;
    nlohmann::json args;
    bool ok;
    std::string error;
  };
  const Case cases[] = {
      // names are matched exactly
      {"mis-cased", "Lumora_debug_flags", {}, false, "Command Lumora_debug_flags not found"},
      {"trailing blank", "lumora_debug_flags ", {}, false, "Command lumora_debug_flags  not found"},
      {"unknown", "no_such_command", {}, false, "Command no_such_command not found"},
      {"empty name", "", {}, false, "Command  not found"},
      // the ID photo log, once it is there, reads its arguments like every other command
      {"ID photo log without arguments", "id_photo_log", {}, false,
       "invalid args `level` for command `id_photo_log`: command id_photo_log missing required key level"},
      // arguments
      {"no arguments needed", "lumora_debug_flags", {{"unread", 1}}, true, ""},
      {"missing first", "video_diag_client_log", {{"message", "m"}}, false,
       "invalid args `tag` for command `video_diag_client_log`: command video_diag_client_log missing required key tag"},
      {"missing second names the second", "log_heif_ui_toast", {{"path", "/a.heic"}}, false,
       "invalid args `reason` for command `log_heif_ui_toast`: command log_heif_ui_toast missing required key reason"},
      {"null text", "log_folder_open_client", {{"phase", nullptr}, {"detail", "d"}}, false,
       "invalid args `phase` for command `log_folder_open_client`: invalid type: null, expected a string"},
      {"number for text", "linux_video_client_log", {{"tag", 5}, {"message", "m"}}, false,
       "invalid args `tag` for command `linux_video_client_log`: invalid type: integer `5`, expected a string"},
      {"all given", "log_heif_ui_toast", {{"path", "/写真/a.heic"}, {"reason", long_reason}, {"source", "viewer"}}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A row's `{}` makes a null JSON value, not an empty object. It is turned into an object here,
    // so that such rows test missing keys and not a null argument list.
    auto answer = ipc->invoke(c.cmd, c.args.is_null() ? nlohmann::json::object() : c.args);
    EXPECT_EQ(answer.ok, c.ok);
    EXPECT_EQ(answer.error, c.error);
  }
}

TEST_F(DispatchTest, BytesPayload) {
  // The length is given because the literal starts with a zero byte; without it the string would
  // end there and the payload would be empty.
  auto with_args = ipc->wait(ipc->send_bytes("video_diag_client_log", std::string("\x00\x01\xff", 3)));
  EXPECT_EQ(with_args.error,
            "invalid args `tag` for command `video_diag_client_log`: command video_diag_client_log expected a value for "
            "key tag but the IPC call used a bytes payload");
  // A command that reads no arguments does not mind the kind of payload, so the same sort of call
  // succeeds here.
  auto without_args = ipc->wait(ipc->send_bytes("get_cpu_info", "bytes"));
  EXPECT_TRUE(without_args.ok);
}

TEST_F(DispatchTest, CpuCountAndFlagOrder) {
  EXPECT_EQ(ipc->invoke("get_cpu_info").value.get<long>(), sysconf(_SC_NPROCESSORS_ONLN));
  auto flags = ipc->invoke("lumora_debug_flags");
  // The raw frame is searched, not the parsed value: nlohmann::json sorts object keys, so the
  // order the program sent would be lost after parsing.
  EXPECT_NE(flags.frame.find(
                R"("ok":{"debug":false,"lumvp":false,"linuxVideo":false,"window":false,"thumb":false,"videoDiag":false})"),
            std::string::npos)
      << flags.frame;
}

TEST_F(DispatchTest, ClientLogLines) {
  // 470 one-byte characters plus 24 three-byte ones. The cut falls after 480 characters, which is
  // byte 500; a cut counted in bytes would keep fewer characters and could split one.
  std::string reason(470, 'x');
  reason += "写真写真写真写真写真写真写真写真写真写真写真写真";  // 494 characters, multi-byte at the cut
  ipc->invoke("log_heif_ui_toast", {{"path", "/p.heic"}, {"reason", reason}, {"source", "timeline"}});
  ipc->invoke("log_folder_open_client", {{"phase", "start"}, {"detail", "line1\nline2"}});
  ipc->invoke("video_diag_client_log", {{"tag", "video-detect"}, {"message", "hidden"}});
  ipc->invoke("linux_video_client_log", {{"tag", "lv"}, {"message", "also hidden"}});
  auto err = process->stderr_text();
  // The first 480 characters: the 470 plain ones and 10 of the 24 Japanese ones.
  std::string cut = std::string(470, 'x') + "写真写真写真写真写真";
  EXPECT_NE(err.find("[heif] ui-toast source=timeline path=/p.heic reason=" + cut + "\n"), std::string::npos);
  // The page's line break is spelled out: a page text never starts a log line of its own.
  EXPECT_NE(err.find("[linux-folder-open] ui start line1\\nline2\n"), std::string::npos);
  // Both messages contain this word, so one search covers both commands. Their flags, videoDiag
  // and linuxVideo, are off in the shared program.
  EXPECT_EQ(err.find("hidden"), std::string::npos);
}

// The switches come from the environment at start, so every row starts a program of its own
// instead of using the shared one.
TEST(DiagnosticSwitches, FlagsFollowTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* flags;
    bool video_line;
  };
  // LUMORA_DEBUG turns on every flag but linuxVideo, videoDiag included. The last row shows that
  // the value has to be exactly "1": with a trailing blank, or as "true", it leaves everything
  // off.
  const Case cases[] = {
      {{{"LUMORA_DEBUG", "1"}},
       R"({"debug":true,"lumvp":true,"linuxVideo":false,"window":true,"thumb":true,"videoDiag":true})", true},
      {{{"LUMORA_VIDEO_DIAG", "1"}},
       R"({"debug":false,"lumvp":false,"linuxVideo":false,"window":false,"thumb":false,"videoDiag":true})", true},
      {{{"LUMORA_DEBUG", "1 "}, {"LUMORA_VIDEO_DIAG", "true"}},
       R"({"debug":false,"lumvp":false,"linuxVideo":false,"window":false,"thumb":false,"videoDiag":false})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    auto process = LumoraProcess::start({.env = c.env});
    auto ipc = IpcClient::connect(*process);
    auto answer = ipc->invoke("lumora_debug_flags");
    EXPECT_NE(answer.frame.find(c.flags), std::string::npos) << answer.frame;
    // The message is itself JSON text. It travels as a plain string, and its quotes reach the log
    // line unescaped.
    ipc->invoke("video_diag_client_log", {{"tag", "video-viewer"}, {"message", "{\"platform\":\"linux\"}"}});
    auto line = process->stderr_text().find("[video-viewer] {\"platform\":\"linux\"}\n");
    // Compares two booleans, so a line that appears with the flag off fails just like one that is
    // missing with it on.
    EXPECT_EQ(line != std::string::npos, c.video_line);
  }
}

}  // namespace
}  // namespace lumora::test
