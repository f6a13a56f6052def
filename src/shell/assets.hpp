// The embedded front-end files and the resolver that maps a request path onto them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lumora::shell {

/// One file of the front end: its URL path and its bytes as one Brotli stream.
struct AssetEntry {
  std::string_view key;               ///< "/index.html", "/assets/index-1a2b3c4d.js", ...
  std::span<const std::uint8_t> brotli;  ///< the file compressed as one Brotli stream
  std::uint64_t decoded_size;         ///< size of the file after decoding
};

/// The front end carried inside the program. Immutable; any thread may read it.
struct AssetTable {
  std::span<const AssetEntry> entries;
  /// "'sha256-…'" of every ".js" entry's decoded bytes, in key order.
  std::span<const std::string_view> script_hashes;

  /// The entry stored under exactly this key, or null.
  const AssetEntry* find(std::string_view key) const;
  /// The decoded bytes of the entry under this key; nothing for an unknown key.
  std::optional<std::string> decoded(std::string_view key) const;
};

/// Decodes one Brotli stream; nothing when the stream is damaged.
std::optional<std::string> brotli_decode(std::span<const std::uint8_t> stream);

/// The table key that answers a page request path: trailing "/" removed,
/// percent-decoded, "" → "index.html", then the key, key + ".html",
/// key + "/index.html" and "/index.html" tried in turn. Nothing when even
/// "/index.html" is missing.
std::optional<std::string> resolve_asset_path(const AssetTable& table, std::string_view request_path);

/// The content type for a key or file name, by its extension.
std::string_view content_type_for(std::string_view name);

}  // namespace lumora::shell
