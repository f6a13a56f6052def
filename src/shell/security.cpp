// Request checks of the loopback server: the session key, its cookie, Host and Origin.
#include "shell/security.hpp"

#include <sys/random.h>

#include <array>
#include <stdexcept>

#include <fmt/format.h>

namespace lumora::shell {

// Makes the server's key and reads it back out of request text. When the server binds, it creates
// one key and derives the cookie name and Host text from the bound port. A request then presents
// the key as a query parameter, which is percent-decoded, or as a cookie, taken as sent; the
// server checks both with constant_time_equal. The functions share no state.
std::string make_session_key() {
  std::array<unsigned char, 32> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may return fewer bytes than asked, so each pass requests only the rest.
    auto n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) throw std::runtime_error("no random source for the session key");
    filled += static_cast<std::size_t>(n);
  }
  std::string key;
  key.reserve(64);
  for (auto b : bytes) key += fmt::format("{:02x}", b);
  return key;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered without an early exit, so timing does not reveal where the first
  // mismatch lies.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    auto end = header.find(';');
    auto part = header.substr(0, end);
    header = end == std::string_view::npos ? std::string_view{} : header.substr(end + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    auto eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    // The first match wins, and the result points into the header's text, which must outlive it.
    if (part.substr(0, eq) == name) return part.substr(eq + 1);
  }
  return std::nullopt;
}

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, the character "/".
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto end = query.find('&');
    auto part = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view{} : query.substr(end + 1);
    auto eq = part.find('=');
    auto key = part.substr(0, eq);
    // The name is compared undecoded; "key" without "=" yields an empty text, not nothing.
    if (key == name) return eq == std::string_view::npos ? std::string{} : percent_decode(part.substr(eq + 1));
  }
  return std::nullopt;
}

std::string session_cookie_name(std::uint16_t port) { return fmt::format("lumora_session_{}", port); }

// Matched exactly against the Host header, so "localhost" with the right port is refused.
std::string expected_host(std::uint16_t port) { return fmt::format("127.0.0.1:{}", port); }

}  // namespace lumora::shell
