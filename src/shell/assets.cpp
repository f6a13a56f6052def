// The embedded front-end table: exact lookup, Brotli decoding, request-path resolution and content types.
#include "shell/assets.hpp"
#include "shell/security.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cassert>
#include <memory>

namespace lumora::shell {

namespace {

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

// Streams the decoder into a string that grows as needed. `size_hint` presizes the output
// so a table entry, whose decoded size is known, decodes without reallocating.
std::optional<std::string> decode_stream(std::span<const std::uint8_t> stream, std::size_t size_hint) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return std::nullopt;

  std::string out(std::max<std::size_t>(size_hint, 1024), '\0');
  std::size_t produced = 0;
  std::size_t avail_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  for (;;) {
    std::size_t avail_out = out.size() - produced;
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data()) + produced;
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    produced = out.size() - avail_out;
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean the stream is not the one that was stored.
        if (avail_in != 0) return std::nullopt;
        out.resize(produced);
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        out.resize(out.size() * 2);
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // All input is given at once, so asking for more means the stream is cut short.
        return std::nullopt;
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

}  // namespace

// The generator writes the entries sorted by key in byte order, so a binary search finds a
// key in a handful of comparisons with no index to build or lock. Tables made by hand (the
// tests) keep the same order.
const AssetEntry* AssetTable::find(std::string_view key) const {
  assert(std::ranges::is_sorted(entries, {}, &AssetEntry::key) && "asset entries must be sorted by key");
  const auto it = std::ranges::lower_bound(entries, key, {}, &AssetEntry::key);
  return it != entries.end() && it->key == key ? &*it : nullptr;
}

// Decoded per request rather than cached: the table stays read-only shared data, and the
// ~18 MB of decoded files are not held for the life of the process.
std::optional<std::string> AssetTable::decoded(std::string_view key) const {
  const AssetEntry* entry = find(key);
  if (!entry) return std::nullopt;
  auto bytes = decode_stream(entry->brotli, entry->decoded_size);
  // A size other than the recorded one is a table that does not match its streams.
  if (!bytes || bytes->size() != entry->decoded_size) return std::nullopt;
  return bytes;
}

std::optional<std::string> brotli_decode(std::span<const std::uint8_t> stream) {
  return decode_stream(stream, stream.size() * 4);
}

std::optional<std::string> resolve_asset_path(const AssetTable& table, std::string_view request_path) {
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = percent_decode(request_path);
  if (path.empty()) path = "index.html";
  // Lookups are exact against the table, so a decoded ".." or "%2F" can only name a key
  // that exists; nothing here touches the file system.
  std::string key = path.starts_with('/') ? std::move(path) : "/" + path;

  for (const std::string_view suffix : {"", ".html", "/index.html"}) {
    std::string candidate = key + std::string(suffix);
    if (table.find(candidate)) return candidate;
  }
  if (table.find("/index.html")) return std::string("/index.html");
  return std::nullopt;
}

std::string_view content_type_for(std::string_view name) {
  // The extension is taken from the last path segment only, so "/a.b/c" has none.
  const std::size_t slash = name.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string_view ext = base.substr(dot + 1);

  struct Type {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Type kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"png", "image/png"},
      {"wasm", "application/wasm"},
  };
  for (const Type& t : kTypes) {
    if (iequals(ext, t.ext)) return t.type;
  }
  return "application/octet-stream";
}

}  // namespace lumora::shell
