// BLAKE3 hashers for the whole program: cache names, file digests, playback tokens.
#pragma once

#include <blake3.h>

#include <cstdint>

namespace lumora {

/// A hasher ready for input. The library picks its SIMD code at its first compression and keeps
/// the choice in a plain global, which threads hashing at once for the first time would write
/// together. The first hash here runs under the one-time guard of a local static, so every
/// later use only reads that global.
inline blake3_hasher new_blake3_hasher() {
  static const bool features_known = [] {
    blake3_hasher first;
    blake3_hasher_init(&first);
    std::uint8_t out[1];
    blake3_hasher_finalize(&first, out, sizeof out);
    return true;
  }();
  (void)features_known;
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  return hasher;
}

}  // namespace lumora
