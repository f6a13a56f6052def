// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks), strict on decoding.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumora {

/// Standard base64 with "=" padding, no line breaks.
std::string base64_encode(std::span<const std::uint8_t> bytes);
/// Strict standard base64 with canonical padding: white space, a missing pad, a bad symbol or
/// non-zero trailing bits fail, and the error names the first bad offset.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace lumora
