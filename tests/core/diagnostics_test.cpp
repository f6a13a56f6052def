// Tests of the diagnostics switches, the client-log lines, the character cut and the memory-log line.
#include "core/diagnostics.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/scoped_env.hpp"
#include "support/stderr_capture.hpp"

namespace lumora {
namespace {

// Checks the diagnostics functions through what they return, what they print and which threads
// they start. Switch tests set an environment variable with ScopedEnv, then call the function;
// tests of printed lines hold a StderrCapture around the call and compare the whole text. The
// debug switch keeps its first value for the life of the process, so tests whose result depends on
// it branch or skip. The memory-log thread does not end once started, so the test that starts it
// uses a child process.
std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out.append(piece);
  return out;
}

// With characters of several bytes, a count of bytes and a count of characters give different
// cuts: 480 of these take 1440 bytes.
const std::string hiragana_a = "\xE3\x81\x82";  // あ, three bytes
const std::string camera = "\xF0\x9F\x93\xB7";  // U+1F4F7, four bytes

// ---- switches ----

TEST(DiagnosticsTest, TheProcessorCountIsWhatTheThreadMayRunOn) {
  // The mask of the calling thread is the one read: pinned to one processor, the count is 1.
  cpu_set_t before;
  // A process id of 0 means the calling thread. This mask serves twice, as the expected count and
  // as the state to restore.
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  const auto all = get_cpu_info();
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, static_cast<std::uint64_t>(CPU_COUNT(&before)));
  // The mask of a running thread holds at least one processor, so the search below finds one and
  // ends.
  int first = 0;
  while (!CPU_ISSET(first, &before)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const auto pinned = get_cpu_info();
  // The mask is put back before the pinned result is checked. A failed ASSERT returns at once, and
  // the thread would then stay on one processor for the tests that follow.
  ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
  ASSERT_TRUE(pinned);
  EXPECT_EQ(*pinned, 1u);
}

TEST(DiagnosticsTest, SwitchIsOnOnlyForExactlyOne) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  // The near misses each rule out a looser reading: "1 " and " 1" one that trims, "01" one that
  // parses a number, "11" and "1\xFF" one that looks at the first character alone. No value at all
  // means the variable is unset.
  const Case cases[] = {
      {"1", true},
      {std::nullopt, false},
      {"", false},
      {"0", false},
      {"1 ", false},
      {" 1", false},
      {"01", false},
      {"11", false},
      {"true", false},
      {"TRUE", false},
      {"\xFF", false},
      {"1\xFF", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.value));
    ScopedEnv env("LUMORA_TEST_SWITCH", c.value);
    EXPECT_EQ(env_switch_on("LUMORA_TEST_SWITCH"), c.on);
  }
}

