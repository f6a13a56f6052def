// A raw HTTP/1.1 client for tests and benchmarks that look at an answer as it came off the
// socket: every header in order and with its own spelling, and the exact body bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumora::test {

/// One HTTP answer as it was received.
struct RawReply {
  unsigned status = 0;                                       ///< 0 when no answer head arrived
  std::vector<std::pair<std::string, std::string>> headers;  ///< in order, names as sent
  std::string body;                                          ///< kept only when asked for
  std::uint64_t body_size = 0;                               ///< the body bytes received
  bool body_all_zero = true;

  /// The value of the first header of that name (any letter case), or "".
  std::string header(std::string_view name) const;
  /// The header names, lower-cased, without the connection header that only frames the answer.
  std::vector<std::string> names() const;
};

/// Sends `head` (a whole request head, ending in an empty line) on a new connection and reads
/// until the server closes it, so that any byte beyond the announced body shows. With
/// `keep_body` false the body is only counted.
RawReply raw_http(std::uint16_t port, const std::string& head, bool keep_body = true);

/// One kept-alive connection: each answer is read to the end its content-length announces.
class RawHttpConnection {
 public:
  explicit RawHttpConnection(std::uint16_t port);
  ~RawHttpConnection();
  RawHttpConnection(const RawHttpConnection&) = delete;
  RawHttpConnection& operator=(const RawHttpConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  /// Sends a request head and reads its answer (a HEAD answer has no body to read).
  RawReply send(const std::string& head, bool keep_body = true);

 private:
  int fd_ = -1;
  std::string pending_;  ///< bytes read past the last answer
};

}  // namespace lumora::test
