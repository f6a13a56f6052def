// Finding ffmpeg and ffprobe, the remembered locations, and the command-line rendering of log lines.
#include <gtest/gtest.h>

#include "media/media.hpp"
#include "media/media_fixtures.hpp"
#include "support/scoped_env.hpp"

namespace lumora::test {
namespace {

// Puts small fake tools into temporary folders and checks which one the search picks. Candidate
// folders are tried before PATH, and the result carries a label for where it was found. The
// resolve functions keep what they found in cells shared by the whole process, so tests that use
// them must start with empty cells and set PATH before the first call. The startup probe fills the
// same cells and prints a line only under video diagnostics. The last tests cover the rendering of
// commands for the log and the command handed to batch conversion.
const std::string kBody = "exit 0";

/// Leaves the remembered cells empty before and after, so every test searches afresh.
class MediaToolCells : public ::testing::Test {
 protected:
  void SetUp() override { reset_media_tool_cells_for_tests(); }
  void TearDown() override { reset_media_tool_cells_for_tests(); }
};

// The order is the order of preference within one folder: where both files exist, the name with
// the target triple wins.
TEST(MediaToolNames, SidecarNameBeforeBareName) {
  EXPECT_EQ(media_tool_file_names("ffmpeg"),
            (std::vector<std::string>{"ffmpeg-x86_64-unknown-linux-gnu", "ffmpeg"}));
  EXPECT_EQ(media_tool_file_names("ffprobe"),
            (std::vector<std::string>{"ffprobe-x86_64-unknown-linux-gnu", "ffprobe"}));
}

TEST(MediaToolCandidates, FolderByFolderWithoutRepeats) {
  MediaTempDir dir;
  // the developer folder and the program's folder, each name once per folder
  auto list = media_tool_candidates("ffmpeg", {dir / "dev/bin", dir / "app"});
  // the developer folder, the program's folder and its "bin" (the resource folder's), each name once per folder
  EXPECT_EQ(list, (std::vector<fs::path>{dir / "dev/bin/ffmpeg-x86_64-unknown-linux-gnu", dir / "dev/bin/ffmpeg",
                                         dir / "app/ffmpeg-x86_64-unknown-linux-gnu", dir / "app/ffmpeg",
                                         dir / "app/bin/ffmpeg-x86_64-unknown-linux-gnu", dir / "app/bin/ffmpeg"}));
  // one folder written twice (doubled and trailing separators) is listed once
  auto same = media_tool_candidates("ffmpeg", {dir.path().string() + "//app/bin", dir / "app"});
  // The second folder expands to "app" and "app/bin", and the latter is already listed. Two
  // distinct folders with two names each leave 4 entries; without removing the repeat there would
  // be 6.
  EXPECT_EQ(same.size(), 4u);
  // a folder that is not known is skipped
  EXPECT_EQ(media_tool_candidates("ffprobe", {{}, dir / "app"}).size(), 4u);
  // With both folders unknown nothing is left to list; an empty folder must not turn into bare
  // relative names that would be looked up in the working folder.
  EXPECT_TRUE(media_tool_candidates("ffprobe", {{}, {}}).empty());
}

TEST(MediaToolSearch, OrderAndUsableFiles) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // relative path, kind: exe, empty, plain, dir
    std::string path_env;                                    // folders relative to the test folder, ":"-joined
    std::string want;                                        // relative path found, "" for none
    std::string source;
  };
  // Where a bundled file and one on PATH both exist, the expected source label tells which stage
  // of the search answered. The cases with a skipped file show that an unusable candidate does not
  // end the search: it goes on to PATH.
  const std::vector<Case> cases = {
      {"beside the program", {{"app/ffmpeg", "exe"}, {"path1/ffmpeg", "exe"}}, "path1", "app/ffmpeg",
       "bundled-sidecar"},
      {"sidecar name first", {{"app/ffmpeg", "exe"}, {"app/ffmpeg-x86_64-unknown-linux-gnu", "exe"}}, "",
       "app/ffmpeg-x86_64-unknown-linux-gnu", "bundled-sidecar"},
      {"developer folder before the program's",
       {{"app/ffmpeg-x86_64-unknown-linux-gnu", "exe"}, {"dev/bin/ffmpeg", "exe"}}, "", "dev/bin/ffmpeg",
       "bundled-sidecar"},
      {"on PATH", {{"path1/ffmpeg", "exe"}}, "path0:path1", "path1/ffmpeg", "PATH"},
      {"PATH in order", {{"path0/ffmpeg", "exe"}, {"path1/ffmpeg", "exe"}}, "path1:path0", "path1/ffmpeg", "PATH"},
      {"zero-byte file skipped", {{"app/ffmpeg", "empty"}, {"path1/ffmpeg", "exe"}}, "path1", "path1/ffmpeg", "PATH"},
      {"folder of that name skipped", {{"app/ffmpeg", "dir"}, {"path1/ffmpeg", "exe"}}, "path1", "path1/ffmpeg",
       "PATH"},
      {"not executable skipped", {{"app/ffmpeg", "plain"}, {"path1/ffmpeg", "exe"}}, "path1", "path1/ffmpeg",
       "PATH"},
      {"sidecar name is not searched on PATH", {{"path1/ffmpeg-x86_64-unknown-linux-gnu", "exe"}}, "path1", "", ""},
      {"nothing anywhere", {}, "path0:path1", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MediaTempDir dir;
    for (const auto& [rel, kind] : c.files) {
      // Each unusable kind fails for one reason alone. The empty file gets the owner's execute
      // permission, so only its size rules it out; the plain file has content but is not
      // executable.
      if (kind == "dir") fs::create_directories(dir / rel);
      else if (kind == "exe") write_script(dir / rel, kBody);
      else if (kind == "empty") write_text(dir / rel, "", fs::perms::owner_all);
      else write_text(dir / rel, "#!/bin/sh\n");
    }
    std::string path_env;
    // Turns the relative entries into full paths. For "path0:path1" the first round takes 0 to 5,
    // the second starts at 6 and runs to the end at 11, and start = 12 then stops the loop. The
    // check for an empty string matters: otherwise one round would run and put the test folder
    // itself on the path.
    for (std::size_t start = 0; start <= c.path_env.size() && !c.path_env.empty();) {
      auto end = c.path_env.find(':', start);
      if (end == std::string::npos) end = c.path_env.size();
      if (!path_env.empty()) path_env += ':';
      path_env += (dir / c.path_env.substr(start, end - start)).string();
      start = end + 1;
    }
    // The path list is passed as an argument, so these cases leave the real PATH alone.
    auto found = find_media_tool_in("ffmpeg", {dir / "dev/bin", dir / "app"}, path_env);
    if (c.want.empty()) {
      ASSERT_FALSE(found) << found->path;
      EXPECT_EQ(found.error(), media_tool_not_found_text("ffmpeg"));
    } else {
      ASSERT_TRUE(found) << found.error();
      EXPECT_EQ(found->path, dir / c.want);
      EXPECT_EQ(found->source, c.source);
    }
  }
}

TEST(MediaToolSearch, OnlyAbsolutePathFoldersAreSearched) {
  // A stray program in the working folder never runs: an empty entry (leading, trailing or
  // doubled ":") and a relative entry are skipped, an absolute one is searched.
  MediaTempDir dir;
  // The two tools under "work" are decoys: looking up "." or an empty entry in the working folder
  // would find the first, and "rel" would find the second.
  write_script(dir / "work/ffmpeg", kBody);
  write_script(dir / "work/rel/ffmpeg", kBody);
  write_script(dir / "abs/ffmpeg", kBody);
  // Declared after the temporary folder and so destroyed before it.
  ScopedCwd cwd(dir / "work");
  const std::string abs = (dir / "abs").string();
  const struct {
    std::string path_env;
    bool found;
  } cases[] = {
      {":", false},          {"", false},           {"::", false},       {"rel", false}, {"./rel:.", false},
      {":" + abs, true},     {abs + ":", true},     {"rel::" + abs, true},
  };
  // In "rel::" plus the absolute folder, the relative and the empty entry are passed over and the
  // third one is still searched, so a skipped entry does not end the search.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path_env);
    auto found = find_media_tool_in("ffmpeg", {}, c.path_env);
    ASSERT_EQ(found.has_value(), c.found);
    if (c.found) {
      EXPECT_EQ(found->path, dir / "abs/ffmpeg");
    }
  }
  // the program's own "bin" is searched before PATH
  write_script(dir / "app/bin/ffmpeg", kBody);
  // The folder on the path list holds a usable ffmpeg as well, so the result proves the order and
  // not just that something was found. The unknown first folder is skipped.
  auto bundled = find_media_tool_in("ffmpeg", {{}, dir / "app"}, abs);
  ASSERT_TRUE(bundled) << bundled.error();
  EXPECT_EQ(bundled->path, dir / "app/bin/ffmpeg");
  EXPECT_EQ(bundled->source, "bundled-sidecar");
}

