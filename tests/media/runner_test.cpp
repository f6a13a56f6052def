// Running child processes: exit codes, both outputs, arguments passed verbatim, the time limit,
// and the limiter that keeps ffmpeg processes to the number of cores.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "media/media.hpp"
#include "media/media_fixtures.hpp"

namespace lumora::test {
namespace {

using namespace std::chrono_literals;

// Runs real child processes through run_process_capture and checks what comes back: exit status,
// captured bytes, or an error text when the child could not start or ran out of time. Most scripts
// go through a small shell helper that passes extra arguments as positional parameters. The
// limiter tests use threads to check queue order and the cap on holders. The last tests cover the
// private temporary folder of this process and the removal of folders whose process has ended,
// which depends on the process id in the folder name.
MediaResult<CapturedOutput> sh(const std::string& script, std::vector<std::string> extra = {},
                               std::chrono::milliseconds limit = 30s) {
  // After "-c script", the shell takes the next word as $0. The extra "sh" fills that place, so
  // extra[0] arrives as $1; without it the first extra argument would be missing from "$@".
  std::vector<std::string> args{"-c", script, "sh"};
  args.insert(args.end(), extra.begin(), extra.end());
  return run_process_capture("/bin/sh", args, limit);
}

// A non-zero status is still a successful run: the result holds a value, and the status is data. A
// child ended by a signal reports 128 plus the signal number, so "kill -9 $$" gives 137.
TEST(MediaRunner, ExitStatusAndBothOutputs) {
  const struct {
    const char* script;
    std::int32_t status;
    const char* out;
    const char* err;
  } cases[] = {
      {"exit 0", 0, "", ""},
      {"printf out; printf err >&2; exit 1", 1, "out", "err"},
      {"echo only-stderr >&2; exit 3", 3, "", "only-stderr\n"},
      {"exit 255", 255, "", ""},
      {"kill -9 $$", 128 + 9, "", ""},
      // standard input is the null device: a question gets end-of-file at once
      {"read answer; echo \"got=[$answer] rc=$?\"", 0, "got=[] rc=1\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto run = sh(c.script);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->status, c.status);
    EXPECT_EQ(run->out, c.out);
    EXPECT_EQ(run->err, c.err);
  }
}

TEST(MediaRunner, ArgumentsArriveVerbatim) {
  const std::vector<std::string> args = {"two words", "say \"hi\"", "back\\slash", "$HOME", "*", "semi;colon",
                                         "", "new\nline", "'single'"};
  // The brackets make argument boundaries visible: the empty argument prints as "<>", and one
  // split at its space would print as two bracketed parts.
  auto run = sh("for a in \"$@\"; do printf '<%s>' \"$a\"; done", args);
  ASSERT_TRUE(run) << run.error();
  std::string want;
  for (const auto& a : args) want += "<" + a + ">";
  EXPECT_EQ(run->out, want);
}

TEST(MediaRunner, LargeOutputOnBothPipesDoesNotStall) {
  // Standard error is filled first: a runner that read standard output to its end first would
  // wait for ever on a child blocked writing standard error.
  auto run = sh("head -c 3000000 /dev/zero >&2; head -c 5000000 /dev/zero; head -c 1000000 /dev/zero >&2");
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->status, 0);
  // Standard error is the sum of the writes on either side of standard output, 3,000,000 +
  // 1,000,000, so bytes that come after the standard output must be collected too.
  EXPECT_EQ(run->out.size(), 5'000'000u);
  EXPECT_EQ(run->err.size(), 4'000'000u);
}

TEST(MediaRunner, TimeLimitKillsTheChild) {
  MediaTempDir dir;
  const fs::path pid_file = dir / "pid";
  // "exec" replaces the shell with sleep under the same process id, so the id written to the file
  // is that of the process the time limit has to kill.
  auto run = sh("echo $$ > \"$1\"; exec sleep 60", {pid_file.string()}, 300ms);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "timed out after 300 ms; the process was killed");
  // the child is gone (reaped): no process of that id is left
  const pid_t pid = std::stoi(read_bytes(pid_file));
  // Signal 0 sends nothing and only asks whether the id exists. A killed child that nobody had
  // waited for would still be a zombie and answer 0, so ESRCH shows it was reaped as well.
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(errno, ESRCH);
}

TEST(MediaRunner, ProgramThatCannotStart) {
  MediaTempDir dir;
  // A failed start comes back as an error with the system's text and errno, not as a run with a
  // shell-like status such as 127.
  auto missing = run_process_capture(dir / "nothing-here", {}, 5s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  write_text(dir / "not-executable", "#!/bin/sh\n");
  auto denied = run_process_capture(dir / "not-executable", {}, 5s);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), "Permission denied (os error 13)");
}

TEST(MediaRunner, ChildSeesNoDescriptorsOfOurs) {
  MediaTempDir dir;
  // Without O_CLOEXEC a descriptor survives exec, so only the runner's own handling can keep this
  // one out of the child.
  int fd = ::open((dir / "held").c_str(), O_CREAT | O_WRONLY, 0600);  // inheritable on purpose
  ASSERT_GE(fd, 0);
  auto run = run_process_capture("/bin/ls", {"/proc/self/fd"}, 5s);
  ::close(fd);
  ASSERT_TRUE(run) << run.error();
  // the three standard descriptors and the one ls opens for its listing, nothing of ours
  EXPECT_EQ(run->out, "0\n1\n2\n3\n");
}

