// Digests of file bytes for the timeline's day groups (content_digests.cpp): two files with the
// same size and modification second are one photo only when their bytes are equal.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lumora {

/// The BLAKE3 digest of a file's bytes.
using ContentDigest = std::array<std::uint8_t, 32>;

/// One file to digest: where to read it, and the key its digest is remembered under.
struct DigestRequest {
  std::filesystem::path file;
  std::string identity;        ///< the file's identity key
  std::uint64_t size = 0;      ///< the size its entry was grouped by
  std::uint64_t modified = 0;  ///< the modification second its entry was grouped by
};

/// The digest of each file, in order; nothing for a file that cannot be read whole, or that is
/// no longer of the size and time it was asked with (neither counts as equal to any other). A
/// digest is remembered under (identity, size, modified) until a call no longer asks for it,
/// so asking again for unchanged files reads nothing. Many files are read on a few threads.
std::vector<std::optional<ContentDigest>> content_digests(std::span<const DigestRequest> files);

}  // namespace lumora