TEST(MediaToolSearch, NotFoundTextNamesTheTool) {
  // rfind with position 0 can match only at the start, so a result of 0 means that the text begins
  // with this prefix. The middle of the message is left unchecked.
  EXPECT_EQ(media_tool_not_found_text("ffprobe").rfind("ffprobe not found (expected sidecar "
                                                       "ffprobe-x86_64-unknown-linux-gnu, ",
                                                       0),
            0u);
  EXPECT_NE(media_tool_not_found_text("ffmpeg").find(", PATH ffmpeg, or run scripts/setup)"), std::string::npos);
}

TEST_F(MediaToolCells, ResolvedOnceAndRemembered) {
  MediaTempDir dir;
  write_script(dir / "bin/ffmpeg", kBody);
  ScopedEnv path("PATH", (dir / "bin").string());
  // Nothing has been resolved yet, and asking for the label does not start a search.
  EXPECT_EQ(ffmpeg_source_label(), "unknown");
  auto first = resolve_ffmpeg(media_test_app());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, dir / "bin/ffmpeg");
  EXPECT_EQ(ffmpeg_source_label(), "PATH");

  // the file goes away: the remembered path still answers, the run that uses it fails
  fs::remove(dir / "bin/ffmpeg");
  auto again = resolve_ffmpeg(media_test_app());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, dir / "bin/ffmpeg");
  // The run takes the remembered path without a new search, so the missing file shows up only when
  // the process is started. The runner's own error text follows the prefix "ffmpeg spawn failed:
  // ".
  auto run = run_ffmpeg_capture(media_test_app(), {"-version"});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "ffmpeg spawn failed: No such file or directory (os error 2)");
}