TEST(DiagnosticsTest, PdfThumbsAreDisabledByEitherVariableAlone) {
  struct Case {
    std::optional<std::string> disable_pdf_thumbs;
    std::optional<std::string> disable_pdfium;
    bool disabled;
  };
  // The two variables are joined by "or": a "0" in one does not cancel a "1" in the other. Each is
  // held to the exact "1", so "true" with "yes" leaves the thumbs enabled.
  const Case cases[] = {
      {std::nullopt, std::nullopt, false},
      {"1", std::nullopt, true},
      {std::nullopt, "1", true},
      {"0", "1", true},
      {"1", "0", true},
      {"1", "1", true},
      {"true", "yes", false},
      {"", " 1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.disable_pdf_thumbs) + " / " + testing::PrintToString(c.disable_pdfium));
    ScopedEnv thumbs("LUMORA_DISABLE_PDF_THUMBS", c.disable_pdf_thumbs);
    ScopedEnv pdfium("LUMORA_DISABLE_PDFIUM", c.disable_pdfium);
    EXPECT_EQ(pdf_thumbs_disabled(), c.disabled);
  }
}

TEST(DiagnosticsTest, DebugFlagDoesNotChangeAfterTheFirstRead) {
  // An earlier test may already have fixed this value, so the test takes whatever it is and works
  // from there.
  const bool first = debug_enabled();
  // Whatever the process started with, the opposite value set now has no effect.
  ScopedEnv env("LUMORA_DEBUG", first ? std::nullopt : std::optional<std::string>("1"));
  EXPECT_EQ(debug_enabled(), first);
  // The flag set must carry the kept value too, and not a fresh reading of the variable.
  EXPECT_EQ(current_debug_flags().debug, first);
}

TEST(DiagnosticsTest, VideoAndPdfLogSwitchesAreReadAtEveryCall) {
  // With debug on, both switches report true whatever their variables hold, so the second block
  // could not pass.
  if (debug_enabled()) GTEST_SKIP() << "LUMORA_DEBUG=1 in this process turns every switch on";
  {
    ScopedEnv video("LUMORA_VIDEO_DIAG", "1");
    ScopedEnv pdf("LUMORA_PDF_THUMB_LOG", "1");
    EXPECT_TRUE(video_diag_enabled());
    EXPECT_TRUE(pdf_thumb_log_enabled());
  }
  {
    // "1 " with its blank counts as off. Set after the first block in the same process, it also
    // shows that the earlier "1" was not remembered.
    ScopedEnv video("LUMORA_VIDEO_DIAG", "1 ");
    ScopedEnv pdf("LUMORA_PDF_THUMB_LOG", std::nullopt);
    EXPECT_FALSE(video_diag_enabled());
    EXPECT_FALSE(pdf_thumb_log_enabled());
  }
}

// ---- debug flags ----

TEST(DiagnosticsTest, DebugFlagsSerialiseInFieldOrderUnderTheirOwnKeys) {
  // Alternating values catch a key bound to the wrong field.
  const DebugFlags flags{.debug = true, .lumvp = false, .linux_video = true, .window = false, .thumb = true,
                         .video_diag = false};
  // ordered_json keeps keys in the order they were added. The plain json type sorts them, which
  // would hide a change of order.
  EXPECT_EQ(nlohmann::ordered_json(flags).dump(),
            R"({"debug":true,"lumvp":false,"linuxVideo":true,"window":false,"thumb":true,"videoDiag":false})");
}

TEST(DiagnosticsTest, DebugFlagsCommandFollowsTheSwitches) {
  ScopedEnv video("LUMORA_VIDEO_DIAG", "1");
  auto reply = lumora_debug_flags();
  ASSERT_TRUE(reply.has_value());
  const std::string text = nlohmann::ordered_json(*reply).dump();
  // Debug turns on every flag but linuxVideo, which is false in both texts. Without debug,
  // videoDiag is the one flag on, through its own variable.
  if (debug_enabled()) {
    EXPECT_EQ(text,
              R"({"debug":true,"lumvp":true,"linuxVideo":false,"window":true,"thumb":true,"videoDiag":true})");
  } else {
    EXPECT_EQ(text,
              R"({"debug":false,"lumvp":false,"linuxVideo":false,"window":false,"thumb":false,"videoDiag":true})");
    // Placed in this branch because with debug on the flag would stay true whatever the variable
    // says.
    ScopedEnv off("LUMORA_VIDEO_DIAG", "0");
    EXPECT_FALSE(current_debug_flags().video_diag);
  }
}

// ---- cut_chars ----

TEST(DiagnosticsTest, CutCharsCountsCharactersNotBytes) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t n;
    std::string expected;
  };
  // The count is in characters, whatever their width. In the row that straddles byte 480, 479
  // letters and one "あ" make 480 characters in 482 bytes: the whole "あ" stays and "bc" goes. A
  // text of exactly n characters is kept whole, and n = 0 gives an empty text.
  const Case cases[] = {
      {"500 ASCII to 480", std::string(500, 'r'), 480, std::string(480, 'r')},
      {"480 ASCII kept", std::string(480, 'r'), 480, std::string(480, 'r')},
      {"480 multi-byte kept whole", repeat(hiragana_a, 480), 480, repeat(hiragana_a, 480)},
      {"481 multi-byte to 480", repeat(hiragana_a, 481), 480, repeat(hiragana_a, 480)},
      // Byte 480 falls inside "あ": a byte cut would split it, the character cut keeps it.
      {"cut past a character that straddles byte 480", std::string(479, 'a') + hiragana_a + "bc", 480,
       std::string(479, 'a') + hiragana_a},
      {"cut just before a multi-byte character", std::string(480, 'a') + hiragana_a, 480, std::string(480, 'a')},
      {"four-byte characters", repeat(camera, 3), 2, repeat(camera, 2)},
      {"Japanese and ASCII mixed", "写真a" + camera + "b", 4, "写真a" + camera},
      {"a line end counts as one character", "a\nb", 2, "a\n"},
      {"empty", "", 480, ""},
      {"zero characters", hiragana_a, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cut_chars(c.text, c.n), c.expected);
  }
}

