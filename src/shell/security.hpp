// Request checks of the loopback server: the session key, its cookie, Host and Origin.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumora::shell {

/// A fresh 256-bit key as 64 lower-case hex characters, from the kernel's random source.
std::string make_session_key();

/// Compares two texts in time that depends only on their lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

/// The value of cookie `name` in a Cookie header, or nothing.
std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name);

/// The percent-decoded value of parameter `name` in a query text (without "?"), or nothing.
std::optional<std::string> query_param(std::string_view query, std::string_view name);

/// Decodes %XX sequences ("+" stays "+"); a malformed sequence is kept as it is.
std::string percent_decode(std::string_view text);

/// The name of the session cookie for this port (cookies are shared by all ports of a host).
std::string session_cookie_name(std::uint16_t port);

/// The Host header text the server answers to ("127.0.0.1:PORT").
std::string expected_host(std::uint16_t port);

}  // namespace lumora::shell