TEST_F(MediaToolCells, FailureIsNotRememberedAndInstallingLaterWorks) {
  MediaTempDir dir;
  // The folder exists but holds no tools, so the search has a valid place to look and still fails.
  fs::create_directories(dir / "bin");
  ScopedEnv path("PATH", (dir / "bin").string());
  auto missing = resolve_ffmpeg(media_test_app());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), media_tool_not_found_text("ffmpeg"));
  auto missing_probe = resolve_ffprobe(media_test_app());
  ASSERT_FALSE(missing_probe);
  EXPECT_EQ(missing_probe.error(), media_tool_not_found_text("ffprobe"));
  // A failed search leaves the ffprobe cell empty.
  EXPECT_FALSE(cached_ffprobe_path());
  // the runner passes the not-found text on unchanged
  auto run = run_ffmpeg_capture(media_test_app(), {"-version"});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), media_tool_not_found_text("ffmpeg"));

  write_script(dir / "bin/ffmpeg", kBody);
  // The cells are not reset after the failures above, so this success shows that a failure is
  // searched again at the next call. Remembering it would force a restart after installing ffmpeg.
  auto found = resolve_ffmpeg(media_test_app());
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, dir / "bin/ffmpeg");
}

TEST_F(MediaToolCells, FfprobeBesideFfmpegIsItsSibling) {
  MediaTempDir dir;
  write_script(dir / "a/ffmpeg", kBody);
  write_script(dir / "a/ffprobe", kBody);
  write_script(dir / "b/ffprobe", kBody);
  // Folder "b" comes first and has an ffprobe, so a plain PATH search would return that one. Only
  // "a" has ffmpeg, and the ffprobe beside it is preferred, which keeps the two tools from the
  // same installation.
  ScopedEnv path("PATH", (dir / "b").string() + ":" + (dir / "a").string());
  auto probe = resolve_ffprobe(media_test_app());
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_EQ(*probe, dir / "a/ffprobe");
  EXPECT_EQ(cached_ffprobe_path(), dir / "a/ffprobe");
}

TEST_F(MediaToolCells, FfprobeOnItsOwnWhenFfmpegIsMissing) {
  MediaTempDir dir;
  write_script(dir / "b/ffprobe", kBody);
  ScopedEnv path("PATH", (dir / "b").string());
  // With no ffmpeg there is no sibling to look for, and ffprobe is searched by itself. The missing
  // ffmpeg must not make this call fail.
  auto probe = resolve_ffprobe(media_test_app());
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_EQ(*probe, dir / "b/ffprobe");
  EXPECT_FALSE(resolve_ffmpeg(media_test_app()));
}

TEST_F(MediaToolCells, StartupProbeFillsTheCellsQuietly) {
  MediaTempDir dir;
  write_script(dir / "bin/ffmpeg", kBody);
  write_script(dir / "bin/ffprobe", kBody);
  ScopedEnv path("PATH", (dir / "bin").string());
  // Unsets the variable for this test, so a value in the developer's own environment cannot make
  // the probe print.
  ScopedEnv diag("LUMORA_VIDEO_DIAG", std::nullopt);
  testing::internal::CaptureStderr();
  probe_media_tools_at_startup(media_test_app());
  std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed.find("[ffmpeg-tools]"), std::string::npos);
  EXPECT_EQ(ffmpeg_source_label(), "PATH");
  // One call fills both cells, so the ffprobe path is known without a resolve call of its own.
  EXPECT_EQ(cached_ffprobe_path(), dir / "bin/ffprobe");
}

