// Video playback inside src/media/ and its tests: the session table, tokens, the lumvp
// request protocol, the mirror's names and the MP4 box walk. The rest of the program uses
// the declarations of media.hpp.
#pragma once

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "media/media.hpp"
#include "shell/shell.hpp"

namespace lumora {

// ---------------------------------------------------------------------------
// Playback sessions
// ---------------------------------------------------------------------------

/// The process-wide map from playback token to the canonical path of a published mirror.
/// Sharded: each shard has its own reader-writer lock; a count is the sum of the shards'
/// counts, read one shard after the other. Entries carry no time and no order. Any thread.
class PlaybackSessionTable {
 public:
  static constexpr std::size_t kShards = 8;

  void insert(const std::string& token, std::string path);
  /// A copy of the path published under the token, exactly as written (no case folding).
  std::optional<std::string> find(std::string_view token) const;
  /// True when an entry was removed.
  bool remove(std::string_view token);
  /// Empties the shards one after the other.
  void clear();
  std::size_t size() const;
  /// Every token not in `keep`, shard by shard in the map's own order.
  std::vector<std::string> tokens_except(const std::set<std::string>& keep) const;
  /// Every published path (repeats removed).
  std::set<std::string> paths() const;
  /// Raised by every revoke of all sessions: a preparation that read an older one publishes nothing.
  std::uint64_t generation() const { return generation_.load(); }
  void raise_generation() { generation_.fetch_add(1); }

 private:
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, std::string> entries;
  };
  Shard& shard_of(std::string_view token);
  const Shard& shard_of(std::string_view token) const;
  std::array<Shard, kShards> shards_;
  std::atomic<std::uint64_t> generation_{0};
};

/// The table of this process, made empty at its first use.
PlaybackSessionTable& playback_session_table();

/// The table's tokens other than those in `keep`, in the table's iteration order.
std::vector<std::string> collect_playback_sessions(const PlaybackSessionTable& table,
                                                   const std::set<std::string>& keep);

/// The most entries the table keeps after a publish.
inline constexpr std::size_t kMaxPlaybackSessions = 16;

/// Fills the bytes from the system's random source, or says why it could not.
using RandomSource = std::function<MediaResult<void>(std::span<std::uint8_t>)>;
/// getrandom(2), repeated until the bytes are full.
MediaResult<void> system_random_bytes(std::span<std::uint8_t> out);
/// Tests only: replaces the random source (an empty function restores getrandom).
void set_random_source_for_tests(RandomSource source);

/// A fresh token: the BLAKE3 hex of "lumvp", the time in nanoseconds (128-bit little-endian),
/// the process id (32-bit little-endian) and 16 random bytes. A failed random source fails
/// the token instead of leaving the bytes zero.
MediaResult<std::string> make_playback_token();

/// The first 48 hex characters of the BLAKE3 of 24 random bytes (zero when the source fails).
std::string multipart_boundary();

/// The text with every token-like segment after "play/" cut to its first 8 characters and
/// "…", so that no log line carries a whole token.
std::string redact_playback_tokens(std::string_view text);

/// The first 8 characters of a token (the whole text when shorter).
std::string_view token_head(std::string_view token);

/// The simplified canonical form of a path on Linux: realpath(3), or the error text.
MediaResult<std::filesystem::path> simplified_canonical(const std::filesystem::path& path);

/// The containment test of published and probed paths: the canonical texts of both exist, and
/// the path's text is the folder's or continues it with "/" (compared exactly, case kept).
bool canonical_path_is_under(const std::filesystem::path& path, const std::filesystem::path& folder);

// ---------------------------------------------------------------------------
// The lumvp request protocol
// ---------------------------------------------------------------------------

/// Largest body of one range, and of each part of a multipart body.
inline constexpr std::uint64_t kLumvpMaxRangeBytes = 1'024'000;
/// Largest file served whole to a request without a usable range.
inline constexpr std::uint64_t kLumvpMaxWholeBytes = 536'870'912;

/// One byte range, both ends inclusive.
struct LumvpRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  bool operator==(const LumvpRange&) const = default;
};

/// A range header read against a file size.
struct ParsedRanges {
  enum class Verdict { ranges, invalid, unsatisfiable } verdict = Verdict::ranges;
  std::vector<LumvpRange> ranges;  ///< in the order written; empty: serve as if there were no header
};
ParsedRanges parse_lumvp_ranges(std::string_view value, std::uint64_t size);

