// The single-instance guard: one running Lumora per user; a second start hands over its arguments.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lumora::shell {

class SingleInstance {
 public:
  /// Receives a second start's arguments (program path first) and its working folder.
  using Handler = std::function<void(std::vector<std::string> args, std::string cwd)>;
  /// Either the guard of this process (the first instance), or nothing after the arguments
  /// were handed to the running instance (`handed_over` true), or nothing because a running
  /// instance answered without taking them (`refused` true: this start must not run). Nothing
  /// with both false: no guard can be had, and the process runs without one.
  struct Outcome {
    std::unique_ptr<SingleInstance> guard;
    bool handed_over = false;
    bool refused = false;
  };

  /// How long a second start waits for the running instance to take its arguments: connecting,
  /// sending and the answer together.
  static constexpr std::chrono::milliseconds hand_over_limit{5000};

  /// Tries to become the running instance of `identifier`. When another one
  /// runs, hands it `args` with this process's working folder and reports `handed_over`. Only
  /// a socket nobody listens on (a crashed instance's) is removed and taken over. An instance
  /// that holds the socket but does not take the arguments within `limit` (stopped or frozen)
  /// is said in one line on standard error and reported as `refused`.
  static Outcome acquire(const std::string& identifier, const std::vector<std::string>& args, Handler handler,
                         std::chrono::milliseconds limit = hand_over_limit);
  ~SingleInstance();

  /// The socket's path: $XDG_RUNTIME_DIR, else a private folder under the temporary folder.
  static std::filesystem::path socket_path(const std::string& identifier);

 private:
  SingleInstance(int fd, std::filesystem::path path, Handler handler);
  void serve();
  int fd_;
  std::filesystem::path path_;
  Handler handler_;
};

}  // namespace lumora::shell
