// The per-file step of a search: the cache keys of a path, the fitting rule, the content key,
// the hash image (the 180-pixel thumbnail) and `hash_file_sha256_phash`.
#include "similar/similar.hpp"

#include <sys/stat.h>

#include <chrono>
#include <unordered_set>

#include <vips/vips8>

#include "core/blake3_hasher.hpp"
#include "core/path_keys.hpp"
#include "imaging/imaging.hpp"
#include "similar/similar_internal.hpp"
#include "thumbs/thumbs.hpp"

namespace lumora {
namespace {

constexpr std::uint8_t kSize180[4] = {0xB4, 0x00, 0x00, 0x00};

std::string blake3_parts_hex(std::initializer_list<std::string_view> parts) {
  blake3_hasher hasher = new_blake3_hasher();
  for (const auto part : parts) blake3_hasher_update(&hasher, part.data(), part.size());
  std::uint8_t digest[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, digest, sizeof digest);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out(2 * BLAKE3_OUT_LEN, '0');
  for (std::size_t i = 0; i < BLAKE3_OUT_LEN; ++i) {
    out[2 * i] = hex[digest[i] >> 4];
    out[2 * i + 1] = hex[digest[i] & 15];
  }
  return out;
}

std::string_view size_bytes() { return {reinterpret_cast<const char*>(kSize180), 4}; }

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - since).count();
  // Whole seconds x 1000 plus nanoseconds / 1,000,000, truncated: the same as ns / 1e6.
  return static_cast<std::uint64_t>(ns) / 1'000'000;
}

std::optional<vips::VImage> decode_bytes(const ThumbBytes& bytes) {
  try {
    vips::VImage image = vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "");
    return image.copy_memory();
  } catch (...) {
    return std::nullopt;
  }
}

/// The stem of the path's 180 thumbnail file: the key new entries are stored under.
std::string primary_cache_key(std::string_view path) { return thumb_key_hash(thumb_identity_key(path), 180); }

}  // namespace

std::vector<std::string> similar_cache_keys(std::string_view path) {
  std::vector<std::string> keys;
  std::unordered_set<std::string> seen;
  auto push = [&](std::string key) {
    if (seen.insert(key).second) keys.push_back(std::move(key));
  };
  push(primary_cache_key(path));
  for (const auto& variant : path_key_variants(path)) {
    for (std::uint8_t n = 1; n <= 4; ++n) {
      const char tag = static_cast<char>(n);
      push(blake3_parts_hex({std::string_view(&tag, 1), size_bytes(), variant}));
    }
  }
  push(blake3_parts_hex({"lum-perceptual-v1", size_bytes(), path_identity_key(path)}));
  return keys;
}

bool cache_entry_fits(std::uint64_t entry_mtime, std::uint64_t entry_size, std::uint64_t m, std::uint64_t s) {
  // Zeros on record (an older build stored them when the file's metadata could not be read)
  // say nothing of the version the entry was made from: such an entry is passed over once, and
  // the file's fresh hashes replace it with its real time and size.
  if (entry_mtime == 0 && entry_size == 0) return false;
  return entry_mtime == m && entry_size == s;
}

std::optional<std::uint64_t> lookup_cached_hash(const DHashCache& cache, std::span<const std::string> keys,
                                                std::uint64_t mtime, std::uint64_t size) {
  for (const auto& key : keys) {
    const auto it = cache.find(key);
    if (it != cache.end() && cache_entry_fits(it->second.mtime, it->second.size, mtime, size)) return it->second.hash;
  }
  return std::nullopt;
}

std::optional<ContentKey> lookup_cached_content_key(const Sha256Cache& cache, std::span<const std::string> keys,
                                                    std::uint64_t mtime, std::uint64_t size) {
  for (const auto& key : keys) {
    const auto it = cache.find(key);
    if (it != cache.end() && cache_entry_fits(it->second.mtime, it->second.size, mtime, size))
      return it->second.sha256;
  }
  return std::nullopt;
}

