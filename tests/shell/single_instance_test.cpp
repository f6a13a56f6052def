// The single-instance guard: a second start hands over to a live instance, takes over only a
// socket nobody listens on, and never starts beside a live instance that did not take its arguments.
#include "shell/single_instance.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/lumora_process.hpp"
#include "support/scoped_env.hpp"
#include "support/time_scale.hpp"

namespace lumora::test {
namespace {

namespace fs = std::filesystem;
using shell::SingleInstance;
using namespace std::chrono_literals;

constexpr const char* kId = "com.user.lumora-guard-test";

/// A socket bound at `path`, listening or not.
int bound_socket(const fs::path& path, bool listening) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  if (listening) {
    EXPECT_EQ(::listen(fd, 4), 0);
  }
  return fd;
}

/// The arguments handed to a running guard, as its handler received them.
struct Received {
  std::mutex mutex;
  std::vector<std::vector<std::string>> args;
  SingleInstance::Handler handler() {
    return [this](std::vector<std::string> a, std::string) {
      std::lock_guard lock(mutex);
      args.push_back(std::move(a));
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return args.size();
  }
};

class SingleInstanceGuard : public ::testing::Test {
 protected:
  TempHome dirs;  // its runtime folder holds the socket
  ScopedEnv runtime{"XDG_RUNTIME_DIR", dirs.runtime.string()};
  fs::path socket = SingleInstance::socket_path(kId);
};

TEST_F(SingleInstanceGuard, AStaleSocketIsTakenOverAndALiveOneGetsTheArguments) {
  ASSERT_EQ(socket.parent_path(), dirs.runtime);
  // A crashed instance's socket: the file is there, nobody listens.
  ::close(bound_socket(socket, false));
  Received received;
  auto first = SingleInstance::acquire(kId, {"lumora"}, received.handler());
  ASSERT_TRUE(first.guard);
  EXPECT_FALSE(first.handed_over);
  EXPECT_FALSE(first.refused);

  auto second = SingleInstance::acquire(kId, {"lumora", "/p/a.jpg"}, {});
  EXPECT_FALSE(second.guard);
  EXPECT_TRUE(second.handed_over);
  ASSERT_TRUE(poll_until(5s, 5ms, [&] { return received.count() == 1; }));
  EXPECT_EQ(received.args[0], (std::vector<std::string>{"lumora", "/p/a.jpg"}));
}

TEST_F(SingleInstanceGuard, ALiveInstanceThatDoesNotTakeTheArgumentsKeepsItsSocket) {
  Received received;
  auto first = SingleInstance::acquire(kId, {"lumora"}, received.handler());
  ASSERT_TRUE(first.guard);

  // More than the running instance reads: it answers "bad" (or drops the connection).
  auto second = SingleInstance::acquire(kId, {"lumora", std::string(5 * 1024 * 1024, 'x')}, {});
  EXPECT_FALSE(second.guard);
  EXPECT_FALSE(second.handed_over);
  EXPECT_TRUE(second.refused);
  EXPECT_TRUE(fs::exists(socket));
  // The first instance still serves: a later start hands over to it.
  auto later = SingleInstance::acquire(kId, {"lumora", "/p/b.jpg"}, {});
  EXPECT_TRUE(later.handed_over);
  ASSERT_TRUE(poll_until(5s, 5ms, [&] { return received.count() == 1; }));
  EXPECT_EQ(received.args[0], (std::vector<std::string>{"lumora", "/p/b.jpg"}));
}

TEST_F(SingleInstanceGuard, AnAnswerOtherThanOkIsARefusal) {
  // A listener that answers every hand-over with "bad".
  const int fd = bound_socket(socket, true);
  std::atomic<bool> stop{false};
  std::thread server([&] {
    while (!stop) {
      int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      char buffer[4096];
      while (::recv(client, buffer, sizeof buffer, 0) > 0) {
      }
      ::send(client, "bad", 3, MSG_NOSIGNAL);
      ::close(client);
    }
  });
  auto second = SingleInstance::acquire(kId, {"lumora", "/p/c.jpg"}, {});
  EXPECT_FALSE(second.guard);
  EXPECT_FALSE(second.handed_over);
  EXPECT_TRUE(second.refused);
  EXPECT_TRUE(fs::exists(socket));
  stop = true;
  ::shutdown(fd, SHUT_RDWR);
  server.join();
  ::close(fd);
}

/// Connects to `path` without waiting until the listener's backlog is full; the connections made.
std::vector<int> fill_backlog(const fs::path& path) {
  std::vector<int> clients;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  for (int i = 0; i < 64; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      EXPECT_EQ(errno, EAGAIN) << std::strerror(errno);
      ::close(fd);
      break;
    }
    clients.push_back(fd);
  }
  return clients;
}

// A stopped or frozen instance still holds its socket: the kernel queues connections and bytes
// for it, and it never answers. The second start gives up within its limit, says so, and does
// not start beside it.
TEST_F(SingleInstanceGuard, AnInstanceThatNeverAnswersIsGivenUpWithinTheLimit) {
  struct Case {
    const char* name;
    bool backlog_full;  ///< even the connection waits
  };
  for (const Case c : {Case{"never accepts", false}, Case{"no room for a connection", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove(socket);
    int fd = bound_socket(socket, true);
    const auto queued = c.backlog_full ? fill_backlog(socket) : std::vector<int>{};
    if (c.backlog_full) ASSERT_FALSE(queued.empty());
    const auto limit = 300ms;
    std::atomic<bool> done{false};
    SingleInstance::Outcome second;
    std::thread starter([&] {
      second = SingleInstance::acquire(kId, {"lumora", "/p/d.jpg"}, {}, limit);
      done = true;
    });
    const bool ended = poll_until(limit + 5s, 5ms, [&] { return done.load(); });
    if (!ended) {  // closing the listener lets a hanging start end, so the test can report it
      ::close(fd);
      fd = -1;
    }
    starter.join();
    EXPECT_TRUE(ended);
    EXPECT_FALSE(second.guard);
    EXPECT_FALSE(second.handed_over);
    EXPECT_TRUE(second.refused);
    if (ended) EXPECT_TRUE(fs::exists(socket));
    for (int client : queued) ::close(client);
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace
}  // namespace lumora::test