/// The header, trimmed, starts with "bytes=" (or "Bytes=") and its first element is "DIGITS-".
bool is_open_ended_range(std::string_view value);

/// Every byte is visible ASCII (0x20 to 0x7E) or a tab.
bool range_header_usable(std::string_view value);

/// The token of a request path ("/play/TOKEN[/...]", leading "/" ignored): percent-decoded,
/// 64 hex characters; nothing for any other path.
std::optional<std::string> lumvp_token_from_path(std::string_view path);

/// The content type of a file name by its extension (video/mp4, video/webm, ...).
std::string_view lumvp_content_type(std::string_view file_name);

/// A response of the given status with a plain-text body and the two headers of every error.
shell::SchemeResponse lumvp_text_response(unsigned status, std::string_view message);

/// The whole protocol for one request; every outcome is a response. File bodies are left to
/// the server to read as they are sent. Blocking-pool threads.
shell::SchemeResponse handle_lumvp_request(const shell::SchemeRequest& request);

// ---------------------------------------------------------------------------
// The mirror
// ---------------------------------------------------------------------------

/// The mirror's extension: the source's, ASCII-lower-cased, letters and digits only, at most
/// 12 of them; "mp4" when nothing is left.
std::string mirror_extension(const std::filesystem::path& source);

/// The BLAKE3 hex of the source path's bytes (for a UTF-8 path, its text), the modification second
/// and the length.
std::string mirror_key(const std::filesystem::path& source, std::uint64_t mtime_secs, std::uint64_t length);

/// How the mirror makes its hard link; link(2) unless a test replaced it.
using LinkFunction = std::function<int(const char* from, const char* to)>;
/// Tests only: replaces link(2) (an empty function restores it).
void set_mirror_link_for_tests(LinkFunction link);

/// How the sweep looks at a copy's recorded source; stat(2) unless a test replaced it.
using SourceStatFunction = std::function<int(const char* path, struct stat* st)>;
/// Tests only: replaces stat(2) of recorded sources (an empty function restores it).
void set_mirror_source_stat_for_tests(SourceStatFunction stat_function);

/// The record beside a mirror that is a byte copy: the mirror's name followed by ".source",
/// holding the source's path (its bytes, nothing else). Written before the copy is renamed to its
/// name; a hard link has none, nor has a copy left by an older version.
std::filesystem::path mirror_record_path(const std::filesystem::path& mirror);

/// The mirror folder sweep: removes `.part` files of other process ids; mirror files other than
/// `own` whose link count is 1, that no session serves and whose record (if any) names a source
/// that is gone or whose path, time and size no longer give the mirror's key, with their records;
/// and records whose mirror is gone. A copy this process handed out without a record stays, and
/// so does a mirror handed out while the sweep looked at the recorded sources (which it does
/// without the folder's lock). Nothing else is touched. Returns at once when another sweep is on
/// its way. Any thread.
void sweep_mirror_folder(const std::filesystem::path& folder, const std::filesystem::path& own);

// ---------------------------------------------------------------------------
// The MP4 box walk
// ---------------------------------------------------------------------------

/// One top-level box: its type as text, the offset of its header, its 32-bit size field.
struct Mp4BoxEntry {
  std::string kind;
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
};

/// The top-level boxes of a buffer whose first byte lies at `base` in the file.
std::vector<Mp4BoxEntry> parse_mp4_boxes(std::span<const std::uint8_t> buffer, std::uint64_t base);

/// A `moov` box by the box walk, else by a byte scan; its offset and size.
std::optional<std::pair<std::uint64_t, std::uint32_t>> find_moov_box(std::span<const std::uint8_t> buffer,
                                                                      std::uint64_t base);

/// How long the probe waits for ffprobe before killing it.
inline constexpr std::chrono::seconds kFfprobeTimeLimit{10};

/// The probe with ffprobe taken from `ffprobe` instead of `cached_ffprobe_path` (for tests).
Mp4LayoutReport probe_mp4_layout_with(const std::filesystem::path& path,
                                      const std::optional<std::filesystem::path>& ffprobe);

}  // namespace lumora
