// Standard base64, strict on decoding: the form the page's data URLs and our replies use.
#include "core/base64.hpp"

#include <array>

#include <fmt/format.h>

namespace lumora {
namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/// The value of each byte as a base64 symbol; 0xFF for a byte that is none.
constexpr std::array<std::uint8_t, 256> kDecodeTable = [] {
  std::array<std::uint8_t, 256> table{};
  table.fill(0xFF);
  for (std::uint8_t v = 0; v < 64; ++v) table[static_cast<unsigned char>(kBase64Alphabet[v])] = v;
  return table;
}();

int base64_value(char c) {
  const std::uint8_t v = kDecodeTable[static_cast<unsigned char>(c)];
  return v == 0xFF ? -1 : v;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  char* o = out.data();
  const std::uint8_t* in = bytes.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, o += 4) {
    const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    o[0] = kBase64Alphabet[(v >> 18) & 63];
    o[1] = kBase64Alphabet[(v >> 12) & 63];
    o[2] = kBase64Alphabet[(v >> 6) & 63];
    o[3] = kBase64Alphabet[v & 63];
  }
  if (const auto rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = in[i] << 16;
    if (rest == 2) v |= in[i + 1] << 8;
    o[0] = kBase64Alphabet[(v >> 18) & 63];
    o[1] = kBase64Alphabet[(v >> 12) & 63];
    o[2] = rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(fmt::format("invalid base64 length {}", text.size()));
  // Every quad but the last holds four symbols and gives three bytes: one table look-up a symbol,
  // the first bad one found again below for its offset.
  const std::size_t quads = text.size() / 4;
  std::vector<std::uint8_t> out(quads * 3);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::uint8_t* o = out.data();
  std::size_t i = 0;
  for (; i + 4 < text.size(); i += 4, o += 3) {
    const std::uint8_t a = kDecodeTable[in[i]], b = kDecodeTable[in[i + 1]], c = kDecodeTable[in[i + 2]],
                       d = kDecodeTable[in[i + 3]];
    if ((a | b | c | d) & 0x80) {
      for (int k = 0; k < 4; ++k)
        if (kDecodeTable[in[i + k]] == 0xFF) return std::unexpected(fmt::format("invalid base64 byte at offset {}", i + k));
    }
    const std::uint32_t word = (a << 18) | (b << 12) | (c << 6) | d;
    o[0] = static_cast<std::uint8_t>(word >> 16);
    o[1] = static_cast<std::uint8_t>(word >> 8);
    o[2] = static_cast<std::uint8_t>(word);
  }
  if (i == text.size()) return out;  // no text at all
  // The last quad may end in one or two "=".
  int v[4];
  int pad = 0;
  for (int k = 0; k < 4; ++k) {
    const char c = text[i + k];
    if (c == '=' && k >= 2) {
      v[k] = 0;
      ++pad;
      continue;
    }
    if (pad > 0 || (v[k] = base64_value(c)) < 0)
      return std::unexpected(fmt::format("invalid base64 byte at offset {}", i + k));
  }
  const std::uint32_t word = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
  // Bits below the last byte must be zero, as a canonical encoder writes them.
  if ((pad == 1 && (word & 0xFF)) || (pad == 2 && (word & 0xFFFF)))
    return std::unexpected(fmt::format("invalid base64 trailing bits at offset {}", i + 3 - pad));
  o[0] = static_cast<std::uint8_t>(word >> 16);
  if (pad < 2) o[1] = static_cast<std::uint8_t>(word >> 8);
  if (pad < 1) o[2] = static_cast<std::uint8_t>(word);
  out.resize(out.size() - pad);
  return out;
}

}  // namespace lumora
