// Thumbnail cache store: the cache folder, the identity keys, the names of the three cache file
// families and the small path predicates the pipeline shares.
#include <sys/stat.h>

#include <array>
#include <system_error>

#include <fmt/format.h>

#include "core/blake3_hasher.hpp"
#include "core/path_keys.hpp"
#include "shell/shell.hpp"
#include "thumbs/thumbs_internal.hpp"

namespace lumora {

namespace fs = std::filesystem;

namespace {

// Feeds the low `bytes` bytes of the value, least significant first, so the digest does not depend
// on the machine's byte order: 180 in 4 bytes goes in as b4 00 00 00. `bytes` must not exceed 8,
// the size of the buffer.
void hash_le(blake3_hasher& hasher, std::uint64_t value, std::size_t bytes) {
  std::array<std::uint8_t, 8> out{};
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
  blake3_hasher_update(&hasher, out.data(), bytes);
}

// No length or separator goes in with the text. The callers therefore hash the path key last,
// behind fixed tags and fixed-width numbers, so that two different sets of fields cannot run
// together into the same input.
void hash_text(blake3_hasher& hasher, std::string_view text) { blake3_hasher_update(&hasher, text.data(), text.size()); }

// Two lower-case digits a byte, high half first: 0x4f becomes "4f". The 32-byte digest gives 64
// characters.
std::string finish_hex(blake3_hasher& hasher) {
  std::array<std::uint8_t, BLAKE3_OUT_LEN> digest{};
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (const std::uint8_t b : digest) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

std::string file_name_for(blake3_hasher& hasher) { return finish_hex(hasher) + ".jpg"; }

/// The file of that name in the cache folder; empty without a cache folder.
fs::path cache_file_in(const fs::path& folder, const std::string& name) { return folder.empty() ? fs::path() : folder / name; }

/// The key of a path resolved as it stands.
std::string identity_key_of(std::string_view text) { return path_identity_key(path_to_slash_string(resolve_input_path(text))); }

}  // namespace

// An empty path means there is no cache folder, and the name builders below pass that emptiness
// on. A failed creation is not reported here: the path is still returned, and a later open or
// write in it fails instead.
fs::path thumbs_dir(shell::App& app) {
  auto data = app.local_data_dir();
  if (!data || !data->is_absolute()) return {};
  fs::path dir = *data / "thumbs";
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

// The look-up probe in the cache store resolves its source through the same `existing_or_trimmed`
// step; the two must stay alike, or files written under this key would not be found first.
std::string thumb_identity_key(std::string_view path) { return identity_key_of(existing_or_trimmed(path)); }

// Skips `existing_or_trimmed`, so a text which that step changes can get another key here than
// from `thumb_identity_key`. The video names are built on this one.
std::string thumb_identity_key_untrimmed(std::string_view path) { return identity_key_of(path); }

std::string blake3_hex(std::span<const std::uint8_t> bytes) {
  blake3_hasher hasher = new_blake3_hasher();
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  return finish_hex(hasher);
}

std::string blake3_hex(std::string_view bytes) {
  return blake3_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The digest covers the byte 04, the size in 4 bytes and then the key. Changing the order, a width
// or the leading byte renames every generic thumbnail, and the files already on disk are no longer
// found.
std::string thumb_key_hash(std::string_view key, std::uint32_t size) {
  blake3_hasher hasher = new_blake3_hasher();
  hash_le(hasher, 0x04, 1);
  hash_le(hasher, size, 4);
  hash_text(hasher, key);
  return finish_hex(hasher);
}

// Without the empty check the name alone would become a path relative to the working directory.
fs::path thumb_cache_file_for_key(const fs::path& folder, std::string_view key, std::uint32_t size) {
  if (folder.empty()) return {};
  return folder / (thumb_key_hash(key, size) + ".jpg");
}

// The size is hashed as given, without clamping, so a reader and a writer must pass the same
// number to meet at the same file.
fs::path thumb_cache_path(shell::App& app, std::string_view path, std::uint32_t size) {
  return thumb_cache_file_for_key(thumbs_dir(app), thumb_identity_key(path), size);
}

// The source's modification time and length are part of the name, so a changed source leads to a
// new name and the old file is simply not found. When the source cannot be read both stay 0 and a
// name is still made.
fs::path imgff_cache_path(shell::App& app, std::string_view path, std::uint32_t size) {
  const fs::path resolved = resolve_input_path(path);
  std::uint64_t modified = 0, length = 0;
  struct stat st {};
  if (::stat(resolved.c_str(), &st) == 0) {
    // A time before 1970 is negative and would wrap to a huge number in the cast; it counts as 0.
    // Only whole seconds enter the name.
    modified = st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    length = static_cast<std::uint64_t>(st.st_size);
  }
  blake3_hasher hasher = new_blake3_hasher();
  hash_text(hasher, "imgff");
  hash_le(hasher, 0x04, 1);
  hash_le(hasher, size, 4);
  hash_le(hasher, modified, 8);
  hash_le(hasher, length, 8);
  hash_text(hasher, path_identity_key(path_to_slash_string(resolved)));
  return cache_file_in(thumbs_dir(app), file_name_for(hasher));
}

fs::path video_thumb_cache_path(shell::App& app, std::string_view path, std::uint32_t size) {
  blake3_hasher hasher = new_blake3_hasher();
  hash_text(hasher, "video");
  // This text is part of every video name, so changing it makes the existing video thumbnails
  // unreachable.
  hash_text(hasher, "_ULTRA_HQ_V13_FULLDIGEST_SHORTFIRST_Q1");
  hash_le(hasher, 0x04, 1);
  hash_le(hasher, size, 4);
  hash_text(hasher, thumb_identity_key_untrimmed(path));
  return cache_file_in(thumbs_dir(app), file_name_for(hasher));
}

// The stem is the 64-digit hash without ".jpg". Without a cache folder the path is empty, so is
// its stem, and the answer is nullopt.
std::optional<std::string> thumb_cache_stem_180(shell::App& app, std::string_view path) {
  const fs::path file = thumb_cache_path(app, path, 180);
  std::string stem = file.stem().native();
  if (stem.empty()) return std::nullopt;
  return stem;
}

// The order is the order of preference, since the look-up stops at its first hit: the clamped size
// first, then the fixed sizes from small to large.
std::vector<std::uint32_t> thumb_size_candidates(std::uint32_t size) {
  std::vector<std::uint32_t> out{clamp_thumb_size(size)};
  for (const std::uint32_t s : {180u, 200u, 220u, 256u, 320u, 400u}) {
    if (s != size) out.push_back(s);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Path helpers

std::string path_file_name_text(std::string_view path) {
  std::string_view text = path;
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  const auto slash = text.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
  // "/a/b/" gives "b", but "/" leaves an empty name. In that case, and for dot names or bytes that
  // are not valid UTF-8, the whole path is returned as it came.
  if (name.empty() || name == "." || name == ".." || lossy_utf8(name) != name) return std::string(path);
  return std::string(name);
}

void push_unique_key(std::unordered_set<std::string>& seen, std::vector<std::string>& keys, std::string key) {
  // `insert` copies the key, so it is still intact for the move into the vector. The vector keeps
  // the order of first appearance, which the set alone would lose.
  if (seen.insert(key).second) keys.push_back(std::move(key));
}

}  // namespace lumora