TEST_F(MediaToolCells, StartupProbeLineUnderVideoDiagnostics) {
  MediaTempDir dir;
  // Only ffmpeg is provided: the probe has to get through and print its line although ffprobe
  // cannot be found in this folder.
  write_script(dir / "bin/ffmpeg", kBody);
  ScopedEnv path("PATH", (dir / "bin").string());
  // Only the exact value "1" turns the line on; another word, an empty value and an unset variable
  // all keep it quiet.
  const struct {
    std::optional<std::string> diag;
    bool printed;
  } cases[] = {{"1", true}, {"yes", false}, {"", false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.diag.value_or("(unset)"));
    // The fixture empties the cells only around the whole test. Without this, the cases after the
    // first would start with the tools already remembered.
    reset_media_tool_cells_for_tests();
    ScopedEnv diag("LUMORA_VIDEO_DIAG", c.diag);
    testing::internal::CaptureStderr();
    probe_media_tools_at_startup(media_test_app());
    const std::string printed = testing::internal::GetCapturedStderr();
    if (!c.printed) {
      EXPECT_EQ(printed.find("[ffmpeg-tools]"), std::string::npos) << printed;
      continue;
    }
    // Only the start of the line is compared, up to the opening bracket, because the folders tried
    // depend on where the test program lies.
    EXPECT_NE(printed.find("[ffmpeg-tools] probe triple=x86_64-unknown-linux-gnu "
                           "expected=ffmpeg-x86_64-unknown-linux-gnu tried=["),
              std::string::npos)
        << printed;
    EXPECT_EQ(ffmpeg_source_label(), "PATH");
  }
}

TEST(MediaCommandLine, QuotesOnlyArgumentsWithSpaces) {
  // A space is what triggers quoting, and escapes are applied only inside quotes. "tab\tonly" has
  // no space, so its tab is written raw, while the tab in the argument with "hi" becomes "\t". The
  // backslash in "/my clips/a\b.mp4" is doubled for the same reason. With no arguments, the space
  // after the program remains.
  const struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{}, "/usr/bin/ffmpeg "},
      {{"-i", "/p/a.mp4"}, "/usr/bin/ffmpeg -i /p/a.mp4"},
      {{"-i", "/my clips/a\\b.mp4"}, "/usr/bin/ffmpeg -i \"/my clips/a\\\\b.mp4\""},
      {{"say \"hi\"\tnow"}, "/usr/bin/ffmpeg \"say \\\"hi\\\"\\tnow\""},
      {{"a b\n\x01"}, "/usr/bin/ffmpeg \"a b\\n\\u{1}\""},
      {{"写真 フォルダ"}, "/usr/bin/ffmpeg \"写真 フォルダ\""},
      {{"tab\tonly"}, "/usr/bin/ffmpeg tab\tonly"},
      // combining marks, separators other than the space and format characters are escaped
      {{"e\u0301 x"}, "/usr/bin/ffmpeg \"e\\u{301} x\""},
      {{"が\u3099 x"}, "/usr/bin/ffmpeg \"が\\u{3099} x\""},
      {{"a\u3000b c"}, "/usr/bin/ffmpeg \"a\\u{3000}b c\""},
      {{"zero\u200bwidth x"}, "/usr/bin/ffmpeg \"zero\\u{200b}width x\""},
      {{"\u00e9t\u00e9 x"}, "/usr/bin/ffmpeg \"\u00e9t\u00e9 x\""},
  };
  for (const auto& c : cases) EXPECT_EQ(format_command_line("/usr/bin/ffmpeg", c.args), c.want);
}

TEST(MediaCommandLine, ShellCommandForBatchConversion) {
  // This test does not use the fixture, so it empties the shared cells itself, here and at its
  // end; a path remembered from an earlier test would otherwise be returned instead of this one.
  reset_media_tool_cells_for_tests();
  MediaTempDir dir;
  write_script(dir / "bin/ffmpeg", kBody);
  ScopedEnv path("PATH", (dir / "bin").string());
  auto command = ffmpeg_shell_command(media_test_app());
  ASSERT_TRUE(command) << command.error();
  EXPECT_EQ(command->program, dir / "bin/ffmpeg");
  EXPECT_TRUE(command->args.empty());
  reset_media_tool_cells_for_tests();
}

}  // namespace
}  // namespace lumora::test
