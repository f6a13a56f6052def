// The similar-image search: the two 64-bit fingerprints, the three hash caches with their keys
// and fitting rule, the per-file step on the 180-pixel thumbnail, the grouping into exact,
// similar and loose groups, the best image of a group, and the search run with its progress,
// group events and cancellation.
//
// Threads: the fingerprint functions are pure and run on any thread; the per-file step blocks
// (file I/O, decoding, thumbnail generation) and runs on the search's own oneTBB arena; the
// grouping and the group building run on the search's task. find_similar_images and get_phash
// never run on the dispatch thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vips {
class VImage;
}

namespace lumora {

namespace shell {
class App;
}
class CommandTable;

template <class T>
using SimilarResult = std::expected<T, std::string>;

// ---------------------------------------------------------------------------------------------
// Fingerprints

/// The 32 bytes that name a file's content in the search.
using ContentKey = std::array<std::uint8_t, 32>;

/// The grey weights of sRGB (BT.709) primaries with the D65 white point: the luminance row of
/// the RGB-to-XYZ matrix, computed in single precision.
std::array<float, 3> srgb_grey_weights();

/// Difference hash of the stored pixels: 9 x 8 grey samples, bit 8r+k set when the right-hand
/// sample is strictly darker. Any thread.
std::uint64_t dhash64(const vips::VImage& image);
/// Perceptual hash: triangle resize to 32 x 32, grey, 2-D DCT-II, the 8 x 8 lowest frequencies
/// against their median. Any thread.
std::uint64_t phash64(const vips::VImage& image);

/// The difference hash of an image file: the EXIF preview of a .jpg/.jpeg when it decodes, else
/// the whole image through the loader of its extension. No orientation is applied. Blocks.
std::optional<std::uint64_t> dhash64_for_path(std::string_view path);

/// Command get_phash: `dhash64_for_path`, remembered per path text for the process's life.
/// Error "pHash計算失敗". Blocking pool.
std::expected<std::uint64_t, std::string> get_phash(const std::string& path);

// ---------------------------------------------------------------------------------------------
// Hash caches and the per-file step

/// One entry of `dhash_cache.json` or `phash_cache.json`.
struct DHashCacheEntry {
  std::uint64_t hash = 0;
  std::uint64_t mtime = 0;
  std::uint64_t size = 0;
  bool operator==(const DHashCacheEntry&) const = default;
};
/// One entry of `sha256_cache.json`.
struct Sha256CacheEntry {
  ContentKey sha256{};
  std::uint64_t mtime = 0;
  std::uint64_t size = 0;
  bool operator==(const Sha256CacheEntry&) const = default;
};
using DHashCache = std::unordered_map<std::string, DHashCacheEntry>;
using Sha256Cache = std::unordered_map<std::string, Sha256CacheEntry>;

/// The cache files in the local data folder; empty when it cannot be resolved (nothing is kept).
std::filesystem::path dhash_cache_path(shell::App& app);
std::filesystem::path phash_cache_path(shell::App& app);
std::filesystem::path sha256_cache_path(shell::App& app);

/// Parses a cache file's bytes: object or three-value array entries; any error gives an empty map.
DHashCache parse_dhash_cache(std::string_view bytes);
Sha256Cache parse_sha256_cache(std::string_view bytes);
/// Compact JSON of a map.
std::string serialize_dhash_cache(const DHashCache& cache);
std::string serialize_sha256_cache(const Sha256Cache& cache);

/// Loading never fails (a missing or malformed file is an empty map).
DHashCache load_dhash_cache(shell::App& app);
DHashCache load_phash_cache(shell::App& app);
Sha256Cache load_sha256_cache(shell::App& app);
/// Saving writes a temporary file beside the target and renames it; failures are ignored.
void save_dhash_cache(shell::App& app, const DHashCache& cache);
void save_phash_cache(shell::App& app, const DHashCache& cache);
void save_sha256_cache(shell::App& app, const Sha256Cache& cache);

/// The keys under which a path's entries may stand, primary key first (5 to 10 distinct keys).
std::vector<std::string> similar_cache_keys(std::string_view path);

/// True when an entry made for (mtime, size) fits a file of (m, s): both equal. A stored 0 fits
/// only a file whose metadata gives 0 as well.
bool cache_entry_fits(std::uint64_t entry_mtime, std::uint64_t entry_size, std::uint64_t m, std::uint64_t s);
/// The hash of the first key with a fitting entry.
std::optional<std::uint64_t> lookup_cached_hash(const DHashCache& cache, std::span<const std::string> keys,
                                                std::uint64_t mtime, std::uint64_t size);
/// The content key of the first key with a fitting entry.
std::optional<ContentKey> lookup_cached_content_key(const Sha256Cache& cache, std::span<const std::string> keys,
                                                    std::uint64_t mtime, std::uint64_t size);
/// Size then mtime as 64-bit little-endian, then 16 zero bytes.
ContentKey content_key_from_metadata(std::uint64_t size, std::uint64_t mtime);

/// The per-file record of a search.
struct FileFingerprint {
  std::string path;       ///< the path text as requested
  std::string cache_key;  ///< primary cache key
  std::uint64_t mtime = 0;
  std::uint64_t size = 0;
  ContentKey content_key{};
  std::uint64_t dhash = 0;
  std::uint64_t phash = 0;
};

/// What the step answers for one path.
struct FingerprintResult {
  std::size_t index = 0;
  std::optional<FileFingerprint> fingerprint;
  std::uint64_t key_ms = 0;
  std::uint64_t dhash_ms = 0;
  std::uint64_t phash_ms = 0;
  bool dhash_cached = false;
  bool phash_cached = false;
  bool content_cached = false;
};

/// What the steps of one search share: read-only maps and the application handle.
struct SimilarSearchContext {
  shell::App* app = nullptr;
  const DHashCache* dhash = nullptr;
  const DHashCache* phash = nullptr;
  const Sha256Cache* content = nullptr;
};

/// The 180-pixel thumbnail of the path (read from the cache when fresh, else generated with
/// the tag "Similar"; a generation error is written as the failure marker). Blocks.
std::optional<vips::VImage> load_hash_image(shell::App& app, const std::filesystem::path& cache_file,
                                            std::string_view path);

/// Fingerprints one path: its metadata, then the fast path from the three primary entries when
/// all fit the file, else fitting entries along the key list and the hashes of the thumbnail for
/// what is missing. Never fails. Blocks.
FingerprintResult hash_file_sha256_phash(const SimilarSearchContext& context, std::size_t index,
                                         std::string_view path);

// ---------------------------------------------------------------------------------------------
// Grouping

/// A group: record indices in ascending order.
using MemberList = std::vector<std::size_t>;

/// Progress sink of the grouping: (current, total, phase).
using SimilarProgressSink = std::function<void(std::uint64_t, std::uint64_t, std::string_view)>;

struct GroupLists {
  std::vector<MemberList> exact;
  std::vector<MemberList> similar;
  std::vector<MemberList> loose;
};

/// Unites every compared pair (same bucket of the top 16 bits, and bucket k with (k+1) mod
/// 65536) at Hamming distance at most `limit`.
void union_near_hashes(std::vector<std::size_t>& parent, std::span<const std::uint64_t> hashes, std::uint32_t limit);
/// One ascending member list per root of the forest.
std::vector<MemberList> groups_by_root(std::vector<std::size_t>& parent);

/// The four stages over records whose content is named by `content_ids` (equal id: the same
/// content): exact groups, dHash groups widened by pHash groups, and loose pHash groups.
GroupLists group_fingerprints(std::span<const std::uint32_t> content_ids, std::span<const std::uint64_t> dhashes,
                              std::span<const std::uint64_t> phashes, std::uint32_t t, std::uint32_t l,
                              const SimilarProgressSink& progress);

/// Content ids of the records: equal for records with the same content key whose files hold the
/// same bytes (compared now); a file that cannot be read has an id of its own.
std::vector<std::uint32_t> content_identities(std::span<const FileFingerprint> records);

/// The limits of a threshold: t in 1..15 (absent: 6) and L = (10t + 5) / 6 in 4..15.
std::pair<std::uint32_t, std::uint32_t> similar_limits(std::optional<std::uint32_t> threshold);

// ---------------------------------------------------------------------------------------------
// Groups and the best image

struct SimilarGroup {
  std::vector<std::string> paths;
  std::string similarityType;
  std::string bestImage;
  std::string bestReason;
};
/// Keys in order paths, similarityType, bestImage, bestReason.
void to_json(nlohmann::ordered_json& out, const SimilarGroup& group);

/// Number of Unicode characters of the file name; 0 when there is none or it is not UTF-8.
std::size_t file_name_chars(std::string_view path);

/// The record of one group with its recommended image.
SimilarGroup build_similar_group(const MemberList& members, std::span<const FileFingerprint> records,
                                 std::string_view kind, bool exact);

// ---------------------------------------------------------------------------------------------
// The search run

struct SimilarProgress {
  std::uint64_t current = 0;
  std::uint64_t total = 0;
  std::string phase;
};
void to_json(nlohmann::ordered_json& out, const SimilarProgress& progress);

/// Command find_similar_images: fingerprints, saves the caches, groups and answers every group
/// (each sent first as "similar-group-found"). Error "SEARCH_CANCELLED" when a cancel reached it
/// before it answered (while fingerprinting, grouping or sending groups). Runs on its own task;
/// blocks while its arena works.
std::expected<std::vector<SimilarGroup>, std::string> find_similar_images(shell::App& app,
                                                                         const std::vector<std::string>& paths,
                                                                         std::optional<std::uint32_t> threshold);

/// Command cancel_similar_images: stops every search running now, at whatever stage; once it has
/// answered, those searches send no more events. Searches started later are not affected.
std::expected<void, std::string> cancel_similar_images();

/// Declares get_phash, find_similar_images and cancel_similar_images.
void register_similar_commands(CommandTable& table);

}  // namespace lumora
