// The single-instance guard over a Unix socket that only the same user may reach.
#include "shell/single_instance.hpp"
#include "shell/json_text.hpp"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

namespace lumora::shell {
namespace {

/// Largest hand-over message: a few thousand paths.
constexpr std::size_t max_message = 4 * 1024 * 1024;

using Clock = std::chrono::steady_clock;

/// Limits the socket's next blocking call (connect, send or receive) to the time left before
/// `deadline`; false when none is left.
bool limit_to(int fd, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  if (left.count() <= 0) return false;
  timeval timeout{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
  return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0;
}

bool fill_address(const std::filesystem::path& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  auto text = path.string();
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size());
  return true;
}

/// A folder only we can enter: made when missing, refused when someone else owns it or others can enter it.
bool private_folder(const std::filesystem::path& folder) {
  ::mkdir(folder.c_str(), 0700);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

/// Sends all of `data`; a send that times out (the socket's send timeout) fails it.
bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    auto n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

/// What the peer sends until it closes; `timed_out` is set when a deadline ran out first.
std::string read_until_eof(int fd, std::size_t limit, std::optional<Clock::time_point> deadline = std::nullopt,
                           bool* timed_out = nullptr) {
  std::string data;
  char buffer[4096];
  while (data.size() < limit) {
    if (deadline && !limit_to(fd, *deadline)) {
      if (timed_out) *timed_out = true;
      break;
    }
    auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && deadline) {
      if (timed_out) *timed_out = true;
      break;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

/// What became of a hand-over.
enum class HandOver {
  taken,    ///< the running instance confirmed
  refused,  ///< an instance answered, but did not take the arguments
  silent,   ///< an instance took the connection and closed it without an answer (it may be ending)
  dead,     ///< nobody listens on the socket: a crashed instance left it behind
  gone,     ///< the socket went away meanwhile (an instance that just ended)
  stuck,    ///< an instance holds the socket but did not take the arguments in time (stopped, frozen)
  failed,   ///< the socket cannot be reached at all
};

/// Hands the arguments to the running instance. Connecting, sending and the answer end by
/// `deadline`: a stopped instance's socket still takes connections (into its backlog)
/// and bytes (into its buffer), and would leave this start waiting for ever.
HandOver hand_over(const std::filesystem::path& path, const std::vector<std::string>& args,
                   Clock::time_point deadline) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return HandOver::failed;
  sockaddr_un address{};
  if (!fill_address(path, address)) {
    ::close(fd);
    return HandOver::failed;
  }
  if (!limit_to(fd, deadline)) {
    ::close(fd);
    return HandOver::stuck;
  }
  // A Unix socket's connect waits for room in a full backlog as long as the send timeout allows.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == ECONNREFUSED) return HandOver::dead;
    if (error == ENOENT) return HandOver::gone;
    if (error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT || error == EINPROGRESS) return HandOver::stuck;
    return HandOver::failed;
  }
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  nlohmann::json message = {{"args", args}, {"cwd", ec ? std::string{} : cwd.string()}};
  // The send waits at most for the time left (a stopped instance reads nothing, so the first
  // send that finds its buffer full waits it out); the answer gets what remains after it.
  if (!limit_to(fd, deadline)) {
    ::close(fd);
    return HandOver::stuck;
  }
  bool sent = write_all(fd, json_text(message));
  const int send_error = errno;
  ::shutdown(fd, SHUT_WR);
  // Wait for the running instance to confirm, so the second start ends only
  // after its files are on their way.
  bool timed_out = !sent && (send_error == EAGAIN || send_error == EWOULDBLOCK || Clock::now() >= deadline);
  auto reply = sent ? read_until_eof(fd, 16, deadline, &timed_out) : std::string{};
  ::close(fd);
  if (reply == "ok") return HandOver::taken;
  if (timed_out) return HandOver::stuck;
  return reply.empty() ? HandOver::silent : HandOver::refused;
}

}  // namespace

std::filesystem::path SingleInstance::socket_path(const std::string& identifier) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime && runtime[0] == '/')
    return std::filesystem::path(runtime) / (identifier + ".sock");
  const char* tmp = std::getenv("TMPDIR");
  std::filesystem::path base = tmp && *tmp ? tmp : "/tmp";
  return base / (identifier + "-" + std::to_string(::getuid())) / "instance.sock";
}

