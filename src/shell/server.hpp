// The loopback HTTP server: the front end's files, the WebSocket of calls and events, URI schemes and local files.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "shell/shell.hpp"

namespace lumora::shell {

class Server {
 public:
  /// Binds 127.0.0.1: `port` when given (0 lets the system choose), else the
  /// first free port from `preferred` on. Connections wait until `begin`.
  static std::expected<std::unique_ptr<Server>, std::string> start(App app, std::optional<std::uint16_t> port,
                                                                    std::uint16_t preferred);
  virtual ~Server() = default;
  /// Starts accepting connections (queued ones included).
  virtual void begin() = 0;
  virtual std::uint16_t port() const = 0;
  /// The session key; it is printed once as the user's entry ticket and never logged.
  virtual const std::string& key() const = 0;
  /// The address that lets a browser in: "http://127.0.0.1:PORT/?key=KEY".
  std::string entry_url() const;
};

/// The port a user's instance prefers: stable per user id, in the dynamic range.
std::uint16_t preferred_port_for_user(unsigned uid);

}  // namespace lumora::shell