ContentKey content_key_from_metadata(std::uint64_t size, std::uint64_t mtime) {
  ContentKey key{};
  for (int i = 0; i < 8; ++i) {
    key[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size >> (8 * i));
    key[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(mtime >> (8 * i));
  }
  return key;
}

std::optional<vips::VImage> load_hash_image(shell::App& app, const std::filesystem::path& cache_file,
                                            std::string_view path) {
  ensure_vips_started();
  // A cached thumbnail older than its source belongs to an earlier version of the file: it is
  // passed over here, and the generator below makes it again. The caller has found the file.
  if (auto bytes = read_cache_file_for_source(cache_file, resolve_input_path(path))) {
    if (auto image = decode_bytes(*bytes)) return image;
  }
  if (fail_marker_is_fresh(cache_file, fail_marker_limit_secs)) return std::nullopt;
  auto generated = generate_thumb_into_cache(app, path, 180, cache_file, nullptr, std::string_view("Similar"));
  if (!generated) {
    write_fail_marker(cache_file, generated.error());
    return std::nullopt;
  }
  return decode_bytes(*generated);
}

FingerprintResult hash_file_sha256_phash(const SimilarSearchContext& context, std::size_t index,
                                         std::string_view path) {
  FingerprintResult result;
  result.index = index;
  const auto key_start = std::chrono::steady_clock::now();
  // An entry speaks only for the version of the file it was made from: the metadata is read
  // first, so an edited or replaced file never keeps its old fingerprints. The file is the one
  // the cache keys name (a gone "a.jpg " stands for "a.jpg"), looked up once: the keys, the
  // metadata and the thumbnail all come from it. A file that is gone, or whose metadata cannot
  // be read, is left out, since its cached thumbnail and entries may be of any version.
  const std::string source(existing_or_trimmed(path));
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) {
    result.key_ms = elapsed_ms(key_start);
    return result;
  }
  const std::string primary = primary_cache_key(source);
  FileFingerprint fp;
  fp.path = std::string(path);
  fp.cache_key = primary;
  fp.size = static_cast<std::uint64_t>(st.st_size);
  fp.mtime = st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtim.tv_sec);

  // The fast path: the three entries under the primary key, when each fits the file.
  const auto d_it = context.dhash->find(primary);
  const auto p_it = context.phash->find(primary);
  const auto c_it = context.content->find(primary);
  const auto fits = [&](std::uint64_t m, std::uint64_t s) { return cache_entry_fits(m, s, fp.mtime, fp.size); };
  if (d_it != context.dhash->end() && p_it != context.phash->end() && c_it != context.content->end() &&
      fits(d_it->second.mtime, d_it->second.size) && fits(p_it->second.mtime, p_it->second.size) &&
      fits(c_it->second.mtime, c_it->second.size)) {
    fp.dhash = d_it->second.hash;
    fp.phash = p_it->second.hash;
    fp.content_key = c_it->second.sha256;
    result.fingerprint = std::move(fp);
    result.dhash_cached = result.phash_cached = result.content_cached = true;
    result.key_ms = elapsed_ms(key_start);
    return result;
  }

  const std::vector<std::string> keys = similar_cache_keys(source);
  if (auto cached = lookup_cached_content_key(*context.content, keys, fp.mtime, fp.size)) {
    fp.content_key = *cached;
    result.content_cached = true;
  } else {
    fp.content_key = content_key_from_metadata(fp.size, fp.mtime);
  }
  result.key_ms = elapsed_ms(key_start);

  const auto dhash = lookup_cached_hash(*context.dhash, keys, fp.mtime, fp.size);
  const auto phash = lookup_cached_hash(*context.phash, keys, fp.mtime, fp.size);
  result.dhash_cached = dhash.has_value();
  result.phash_cached = phash.has_value();
  if (dhash && phash) {
    fp.dhash = *dhash;
    fp.phash = *phash;
    result.fingerprint = std::move(fp);
    return result;
  }

  const auto load_start = std::chrono::steady_clock::now();
  const auto image = load_hash_image(*context.app, thumb_cache_path(*context.app, source, 180), source);
  if (!image) return result;
  const std::uint64_t load_ms = elapsed_ms(load_start);
  HashPixels pixels;
  try {
    pixels = hash_pixels_of(*image);
  } catch (...) {
    return result;  // pixels that cannot be read leave the file out, like an undecodable one
  }
  if (dhash) {
    fp.dhash = *dhash;
  } else {
    const auto start = std::chrono::steady_clock::now();
    fp.dhash = dhash64_pixels(pixels);
    result.dhash_ms = load_ms + elapsed_ms(start);
  }
  if (phash) {
    fp.phash = *phash;
  } else {
    const auto start = std::chrono::steady_clock::now();
    fp.phash = phash64_pixels(pixels);
    result.phash_ms = elapsed_ms(start) + (dhash ? load_ms : 0);
  }
  result.fingerprint = std::move(fp);
  return result;
}

}  // namespace lumora
