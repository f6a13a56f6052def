// The source record of a thumbnail: the size and modification time of the version of the
// source it was made from, kept inside the thumbnail JPEG as an APP15 segment, and the rule that
// a cache file is fresh only for a source that still has exactly that size and time.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "core/atomic_file.hpp"
#include "thumbs/thumbs_internal.hpp"

namespace lumora {

namespace fs = std::filesystem;

namespace {

// FF EF, length (2 bytes, big-endian, counting itself), the identifier with its NUL, a version
// byte, then the size and the time in nanoseconds, each 8 bytes little-endian.
constexpr std::array<std::uint8_t, 13> kIdentifier = {'L', 'u', 'm', 'o', 'r', 'a', 'S', 'o', 'u', 'r', 'c', 'e', 0};
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kPayload = kIdentifier.size() + 1 + 8 + 8;
constexpr std::size_t kSegment = 2 + 2 + kPayload;

void put_le(std::uint8_t* out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t get_le(const std::uint8_t* in) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | in[i];
  return value;
}

bool starts_jpeg(std::span<const std::uint8_t> bytes) { return bytes.size() >= 4 && bytes[0] == 0xFF && bytes[1] == 0xD8; }

/// The length of the segment at `at` (marker included), or 0 when there is none whole there.
std::size_t segment_length(std::span<const std::uint8_t> bytes, std::size_t at) {
  if (at + 4 > bytes.size() || bytes[at] != 0xFF) return 0;
  const std::size_t length = (std::size_t{bytes[at + 2]} << 8) | bytes[at + 3];
  if (length < 2 || at + 2 + length > bytes.size()) return 0;
  return 2 + length;
}

/// Whether the segment at `at` is the record, read into `out`.
bool read_record_at(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t length, SourceVersion& out) {
  if (bytes[at + 1] != 0xEF || length != kSegment) return false;
  const std::uint8_t* payload = bytes.data() + at + 4;
  if (!std::equal(kIdentifier.begin(), kIdentifier.end(), payload) || payload[kIdentifier.size()] != kVersion)
    return false;
  const std::uint8_t* numbers = payload + kIdentifier.size() + 1;
  out.size = get_le(numbers);
  out.modified_ns = static_cast<std::int64_t>(get_le(numbers + 8));
  return true;
}

std::int64_t timespec_ns(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

SourceVersion source_version_of(const SourceStamp& stamp) { return {stamp.size, stamp.modified_ns}; }

ThumbBytes with_source_record(std::span<const std::uint8_t> jpeg, const std::optional<SourceStamp>& stamp) {
  ThumbBytes out(jpeg.begin(), jpeg.end());
  if (!stamp || !starts_jpeg(jpeg)) return out;
  // After SOI and the JFIF segment, which must come first; any older record goes.
  std::size_t at = 2;
  if (jpeg[3] == 0xE0) {
    if (const auto length = segment_length(jpeg, at)) at += length;
  }
  std::array<std::uint8_t, kSegment> segment{};
  segment[0] = 0xFF;
  segment[1] = 0xEF;
  segment[2] = static_cast<std::uint8_t>((kSegment - 2) >> 8);
  segment[3] = static_cast<std::uint8_t>(kSegment - 2);
  std::copy(kIdentifier.begin(), kIdentifier.end(), segment.begin() + 4);
  segment[4 + kIdentifier.size()] = kVersion;
  put_le(segment.data() + 5 + kIdentifier.size(), stamp->size);
  put_le(segment.data() + 13 + kIdentifier.size(), static_cast<std::uint64_t>(stamp->modified_ns));
  SourceVersion old{};
  const auto old_length = segment_length(jpeg, at);
  const bool replace = old_length != 0 && read_record_at(jpeg, at, old_length, old);
  out.erase(out.begin() + static_cast<std::ptrdiff_t>(at),
            out.begin() + static_cast<std::ptrdiff_t>(at + (replace ? old_length : 0)));
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), segment.begin(), segment.end());
  return out;
}

std::optional<SourceVersion> source_record_of(std::span<const std::uint8_t> bytes) {
  if (!starts_jpeg(bytes)) return std::nullopt;
  // The record sits among the segments before the scan; stop at the first one that is not a
  // plain marker segment.
  for (std::size_t at = 2; at + 4 <= bytes.size();) {
    const std::uint8_t marker = bytes[at + 1];
    if (bytes[at] != 0xFF || marker == 0xDA || marker == 0xD9) return std::nullopt;
    const auto length = segment_length(bytes, at);
    if (length == 0) return std::nullopt;
    SourceVersion record{};
    if (read_record_at(bytes, at, length, record)) return record;
    at += length;
  }
  return std::nullopt;
}

std::optional<SourceVersion> current_source_version(const fs::path& source) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return std::nullopt;
  return SourceVersion{static_cast<std::uint64_t>(st.st_size), timespec_ns(st.st_mtim)};
}

bool thumb_bytes_fit_source(std::span<const std::uint8_t> bytes, const fs::path& source) {
  const auto now = current_source_version(source);
  // A source that cannot be read (gone, or out of reach for now) keeps the thumbnail it has.
  if (!now) return true;
  const auto made_from = source_record_of(bytes);
  return made_from && *made_from == *now;
}

bool cache_file_is_stale(const fs::path& cache_file, const fs::path& source) {
  if (!current_source_version(source)) return false;
  // The record lies within the first segments: the head of the file holds it.
  const auto head = read_file_head(cache_file, 512);
  if (!head) return false;
  return !thumb_bytes_fit_source(std::span(reinterpret_cast<const std::uint8_t*>(head->data()), head->size()), source);
}

}  // namespace lumora
