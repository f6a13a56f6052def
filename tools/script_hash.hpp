// The content-security-policy hash of a script, for the asset embedder and its tests.
#pragma once

#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

namespace lumora {

/// The content-security-policy source text of a script: "'sha256-" + standard Base64 of its
/// SHA-256 digest + "'". GLib's checksum and Base64 do the work. Any thread.
inline std::string csp_script_hash(std::span<const std::uint8_t> data) {
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
  // g_checksum_update takes a signed length, so very large inputs go in slices.
  constexpr std::size_t kSlice = std::size_t{1} << 30;
  for (std::size_t off = 0; off < data.size(); off += kSlice) {
    const std::size_t n = std::min(kSlice, data.size() - off);
    g_checksum_update(checksum, data.data() + off, static_cast<gssize>(n));
  }
  guint8 digest[32];
  gsize digest_len = sizeof digest;
  g_checksum_get_digest(checksum, digest, &digest_len);
  g_checksum_free(checksum);
  gchar* base64 = g_base64_encode(digest, digest_len);
  std::string out = "'sha256-" + std::string(base64) + "'";
  g_free(base64);
  return out;
}

}  // namespace lumora
