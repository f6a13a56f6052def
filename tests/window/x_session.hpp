// A virtual X server for the window tests, and small process helpers around it.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace lumora::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    auto candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

/// GTK opens its display once per process: a second window test in the same process (a run of
/// the test binary by hand; CTest starts each suite on its own) skips instead of crashing.
inline bool take_gtk_for_this_process() {
  static bool taken = false;
  if (taken) return false;
  taken = true;
  return true;
}

/// Polls `check` from the calling (non-GTK) thread until it holds or the limit passes.
template <class F>
bool eventually(F check, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return check();
}

/// A child process started from an argument vector; killed when it is still running at the end.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& out,
        std::optional<int> keep_fd = std::nullopt) {
    std::vector<char*> args, envp;
    std::vector<std::string> a = argv, e = env;
    for (auto& s : a) args.push_back(s.data());
    args.push_back(nullptr);
    for (auto& s : e) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    (void)keep_fd;  // inherited: it is opened without O_CLOEXEC
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  pid_t pid() const { return pid_; }
  // A polite end first, so a server removes its socket and lock files.
  ~Child() {
    if (pid_ <= 0 || exit_code_) return;
    ::kill(pid_, SIGTERM);
    if (wait_exit(std::chrono::seconds(5))) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool started() const { return pid_ > 0; }
  /// The exit code once the process has ended within `limit`; nothing while it runs.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (!exit_code_) {
      int status = 0;
      pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (Clock::now() > end) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return exit_code_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

/// Runs a tool to its end and hands back what it printed (stdout only), or nothing on failure.
inline std::optional<std::string> run_tool(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return std::nullopt;
  std::vector<std::string> a = argv, e = env;
  std::vector<char*> args, envp;
  for (auto& s : a) args.push_back(s.data());
  args.push_back(nullptr);
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, pipefd[0]);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  std::string out;
  if (rc == 0) {
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipefd[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipefd[0]);
  if (rc != 0) return std::nullopt;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Geometry&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Geometry& g) {
  return os << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
}

/// Sends the window the close request a window manager sends (WM_DELETE_WINDOW), so the
/// program's own close path runs. Xlib is opened at run time: the test links no X library.
inline bool send_close_request(const std::string& display_name, unsigned long window) {
  void* xlib = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
  if (!xlib) return false;
  using OpenFn = void* (*)(const char*);
  using AtomFn = unsigned long (*)(void*, const char*, int);
  using SendFn = int (*)(void*, unsigned long, int, long, void*);
  using DisplayFn = int (*)(void*);
  auto open = reinterpret_cast<OpenFn>(::dlsym(xlib, "XOpenDisplay"));
  auto atom = reinterpret_cast<AtomFn>(::dlsym(xlib, "XInternAtom"));
  auto send = reinterpret_cast<SendFn>(::dlsym(xlib, "XSendEvent"));
  auto sync = reinterpret_cast<DisplayFn>(::dlsym(xlib, "XFlush"));
  auto close = reinterpret_cast<DisplayFn>(::dlsym(xlib, "XCloseDisplay"));
  if (!open || !atom || !send || !sync || !close) return false;
  void* display = open(display_name.c_str());
  if (!display) return false;
  // XClientMessageEvent, laid out as Xlib defines it on LP64.
  struct ClientMessage {
    int type;
    unsigned long serial;
    int send_event;
    void* display;
    unsigned long window;
    unsigned long message_type;
    int format;
    long data[5];
  } event{};
  event.type = 33;  // ClientMessage
  event.display = display;
  event.window = window;
  event.message_type = atom(display, "WM_PROTOCOLS", 0);
  event.format = 32;
  event.data[0] = static_cast<long>(atom(display, "WM_DELETE_WINDOW", 0));
  event.data[1] = 0;  // CurrentTime
  union {
    ClientMessage message;
    long pad[24];  // sizeof(XEvent)
  } xevent{};
  xevent.message = event;
  int ok = send(display, window, 0, 0, &xevent);
  sync(display);
  close(display);
  return ok != 0;
}


/// Xvfb on a display number it picks itself; `display` is empty when it could not start.
///
/// The server runs with -noreset: by default an X server resets whenever its last client
/// leaves, and a client that connects during that reset is dropped before its handshake
/// ends. The window tests connect short-lived tools (xdotool, xwininfo, import) while the
/// program opens its own connection, and a second start follows the first one's exit, so
/// on a loaded machine a reset would make the program find no display at all.
struct VirtualDisplay {
  /// Starts Xvfb with the given environment, its output appended to `log`.
  VirtualDisplay(const std::string& xvfb, const std::vector<std::string>& env, const fs::path& log) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    // Xvfb writes the display number to the pipe once it accepts clients.
    server = std::make_unique<Child>(std::vector<std::string>{xvfb, "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                                              "1600x1200x24", "-nolisten", "tcp", "-noreset"},
                                     env, log, fds[1]);
    ::close(fds[1]);
    std::string number;
    char c;
    while (server->started() && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) display = ":" + number;
  }
  std::unique_ptr<Child> server;
  std::string display;
};

}  // namespace lumora::test
