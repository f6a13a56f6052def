// Running ffmpeg: argument vector, no shell, both outputs captured, a time limit; the process limiter
// and the private temporary folder.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/diagnostics.hpp"
#include "core/path_keys.hpp"
#include "media/media.hpp"

// Runs external programs with captured output, limits how many media processes run at once, and
// keeps one temporary folder per process. A run spawns the child with two pipes, drains both until
// they end or the deadline passes, then collects the exit status. The limiter is separate:
// run_ffmpeg_capture takes no slot itself. The temporary folder is made at first use, after
// leftovers of ended processes are removed, and exit handlers delete it.
extern char** environ;

namespace lumora {

namespace fs = std::filesystem;

namespace {

// Takes the code as an argument because the posix_spawn functions return their error instead of
// setting errno.
std::string os_error_text(int code) {
  return fmt::format("{} (os error {})", std::system_category().message(code), code);
}

/// Closes a descriptor once, on every path out of the run.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    // Forgetting the number makes a second reset harmless; the kernel may have given it to another
    // file by then.
    fd = -1;
  }
};

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  // These flags record which initialisation succeeded, so an early return destroys only what was
  // really set up.
  bool actions_ok = false, attr_ok = false;
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

// Exit code 3 stays 3, and death by signal 9 becomes 137, as shells report it.
std::int32_t decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

MediaResult<CapturedOutput> run_process_capture(const fs::path& program, const std::vector<std::string>& args,
                                                std::chrono::milliseconds time_limit) {
  using Clock = std::chrono::steady_clock;
  // One deadline covers the spawn, the reading and the wait for the exit. A steady clock keeps
  // changes of the system time out of it.
  const auto deadline = Clock::now() + time_limit;

  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these ends out of children that other threads start at the same moment; an
  // inherited write end would delay the end of the pipe. The dup2 actions below give the child
  // copies without that flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  Fd err_r{err_pipe[0]}, err_w{err_pipe[1]};

  SpawnSetup setup;
  if (int rc = posix_spawn_file_actions_init(&setup.actions)) return std::unexpected(os_error_text(rc));
  setup.actions_ok = true;
  // A child that asks for input reads an end of file instead of waiting.
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err_w.fd, 2);
  // Nothing else of this process (sockets, cache files) reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  if (int rc = posix_spawnattr_init(&setup.attr)) return std::unexpected(os_error_text(rc));
  setup.attr_ok = true;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // A signal mask and ignored signals would pass through exec, so the child starts with nothing
  // blocked and default handling.
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(program.string());
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(owned.size() + 1);
  // argv points into the strings of owned, which must not change or go away before the spawn.
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  if (int rc = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ))
    return std::unexpected(os_error_text(rc));
  // The parent's write ends must be closed, or the reads below would never see the end of the
  // pipes.
  out_w.reset();
  err_w.reset();

  CapturedOutput result;
  bool timed_out = false;
  std::optional<int> read_error;
  char buffer[65536];
  // Both pipes are polled together: reading one to its end first could leave the child stuck on
  // the other once that is full.
  pollfd fds[2] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    // Waits at most one second and no longer than the time left: 2500 ms left gives 1000, 300 ms
    // gives 300.
    int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      read_error = errno;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, including a hang-up, where the read returns 0 once the data is
      // drained.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        if (n < 0) read_error = errno;
        // poll skips negative descriptors, so the other pipe keeps its index. The descriptor
        // itself is closed by its Fd.
        fds[i].fd = -1;
        --open_count;
      }
    }
    if (read_error) break;
  }

  // Both pipes are at their end (or we gave up): collect the exit, still within the limit.
  int status = 0;
  for (;;) {
    // A process can close its outputs before it ends, so the exit is polled without blocking, with
    // a short sleep between tries.
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      read_error = errno;
      break;
    }
    if (timed_out || read_error || Clock::now() >= deadline) {
      // Giving up counts as a timeout unless a read error was the reason. The wait after the kill
      // reaps the child, so no zombie stays.
      timed_out = timed_out || !read_error;
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (timed_out) return std::unexpected(fmt::format("timed out after {} ms; the process was killed", time_limit.count()));
  if (read_error) return std::unexpected(os_error_text(*read_error));
  // A non-zero exit is still a successful run here; callers must check the status themselves.
  result.status = decode_status(status);
  return result;
}

MediaResult<CapturedOutput> run_ffmpeg_capture(shell::App& app, const std::vector<std::string>& args,
                                               std::chrono::milliseconds time_limit) {
  auto ffmpeg = resolve_ffmpeg(app);
  if (!ffmpeg) return std::unexpected(ffmpeg.error());
  auto run = run_process_capture(*ffmpeg, args, time_limit);
  if (!run) return std::unexpected("ffmpeg spawn failed: " + run.error());
  return run;
}

std::string truncate_chars(std::string_view text, std::size_t n) { return std::string(cut_chars(text, n)); }

bool convert_bench_enabled() {
  // Read once per process: a later change of the variable has no effect, and only the exact text
  // "1" switches it on.
  static const bool on = [] {
    const char* value = std::getenv("LUMORA_CONVERT_BENCH");
    return value && std::string_view(value) == "1";
  }();
  return on;
}

// --- process limiter ---------------------------------------------------------

