// Test client: starts the real `lumora --headless` in a private home and talks to it over HTTP and its WebSocket.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumora::test {

using namespace std::chrono_literals;

/// A private folder tree for one program run: HOME, the XDG folders and TMPDIR.
struct TempHome {
  TempHome();
  ~TempHome();
  std::filesystem::path root, home, config, data, cache, runtime, tmp;
  /// The environment that points the program at these folders.
  std::vector<std::string> environment(const std::map<std::string, std::string>& extra = {}) const;
};

/// A running `lumora --headless --port 0`.
class LumoraProcess {
 public:
  struct Options {
    std::vector<std::string> args;              ///< after --headless --port 0
    std::map<std::string, std::string> env;     ///< added to the private environment
    std::shared_ptr<TempHome> home;             ///< share one home between two runs
    std::optional<std::filesystem::path> cwd;   ///< working folder of the process
    std::optional<std::filesystem::path> program;  ///< another copy of the program to run (default LUMORA_BIN)
    bool wait_for_address = true;
  };
  static std::unique_ptr<LumoraProcess> start(Options options);
  static std::unique_ptr<LumoraProcess> start() { return start(Options{}); }
  ~LumoraProcess();

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& key() const { return key_; }
  /// The address line's URL, with the key.
  const std::string& url() const { return url_; }
  const TempHome& home() const { return *home_; }
  std::shared_ptr<TempHome> shared_home() const { return home_; }

  /// Everything the process wrote to standard output / standard error so far.
  std::string stdout_text();
  std::string stderr_text();
  /// Waits for the process to end; its exit code, or nothing on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  void terminate();

 private:
  LumoraProcess() = default;
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::shared_ptr<TempHome> home_;
  std::filesystem::path stderr_path_;
  std::mutex out_mutex_;
  std::string out_;
  std::thread out_reader_;
  std::uint16_t port_ = 0;
  std::string key_, url_;
  std::optional<int> exit_code_;
};

/// One HTTP exchange.
struct HttpReply {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  ///< names lower-cased
  std::string body;
};
/// Sends a request with exactly the given headers (no Host unless given).
HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                       const std::map<std::string, std::string>& headers);

/// The cookie header a browser gets for the key ("lumora_session_PORT=…").
std::string session_cookie(const LumoraProcess& process);

/// The page's side of the WebSocket.
class IpcClient {
 public:
  struct Answer {
    bool ok = false;
    nlohmann::json value;  ///< the ok value
    std::string error;     ///< the err text
    std::string frame;     ///< the answer frame as it arrived
    std::chrono::steady_clock::time_point arrived;  ///< when its last byte was read, before the parse
  };
  /// Connects as the page does: cookie from the key, Host and Origin of the server.
  static std::unique_ptr<IpcClient> connect(const LumoraProcess& process);
  ~IpcClient();

  /// Sends a call without waiting; its id.
  std::uint64_t send(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object());
  /// Sends a call whose body is raw bytes.
  std::uint64_t send_bytes(const std::string& cmd, const std::string& bytes);
  /// Sends a frame as it is.
  void send_raw_text(const std::string& frame);
  /// The answer of call `id`.
  Answer wait(std::uint64_t id, std::chrono::milliseconds timeout = 10s);
  Answer invoke(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
    return wait(send(cmd, args));
  }

  /// Subscribes to a native event; true when the server took it.
  bool listen(const std::string& event);
  void emit(const std::string& event, const nlohmann::json& payload);
  /// The next event of that name, or nothing within the time-out.
  std::optional<nlohmann::json> next_event(const std::string& event, std::chrono::milliseconds timeout = 5s);
  /// The same, its payload read with the object keys in the order they travelled.
  std::optional<nlohmann::ordered_json> next_ordered_event(const std::string& event,
                                                           std::chrono::milliseconds timeout = 5s);
  bool closed();

 private:
  IpcClient() = default;
  void read_loop();
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint64_t, Answer> answers_;
  struct Event {
    nlohmann::json payload;
    std::string frame;  ///< the event frame as it arrived
  };
  std::optional<Event> take_event(const std::string& event, std::chrono::milliseconds timeout);
  std::map<std::string, std::deque<Event>> events_;
  std::uint64_t next_id_ = 1;
  bool closed_ = false;
};

}  // namespace lumora::test