SingleInstance::Outcome SingleInstance::acquire(const std::string& identifier, const std::vector<std::string>& args,
                                                Handler handler, std::chrono::milliseconds limit) {
  // Every attempt shares the one limit, so a start never waits longer than it.
  const auto deadline = Clock::now() + limit;
  auto path = socket_path(identifier);
  if (path.parent_path().filename() == identifier + "-" + std::to_string(::getuid()) &&
      !private_folder(path.parent_path())) {
    std::fprintf(stderr, "[single-instance] %s is not a private folder; running without the guard\n",
                 path.parent_path().c_str());
    return {};
  }
  bool live = false;  // an instance took a connection without answering
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_un address{};
    if (!fill_address(path, address)) {
      ::close(fd);
      return {};
    }
    // Only this user may connect: the socket is made with no rights for others.
    auto old_mask = ::umask(077);
    int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::umask(old_mask);
    if (bound == 0 && ::listen(fd, 16) == 0)
      return {std::unique_ptr<SingleInstance>(new SingleInstance(fd, path, std::move(handler))), false};
    int bind_error = errno;
    ::close(fd);
    if (bind_error != EADDRINUSE) return {};
    switch (hand_over(path, args, deadline)) {
      case HandOver::taken:
        return {nullptr, true};
      case HandOver::refused:
        // A live instance holds the socket: it stays, and no second instance starts.
        std::fprintf(stderr, "[single-instance] the running instance did not take the arguments\n");
        return {nullptr, false, true};
      case HandOver::dead:
        // Nobody listens on the socket: a crashed instance left it behind.
        ::unlink(path.c_str());
        break;
      case HandOver::silent:
        live = true;
        break;
      case HandOver::gone:
        break;
      case HandOver::stuck:
        std::fprintf(stderr,
                     "[single-instance] the running instance did not take the files within %lld ms (is it stopped "
                     "or frozen?); nothing was opened\n",
                     static_cast<long long>(limit.count()));
        return {nullptr, false, true};
      case HandOver::failed:
        return {};
    }
  }
  if (live) {
    std::fprintf(stderr, "[single-instance] the running instance did not answer the hand-over\n");
    return {nullptr, false, true};
  }
  return {};
}

SingleInstance::SingleInstance(int fd, std::filesystem::path path, Handler handler)
    : fd_(fd), path_(std::move(path)), handler_(std::move(handler)) {
  std::thread([this] {
    pthread_setname_np(pthread_self(), "lumora-instance");
    serve();
  }).detach();
}

SingleInstance::~SingleInstance() {
  ::unlink(path_.c_str());
  ::shutdown(fd_, SHUT_RDWR);
}

void SingleInstance::serve() {
  for (;;) {
    int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // The peer must be this same user; anyone else is not a second start of ours.
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::getuid()) {
      ::close(client);
      continue;
    }
    timeval timeout{5, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    auto message = parse_json_text(read_until_eof(client, max_message));
    std::vector<std::string> args;
    std::string cwd;
    bool valid = message.is_object() && message.contains("args") && message["args"].is_array();
    if (valid) {
      for (const auto& a : message["args"])
        if (a.is_string()) args.push_back(a.get<std::string>());
      if (message.contains("cwd") && message["cwd"].is_string()) cwd = message["cwd"].get<std::string>();
    }
    write_all(client, valid ? "ok" : "bad");
    ::close(client);
    if (valid && handler_) {
      try {
        handler_(std::move(args), std::move(cwd));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[single-instance] hand-over failed: %s\n", e.what());
      }
    }
  }
}

}  // namespace lumora::shell
