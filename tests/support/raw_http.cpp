// The raw HTTP client: plain sockets, one request head at a time.
#include "support/raw_http.hpp"

#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace lumora::test {
namespace {

// Gives the caller a descriptor it must close, or -1 when either the socket or the connection
// fails, with nothing left open.
int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const std::string& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    // The kernel may take only part of the bytes, so the loop goes on from `sent`. MSG_NOSIGNAL
    // turns a write to a closed connection into an error return; without it SIGPIPE would end the
    // test process.
    const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

/// Parses the status line and header lines of an answer head (without its empty line).
void parse_head(const std::string& head, RawReply& reply) {
  std::size_t line_end = head.find("\r\n");
  const std::string status_line = head.substr(0, line_end);
  // In "HTTP/1.1 200 OK" the version and its space fill offsets 0 to 8, so the code sits at 9 to
  // 11 and needs 12 characters. A shorter line leaves the status 0.
  if (status_line.size() >= 12) reply.status = static_cast<unsigned>(std::stoi(status_line.substr(9, 3)));
  // `line_end` is the break before the next header line. The last line has no break after it, so
  // the search gives npos, the rest of the head is taken and the loop ends.
  while (line_end != std::string::npos && line_end < head.size()) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // For an empty or all-space value the search gives npos, and the erase clears it all.
    value.erase(0, value.find_first_not_of(' '));
    reply.headers.emplace_back(line.substr(0, colon), value);
  }
}

void take_body(RawReply& reply, const char* data, std::size_t size, bool keep_body) {
  reply.body_size += size;
  if (keep_body) reply.body.append(data, size);
  // The first non-zero byte ends this scan and those of all later pieces; an empty body leaves the
  // flag true.
  for (std::size_t i = 0; i < size && reply.body_all_zero; ++i) reply.body_all_zero = data[i] == 0;
}

}  // namespace

std::string RawReply::header(std::string_view name) const {
  // Equal sizes are required first, so a mere prefix doesn't match and the comparison stays within
  // the view, which need not end in a null.
  for (const auto& [n, v] : headers)
    if (n.size() == name.size() && ::strncasecmp(n.data(), name.data(), name.size()) == 0) return v;
  return {};
}

std::vector<std::string> RawReply::names() const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    std::string lower = n;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower != "connection") out.push_back(lower);
  }
  return out;
}

RawReply raw_http(std::uint16_t port, const std::string& head, bool keep_body) {
  RawReply reply;
  const int fd = connect_loopback(port);
  if (fd < 0) return reply;
  send_all(fd, head);
  std::string received;
  bool in_body = false;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const auto n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    if (in_body) {
      take_body(reply, buffer.data(), static_cast<std::size_t>(n), keep_body);
      continue;
    }
    received.append(buffer.data(), static_cast<std::size_t>(n));
    // Searches everything received so far, since the empty line may be split between two reads.
    const auto end = received.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    in_body = true;
    // Body bytes that came with the head must be taken before the resize drops them: with the
    // break at 120 of 200 bytes, 200 - 120 - 4 = 76 belong to the body.
    take_body(reply, received.data() + end + 4, received.size() - end - 4, keep_body);
    received.resize(end);
  }
  ::close(fd);
  if (in_body) parse_head(received, reply);
  return reply;
}

RawHttpConnection::RawHttpConnection(std::uint16_t port) : fd_(connect_loopback(port)) {}

RawHttpConnection::~RawHttpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

RawReply RawHttpConnection::send(const std::string& head, bool keep_body) {
  RawReply reply;
  if (fd_ < 0 || !send_all(fd_, head)) return reply;
  std::vector<char> buffer(1 << 20);
  auto fill = [&] {
    const auto n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n <= 0) return false;
    pending_.append(buffer.data(), static_cast<std::size_t>(n));
    return true;
  };
  std::size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return reply;
  parse_head(pending_.substr(0, end), reply);
  pending_.erase(0, end + 4);
  const bool head_only = head.starts_with("HEAD ");
  // The leading "0" makes a missing header read as 0 instead of throwing; "42" becomes "042",
  // still decimal 42.
  std::uint64_t length = head_only ? 0 : std::stoull("0" + reply.header("content-length"));
  // `length` counts the bytes still due. With 10 announced and 4 pending, those 4 are taken and 6
  // remain; if 9 more arrive, 6 finish this body and 3 stay for the next answer.
  while (pending_.size() < length) {
    take_body(reply, pending_.data(), pending_.size(), keep_body);
    length -= pending_.size();
    pending_.clear();
    if (!fill()) return reply;
  }
  take_body(reply, pending_.data(), static_cast<std::size_t>(length), keep_body);
  pending_.erase(0, static_cast<std::size_t>(length));
  return reply;
}

}  // namespace lumora::test