MediaProcessLimiter::MediaProcessLimiter(std::size_t slots) : slots_(slots == 0 ? 1 : slots) {}

MediaProcessLimiter::Slot& MediaProcessLimiter::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    // Gives back the slot held so far before taking the other's, and leaves the other empty, so
    // each slot is returned once.
    release();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

void MediaProcessLimiter::Slot::release() {
  if (auto owner = std::exchange(owner_, nullptr)) owner->give_back();
}

MediaProcessLimiter::Slot MediaProcessLimiter::acquire() {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  // Slots go out in order of arrival: a caller needs both its turn and a free slot. With two slots
  // taken, the third caller waits for a release, and a fourth can't overtake it.
  turn_.wait(lock, [&] { return ticket == serving_ && used_ < slots_; });
  ++used_;
  ++serving_;
  // The next ticket may find a free slot too.
  turn_.notify_all();
  return Slot(this);
}

void MediaProcessLimiter::give_back() {
  {
    std::lock_guard lock(mutex_);
    --used_;
  }
  // Wakes every waiter because only the one whose ticket is being served can go on; a single
  // wake-up might reach another.
  turn_.notify_all();
}

std::size_t MediaProcessLimiter::in_use() const {
  std::lock_guard lock(mutex_);
  return used_;
}

std::size_t MediaProcessLimiter::waiting() const {
  std::lock_guard lock(mutex_);
  // Counts tickets drawn but not yet served, so holders of a slot are not included.
  return static_cast<std::size_t>(next_ticket_ - serving_);
}

MediaProcessLimiter& ffmpeg_process_limiter() {
  static MediaProcessLimiter limiter([] {
    unsigned n = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the number is unknown.
    return n == 0 ? std::size_t{1} : std::size_t{n};
  }());
  return limiter;
}

// --- temporary files ---------------------------------------------------------

std::atomic<std::uint64_t> ffmpeg_temp_seq{1};

namespace {

std::mutex g_temp_mutex;
fs::path g_temp_dir;

void remove_temp_dir_at_exit() {
  std::lock_guard lock(g_temp_mutex);
  if (g_temp_dir.empty()) return;
  std::error_code ec;
  fs::remove_all(g_temp_dir, ec);
}

/// "lumora-media-PID-XXXXXX": the PID; nothing for any other name.
std::optional<pid_t> media_temp_dir_pid(std::string_view name) {
  constexpr std::string_view prefix = "lumora-media-";
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  const auto dash = name.find('-');
  // For "lumora-media-4711-Ab12Cd" the dash is at 4 and 6 characters follow, giving 4711. At most
  // 9 digits are accepted, so the number can't overflow a 32-bit pid_t.
  if (dash == 0 || dash == std::string_view::npos || dash > 9 || name.size() - dash - 1 != 6) return std::nullopt;
  pid_t pid = 0;
  for (char c : name.substr(0, dash)) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  if (pid <= 0) return std::nullopt;
  return pid;
}

/// Whether a process of this user runs under `pid`.
bool own_process_runs(pid_t pid) {
  struct stat st {};
  // A process of another user under the same number doesn't count, since it can't have made a
  // folder that this user owns.
  return ::stat(fmt::format("/proc/{}", pid).c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

}  // namespace

void remove_stale_media_temp_dirs(const fs::path& base) {
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const auto pid = media_temp_dir_pid(it->path().filename().native());
    if (!pid || *pid == ::getpid()) continue;
    struct stat st {};
    // lstat looks at the entry itself, so a link with a fitting name is skipped, as are folders of
    // other users.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // If the number was reused by another process of this user, the folder stays until a later
    // clean-up.
    if (own_process_runs(*pid)) continue;
    // remove_all does not follow links inside the folder: it removes the links themselves.
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

MediaResult<fs::path> media_temp_dir() {
  std::lock_guard lock(g_temp_mutex);
  std::error_code ec;
  // A folder removed by a tmp cleaner is made again.
  if (!g_temp_dir.empty() && fs::is_directory(g_temp_dir, ec)) return g_temp_dir;
  const char* tmp = std::getenv("TMPDIR");
  fs::path base = (tmp && *tmp) ? fs::path(tmp) : fs::path("/tmp");
  // The clean-up at exit misses a crash, or an end that GTK makes itself when the display goes:
  // the first use of a run removes what such runs left.
  if (g_temp_dir.empty()) remove_stale_media_temp_dirs(base);
  // mkdtemp replaces the six X characters in place, so pattern then holds the real name, in the
  // form that media_temp_dir_pid recognises.
  std::string pattern = (base / fmt::format("lumora-media-{}-XXXXXX", ::getpid())).string();
  if (!::mkdtemp(pattern.data())) return std::unexpected(os_error_text(errno));
  // Guarded by g_temp_mutex. One registration is enough even if the folder is made again, because
  // the handler reads g_temp_dir when it runs.
  static bool hooked = false;
  if (!hooked) {
    // The program ends through quick_exit (its worker threads are never joined), a test program
    // through exit: the folder goes either way.
    std::atexit(remove_temp_dir_at_exit);
    std::at_quick_exit(remove_temp_dir_at_exit);
    hooked = true;
  }
  g_temp_dir = pattern;
  return g_temp_dir;
}

std::string unix_nanos_text() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? std::string("0") : std::to_string(static_cast<unsigned long long>(ns));
}

}  // namespace lumora