// ---- client-log lines ----

TEST(DiagnosticsTest, ClientLogCommandsPrintExactlyOneLine) {
  struct Case {
    const char* name;
    // Holding the call as a function delays it until the loop has set up the capture; called while
    // the table is built, it would print too early.
    std::function<std::expected<void, std::string>()> call;
    std::string expected;
  };
  // Declared before the table because the first row's lambda refers to it and does not copy it.
  const std::string json_detail = R"({"path":"/home/me/写真","ok":false})";
  // Detail and reason are cut to 480 characters, while a path of 600 stays whole. An empty detail
  // still leaves the blank after the action. In the escaped rows, "\\n" is a backslash and an n,
  // and the real line end comes last. A carriage return becomes \r, and other control characters
  // become \x with two hex digits, so a tab gives \x09 and byte 0x7F gives \x7f.
  const Case cases[] = {
      {"folder open with a record", [&] { return log_folder_open_client("open", json_detail); },
       "[linux-folder-open] ui open " + json_detail + "\n"},
      {"folder open with no detail", [] { return log_folder_open_client("reveal", ""); },
       "[linux-folder-open] ui reveal \n"},
      {"folder open detail cut to 480", [] { return log_folder_open_client("x", std::string(500, 'd')); },
       "[linux-folder-open] ui x " + std::string(480, 'd') + "\n"},
      {"heif reason cut to 480, path never cut",
       [] { return log_heif_ui_toast(std::string(600, 'p'), std::string(500, 'r'), "viewer"); },
       "[heif] ui-toast source=viewer path=" + std::string(600, 'p') + " reason=" + std::string(480, 'r') + "\n"},
      {"heif reason of 480 multi-byte characters printed whole",
       [] { return log_heif_ui_toast("/a/b.heic", repeat(hiragana_a, 480), "timeline"); },
       "[heif] ui-toast source=timeline path=/a/b.heic reason=" + repeat(hiragana_a, 480) + "\n"},
      // A text from the page never starts a line of its own: breaks and control characters are spelled out.
      {"a line end inside a text is spelled out", [] { return log_heif_ui_toast("/a\nb", "r1\r\nr2", "viewer"); },
       "[heif] ui-toast source=viewer path=/a\\nb reason=r1\\r\\nr2\n"},
      {"a forged folder-open line stays inside its own",
       [] { return log_folder_open_client("open\n[thumb] forged", "x\x1b[2J\ty\x7f"); },
       "[linux-folder-open] ui open\\n[thumb] forged x\\x1b[2J\\x09y\\x7f\n"},
      {"linux video log prints nothing", [] { return linux_video_client_log("linux-video", "text"); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row, so that the text compared belongs to that row's call.
    StderrCapture capture;
    auto result = c.call();
    EXPECT_EQ(capture.text(), c.expected);
    EXPECT_TRUE(result.has_value());
  }
}

TEST(DiagnosticsTest, VideoDiagClientLogPrintsOnlyWhenSwitchedOn) {
  {
    ScopedEnv video("LUMORA_VIDEO_DIAG", "1");
    StderrCapture capture;
    EXPECT_TRUE(video_diag_client_log("video-detect", R"({"platform":"linux"})").has_value());
    EXPECT_EQ(capture.text(), "[video-detect] {\"platform\":\"linux\"}\n");
  }
  {
    ScopedEnv video("LUMORA_VIDEO_DIAG", "1");
    StderrCapture capture;
    // The tag is escaped as well as the text. Both hold line ends here, yet the output has a
    // single real one, at its end.
    EXPECT_TRUE(video_diag_client_log("tag]\n[convert", "a\n[lumora mem] physical rss ~1 MiB\r\n").has_value());
    EXPECT_EQ(capture.text(), "[tag]\\n[convert] a\\n[lumora mem] physical rss ~1 MiB\\r\\n\n");
  }
  // The blocks above hold with debug on or off, so they run first; the silent case below needs
  // debug off.
  if (debug_enabled()) GTEST_SKIP() << "LUMORA_DEBUG=1 in this process keeps video diagnostics on";
  ScopedEnv video("LUMORA_VIDEO_DIAG", "0");
  StderrCapture capture;
  EXPECT_TRUE(video_diag_client_log("video-detect", "x").has_value());
  EXPECT_EQ(capture.text(), "");
}

TEST(DiagnosticsTest, LinesFromManyThreadsNeverInterleave) {
  constexpr int thread_count = 8;
  constexpr int lines_per_thread = 200;
  StderrCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t) {
    threads.emplace_back([t] {
      // Each thread has its own letter and number, so a line pieced together from two threads
      // matches no expected line. Of the 2000 letters given, 480 are printed.
      const std::string body(2000, static_cast<char>('a' + t));
      for (int i = 0; i < lines_per_thread; ++i) log_folder_open_client(std::to_string(t), body);
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string text = capture.text();

  // One expected line for each thread, since its 200 lines are all alike. The set checks the
  // content of a line, and the counter below checks that none is lost.
  std::set<std::string> expected;
  for (int t = 0; t < thread_count; ++t)
    expected.insert("[linux-folder-open] ui " + std::to_string(t) + " " + std::string(480, static_cast<char>('a' + t)));
  int lines = 0;
  std::size_t start = 0;
  // start stands just past the last line end found, so each pass takes one line without its end.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    ASSERT_TRUE(expected.contains(line)) << "mixed line: " << line.substr(0, 80);
    ++lines;
  }
  // Equal when the text stops right after a line end; a partial last line would leave start short
  // of the size.
  EXPECT_EQ(start, text.size());
  // 8 threads with 200 lines each make 1600. Together with the content check, this shows that no
  // line was dropped or split.
  EXPECT_EQ(lines, thread_count * lines_per_thread);
}

// ---- processors and memory ----

TEST(DiagnosticsTest, CpuInfoIsTheOnlineProcessorCount) {
  auto count = get_cpu_info();
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, static_cast<std::uint64_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
}

TEST(DiagnosticsTest, MemLogLineGivesTheResidentSizeInWholeMiB) {
  const std::string line = mem_log_line();
  std::smatch match;
  // regex_match needs the whole text to fit, so extra text before or after the figure fails too.
  // The match points into line, which must therefore outlive it.
  ASSERT_TRUE(std::regex_match(line, match, std::regex(R"(\[lumora mem\] physical rss ~([0-9]+) MiB)"))) << line;
  // A running test process holds at least a mebibyte and far less than the machine.
  const auto mib = std::stoull(match[1]);
  EXPECT_GE(mib, 1u);
  // The bound is 64 times 1024 MiB, or 64 GiB. A size in KiB or bytes printed as MiB would be
  // likely to exceed it.
  EXPECT_LT(mib, 64u * 1024u);
}

/// Whether this process has a thread named "lumora-memlog".
bool has_mem_log_thread() {
  // Linux lists each thread of the process as a folder here, whose comm file holds the thread's
  // name and a line end that getline removes. If a thread ends during the walk, its file cannot be
  // read and the name stays empty, which matches nothing. "lumora-memlog" has 13 characters,
  // within the limit of 15, so it is not shortened.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "lumora-memlog") return true;
  }
  return false;
}

TEST(DiagnosticsTest, MemLogStaysOffUnlessSwitchedOn) {
  // "true" is not the exact "1" that a switch needs, so start_mem_log must return without starting
  // its thread.
  ScopedEnv mem("LUMORA_MEM_LOG", "true");
  start_mem_log();
  EXPECT_FALSE(has_mem_log_thread());
}

TEST(DiagnosticsDeathTest, MemLogStartsANamedThread) {
  // In a child process, so the thread (which never ends) does not outlive this test
  // and its first line, 120 s later, cannot land in another test's capture. The child runs the
  // test program afresh: the image library's worker threads of this process must not be forked.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit code, 0 when the thread was found, and the empty pattern
  // accepts whatever it printed. It leaves with _Exit, which runs no exit handlers or static
  // destructors while the memory-log thread is still alive.
  EXPECT_EXIT(
      {
        ::setenv("LUMORA_MEM_LOG", "1", 1);
        start_mem_log();
        // The thread names itself as it starts; wait for that, with a generous bound.
        bool found = false;
        for (int tries = 0; tries < 500 && !found; ++tries) {
          // Up to 500 tries with pauses of 10 ms give the thread about 5 seconds to appear; the
          // loop ends as soon as it is seen.
          found = has_mem_log_thread();
          if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::_Exit(found ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace lumora