// The limit counts code points. "動画の長さ" has 15 bytes, and a limit of 3 keeps the first 9; "aé😀z"
// keeps 1 + 2 + 4 = 7 bytes, so no character is cut in half.
TEST(MediaTruncate, CountsCharactersNotBytes) {
  const struct {
    std::string text;
    std::size_t n;
    std::string want;
  } cases[] = {
      {std::string(300, 'a'), 520, std::string(300, 'a')},
      {std::string(1000, 'b'), 520, std::string(520, 'b')},
      {"動画の長さ", 3, "動画の"},
      {"aé😀z", 3, "aé😀"},
      {"", 5, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_chars(c.text, c.n), c.want);
}

TEST(MediaProcessLimit, WaitersAreServedInArrivalOrder) {
  MediaProcessLimiter limiter(1);
  // The only slot is taken before the threads start, so all four must queue.
  auto held = limiter.acquire();
  std::mutex m;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto slot = limiter.acquire();
      // The lock is declared after the slot and so is released before it: each thread has stored
      // its number before the next waiter can be let in.
      std::lock_guard lock(m);
      order.push_back(i);
    });
    // the next thread starts only once this one is queued, so arrival order is i
    while (limiter.waiting() != static_cast<std::size_t>(i + 1)) std::this_thread::yield();
  }
  held.release();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(limiter.in_use(), 0u);
}

TEST(MediaProcessLimit, NeverMoreHoldersThanSlots) {
  MediaProcessLimiter limiter(3);
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 24; ++i) {
    threads.emplace_back([&] {
      auto slot = limiter.acquire();
      int now = ++inside;
      int seen = most.load();
      // Raises the maximum without a lock. A failed exchange reloads seen: with now = 2 and
      // another thread storing 3, seen becomes 3 and the loop ends.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      // a real ffmpeg run, so that holders overlap
      (void)run_process_capture("/bin/sh", {"-c", "exit 0"}, 5s);
      // Counted down while the slot is still held. If the slot went first, a new holder could
      // enter and push the count to 4 with only three slots in use.
      --inside;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), 3);
  // Overlap depends on scheduling, so only one holder is demanded.
  EXPECT_GE(most.load(), 1);
  EXPECT_EQ(limiter.in_use(), 0u);
}

TEST(MediaProcessLimit, ProcessWideLimiterHasOneSlotPerCore) {
  unsigned cores = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the number is unknown; one slot is then expected, as
  // with none nobody could ever acquire.
  EXPECT_EQ(ffmpeg_process_limiter().slots(), cores == 0 ? 1u : cores);
}

TEST(MediaTempFiles, PrivateFolderAndCounter) {
  auto dir = media_temp_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_TRUE(dir->filename().string().starts_with(fmt::format("lumora-media-{}-", ::getpid()))) << *dir;
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(*media_temp_dir(), *dir);
  // removed behind our back: a new private folder is made
  fs::remove_all(*dir);
  auto again = media_temp_dir();
  ASSERT_TRUE(again);
  EXPECT_TRUE(fs::is_directory(*again));

  auto a = ffmpeg_temp_seq.fetch_add(1);
  auto b = ffmpeg_temp_seq.fetch_add(1);
  EXPECT_EQ(b, a + 1);
}

TEST(MediaTempFiles, FoldersOfEndedRunsAreRemoved) {
  MediaTempDir base;
  // A process id no process has: a child that has ended.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  // Waiting reaps the child; until then its id would still exist as a zombie.
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const fs::path outside = base / "outside";
  fs::create_directories(outside);
  write_text(outside / "keep", "keep me");

  enum class Kind { folder, file, link, other_users_folder };
  // The accepted form is "lumora-media-", a process id, "-" and six characters. "other1", "link01"
  // and "file01" also have six, so those entries are kept for their owner or type, not their name;
  // "aB3xY9z" has seven.
  const struct {
    std::string name;
    Kind kind;
    bool kept;
  } entries[] = {
      {fmt::format("lumora-media-{}-aB3xY9", ended), Kind::folder, false},
      {fmt::format("lumora-media-{}-aB3xY9", ::getpid()), Kind::folder, true},   // this run's
      {fmt::format("lumora-media-{}-aB3xY9", ::getppid()), Kind::folder, true},  // a running process of ours
      {fmt::format("lumora-media-{}-other1", ended), Kind::other_users_folder, true},
      {fmt::format("lumora-media-{}-link01", ended), Kind::link, true},
      {fmt::format("lumora-media-{}-file01", ended), Kind::file, true},
      {"lumora-media-aB3xY9", Kind::folder, true},  // no process id in the name
      {fmt::format("lumora-media-{}-aB3xY9z", ended), Kind::folder, true},
      {fmt::format("lumora-media-x{}-aB3xY9", ended), Kind::folder, true},
      {fmt::format("lumora-mediaX{}-aB3xY9", ended), Kind::folder, true},
  };
  for (const auto& e : entries) {
    const fs::path path = base / e.name;
    switch (e.kind) {
      case Kind::folder:
      case Kind::other_users_folder:
        fs::create_directories(path);
        write_text(path / "lmvt_1.jpg", "x");
        fs::create_symlink(outside, path / "to-outside");
        // Changing the owner needs privileges; without them the whole test is skipped, not just
        // this entry.
        if (e.kind == Kind::other_users_folder && ::chown(path.c_str(), 65534, 65534) != 0)
          GTEST_SKIP() << "cannot give a folder to another user here";
        break;
      case Kind::file: write_text(path, "x"); break;
      case Kind::link: fs::create_symlink(outside, path); break;
    }
  }
  remove_stale_media_temp_dirs(base.path());
  for (const auto& e : entries) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a link counts as present whatever its target is.
    EXPECT_EQ(fs::symlink_status(base / e.name, ec).type() != fs::file_type::not_found, e.kept) << e.name;
  }
  EXPECT_EQ(read_bytes(outside / "keep"), "keep me");
}

}  // namespace
}  // namespace lumora::test
