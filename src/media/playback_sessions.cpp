// Playback sessions: the token table, publishing a mirror under a token, and the viewer's
// prepare and revoke commands.
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/blake3_hasher.hpp"
#include "core/diagnostics.hpp"
#include "core/path_keys.hpp"
#include "media/playback_internal.hpp"

namespace lumora {

namespace fs = std::filesystem;

namespace {

// Links a mirrored video to a URL that the viewer can play for as long as its token stays in the
// table. A preparation notes the table's generation, makes the mirror, publishes it under a new
// token, then probes its MP4 layout. Publishing checks that the mirror lies in the cache folder
// before it takes the publish lock; under the lock it compares generations, inserts and evicts.
// The revokes take the same lock, so none of them can fall between that comparison and the insert.
// Each shard's own lock protects single table operations, also for readers that don't hold the
// publish lock.
std::mutex g_random_mutex;
RandomSource g_random_source;  // empty: getrandom

// Publishing with its eviction, and the revokes, hold this lock: the preparation runs on the
// blocking pool, where two of them may run at once, and the revokes on the dispatch thread.
std::mutex g_publish_mutex;

// Copies the source under the lock and calls the copy after releasing it, so a slow source holds
// up no other thread and a replacement during the call can't destroy the function that is running.
MediaResult<void> random_bytes(std::span<std::uint8_t> out) {
  RandomSource source;
  {
    std::lock_guard lock(g_random_mutex);
    source = g_random_source;
  }
  return source ? source(out) : system_random_bytes(out);
}

/// The low `bytes` bytes of `value` (at most 8), least significant first.
void hash_le(blake3_hasher& hasher, std::uint64_t value, std::size_t bytes) {
  // With value 0x0102 and bytes 4 the hash receives 02 01 00 00, whatever the byte order of the
  // machine. A count above 8 would write past this array.
  std::array<std::uint8_t, 8> out{};
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
  blake3_hasher_update(&hasher, out.data(), bytes);
}

std::string digest_hex(blake3_hasher& hasher) {
  std::array<std::uint8_t, BLAKE3_OUT_LEN> digest{};
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  std::string out;
  out.reserve(2 * digest.size());
  // Two digits per byte keep leading zeros (0x0a gives "0a"), so the 32 digest bytes make exactly
  // 64 characters, the length that a token in a request path must have.
  for (const auto b : digest) out += fmt::format("{:02x}", b);
  return out;
}

/// Nanoseconds since 1970 (0 before it); 64 bits hold them until the year 2554.
std::uint64_t unix_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
}

}  // namespace

// --- the table -------------------------------------------------------------

PlaybackSessionTable::Shard& PlaybackSessionTable::shard_of(std::string_view token) {
  // The standard guarantees that a std::string and a view of the same characters hash alike, so
  // insert, find and remove reach the same shard for one token. The const overload must keep the
  // same formula.
  return shards_[std::hash<std::string_view>{}(token) % kShards];
}

const PlaybackSessionTable::Shard& PlaybackSessionTable::shard_of(std::string_view token) const {
  return shards_[std::hash<std::string_view>{}(token) % kShards];
}

void PlaybackSessionTable::insert(const std::string& token, std::string path) {
  auto& shard = shard_of(token);
  std::unique_lock lock(shard.mutex);
  shard.entries.insert_or_assign(token, std::move(path));
}

std::optional<std::string> PlaybackSessionTable::find(std::string_view token) const {
  const auto& shard = shard_of(token);
  std::shared_lock lock(shard.mutex);
  auto it = shard.entries.find(std::string(token));
  if (it == shard.entries.end()) return std::nullopt;
  // The copy is made while the shared lock is still held; a reference into the map could dangle as
  // soon as another thread removes the entry.
  return it->second;
}

bool PlaybackSessionTable::remove(std::string_view token) {
  auto& shard = shard_of(token);
  std::unique_lock lock(shard.mutex);
  return shard.entries.erase(std::string(token)) > 0;
}

void PlaybackSessionTable::clear() {
  // Only one shard is locked at a time, so an insert into a shard already emptied would survive.
  // The revoke of all sessions holds g_publish_mutex to shut out such a publish.
  for (auto& shard : shards_) {
    std::unique_lock lock(shard.mutex);
    shard.entries.clear();
  }
}

std::size_t PlaybackSessionTable::size() const {
  std::size_t total = 0;
  for (const auto& shard : shards_) {
    std::shared_lock lock(shard.mutex);
    total += shard.entries.size();
  }
  return total;
}

std::vector<std::string> PlaybackSessionTable::tokens_except(const std::set<std::string>& keep) const {
  std::vector<std::string> out;
  for (const auto& shard : shards_) {
    std::shared_lock lock(shard.mutex);
    // Tokens are copied out so that the caller can remove them afterwards: remove takes the same
    // shard's lock exclusively and would block if this one were still held.
    for (const auto& [token, path] : shard.entries)
      if (!keep.contains(token)) out.push_back(token);
  }
  return out;
}

std::set<std::string> PlaybackSessionTable::paths() const {
  std::set<std::string> out;
  for (const auto& shard : shards_) {
    std::shared_lock lock(shard.mutex);
    for (const auto& [token, path] : shard.entries) out.insert(path);
  }
  return out;
}

PlaybackSessionTable& playback_session_table() {
  static PlaybackSessionTable table;
  return table;
}

std::vector<std::string> collect_playback_sessions(const PlaybackSessionTable& table,
                                                   const std::set<std::string>& keep) {
  return table.tokens_except(keep);
}

// --- tokens ----------------------------------------------------------------

MediaResult<void> system_random_bytes(std::span<std::uint8_t> out) {
  // getrandom may deliver fewer bytes than asked for, so each round asks for the rest only. An
  // interrupted call is repeated, and an empty span succeeds without a call.
  std::size_t filled = 0;
  while (filled < out.size()) {
    const auto n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fmt::format("{} (os error {})", std::strerror(errno), errno));
    filled += static_cast<std::size_t>(n);
  }
  return {};
}

void set_random_source_for_tests(RandomSource source) {
  std::lock_guard lock(g_random_mutex);
  g_random_source = std::move(source);
}

MediaResult<std::string> make_playback_token() {
  std::array<std::uint8_t, 16> random{};
  if (auto filled = random_bytes(random); !filled)
    return std::unexpected("playback token: the system random source failed: " + filled.error());
  // The widths are fixed: 5 bytes of text without its terminator, 16 of time, 4 of process id and
  // 16 random ones, 41 in total. No separators are needed because no field varies in length.
  blake3_hasher hasher = new_blake3_hasher();
  blake3_hasher_update(&hasher, "lumvp", 5);
  // The time as a 128-bit little-endian number: its 64 bits, then 8 zero bytes.
  hash_le(hasher, unix_nanos(), 8);
  hash_le(hasher, 0, 8);
  hash_le(hasher, static_cast<std::uint32_t>(::getpid()), 4);
  blake3_hasher_update(&hasher, random.data(), random.size());
  return digest_hex(hasher);
}

std::string multipart_boundary() {
  std::array<std::uint8_t, 24> random{};
  // A boundary only separates parts of one answer; a failed source leaves it fixed, not unsafe.
  if (!random_bytes(random)) random.fill(0);
  blake3_hasher hasher = new_blake3_hasher();
  blake3_hasher_update(&hasher, random.data(), random.size());
  return digest_hex(hasher).substr(0, 48);
}

std::string_view token_head(std::string_view token) { return token.substr(0, std::min<std::size_t>(8, token.size())); }

std::string redact_playback_tokens(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    // The search ignores ASCII case through a lowered copy of the remaining text, but the output
    // is cut from the original. That works only while lowering keeps the length, since the offset
    // found is used in both.
    const auto at = ascii_lower(text.substr(i)).find("play/");
    if (at == std::string::npos) break;
    // The 5 is the length of "play/". In "GET /play/0123456789ab?x" the match is at 5, start
    // becomes 10, the segment has 12 characters, and the result is "GET /play/01234567…?x".
    const std::size_t start = i + at + 5;
    out.append(text.substr(i, start - i));
    std::size_t end = start;
    while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != ' ') ++end;
    std::string_view segment = text.substr(start, end - start);
    // A segment of at most 8 characters is kept whole and gets no mark. Only "/", "?" and a space
    // end a segment, so another character after a token, such as a quote, is cut away with its
    // tail.
    out.append(segment.substr(0, std::min<std::size_t>(8, segment.size())));
    if (segment.size() > 8) out += "\u2026";
    i = end;
  }
  // Copies what follows the last match, which is the whole text when there was none.
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

// --- canonical paths -------------------------------------------------------

MediaResult<fs::path> simplified_canonical(const fs::path& path) {
  std::error_code ec;
  // Canonicalising needs an existing path and resolves links, "." and "..", so a missing file is
  // an error here and makes the containment test false.
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::unexpected(fmt::format("{} (os error {})", ec.message(), ec.value()));
  return canonical;
}

bool canonical_path_is_under(const fs::path& path, const fs::path& folder) {
  auto path_canon = simplified_canonical(path);
  auto folder_canon = simplified_canonical(folder);
  if (!path_canon || !folder_canon) return false;
  // File names are case-sensitive here, and a backslash is a name character, not a separator.
  const std::string path_text = path_to_slash_string(*path_canon);
  const std::string folder_text = path_to_slash_string(*folder_canon);
  if (!path_text.starts_with(folder_text)) return false;
  // The character after the prefix decides: for the folder "/a/v", "/a/v/x.mp4" has "/" at index 4
  // and passes, while "/a/vx/x.mp4" has "x" there and fails. The last clause serves a folder text
  // that already ends in a slash, such as the root.
  return path_text.size() == folder_text.size() || path_text[folder_text.size()] == '/' ||
         (!folder_text.empty() && folder_text.back() == '/');
}

// --- publish, prepare, revoke ---------------------------------------------

namespace {

/// Publishes the mirror unless the table's generation is no longer `generation` (when given):
/// the URL, or an empty text when every session was revoked since.
MediaResult<std::string> publish_in_generation(shell::App& app, const fs::path& mirror,
                                               std::optional<std::uint64_t> generation) {
  auto data = app.local_data_dir();
  if (!data) return std::unexpected("cache dir: " + data.error());
  const fs::path folder = *data / "video_playback";
  std::error_code ec;
  // The error is not looked at here: if the folder can't be made, it has no canonical form and the
  // containment test below fails the publish.
  fs::create_directories(folder, ec);

  const bool contained = canonical_path_is_under(mirror, folder);
  if (video_diag_enabled()) path_check_log("lumvp.publish", mirror, folder, contained);
  if (!contained)
    return std::unexpected(fmt::format("playback path escapes cache: {} (expected under {})",
                                       quoted_form(path_lossy_text(mirror)), quoted_form(path_lossy_text(folder))));
  auto canonical = simplified_canonical(mirror);
  if (!canonical)
    return std::unexpected(
        fmt::format("mirror path canon failed: {} ({})", quoted_form(path_lossy_text(mirror)), canonical.error()));

  auto token = make_playback_token();
  if (!token) return std::unexpected(token.error());
  std::lock_guard lock(g_publish_mutex);
  auto& table = playback_session_table();
  // The comparison must happen under the lock. A revoke of all sessions either ran before, and its
  // raised generation is seen here, or it runs afterwards and clears the new entry.
  if (generation && table.generation() != *generation) return std::string();
  table.insert(*token, path_to_slash_string(*canonical));
  if (table.size() > kMaxPlaybackSessions) {
    // The table keeps no ages: which older entries go is the table's iteration order.
    for (const auto& other : collect_playback_sessions(table, {*token})) {
      // The size is read again before each removal, so 17 entries lose exactly one. The new token
      // is in the keep set and can't be evicted by its own publish.
      if (table.size() <= kMaxPlaybackSessions) break;
      table.remove(other);
    }
  }
  std::string url = app.scheme_origin("lumvp") + "/play/" + *token;
  if (debug_enabled())
    write_diag_line(fmt::format("[lumvp] publish token={} url={} mirror={}", token_head(*token),
                                redact_playback_tokens(url), quoted_form(path_lossy_text(*canonical))));
  return url;
}

}  // namespace

// Without a generation to compare, this publishes even if every session was revoked while the
// mirror was being made.
MediaResult<std::string> publish_playback(shell::App& app, const fs::path& mirror) {
  return publish_in_generation(app, mirror, std::nullopt);
}

void to_json(nlohmann::ordered_json& out, const VideoPlaybackInfo& info) {
  out = nlohmann::ordered_json::object();
  out["playbackUrl"] = info.playback_url;
  // An unset optional leaves its key out instead of writing null. Only playbackUrl is written in
  // every case, and it is empty when nothing was published.
  if (info.http_backend) out["httpBackend"] = *info.http_backend;
  if (info.mp4_layout) out["mp4Layout"] = *info.mp4_layout;
  if (info.playback_source) out["playbackSource"] = *info.playback_source;
  if (info.mirror_path) out["mirrorPath"] = *info.mirror_path;
  if (info.faststart_cache_path) out["faststartCachePath"] = *info.faststart_cache_path;
}

MediaResult<VideoPlaybackInfo> prepare_viewer_video_playback(shell::App& app, const std::string& path) {
  video_viewer_prepare_called(path);
  // The viewer revokes every session when it is left, which may come while a slow copy is on
  // its way: what that copy would publish then has no viewer to play it.
  const std::uint64_t generation = playback_session_table().generation();
  auto mirror = mirror_video_cached_path(app, path);
  if (!mirror) {
    video_viewer_prepare_fail(path, mirror.error());
    return std::unexpected(mirror.error());
  }
  auto url = publish_in_generation(app, *mirror, generation);
  if (!url) {
    video_viewer_prepare_fail(path, url.error());
    return std::unexpected(url.error());
  }
  if (url->empty()) {
    // An answer without a token: the page's start that asked is stale by now and drops it.
    if (debug_enabled())
      write_diag_line(fmt::format("[lumvp] not published: every session was revoked during the preparation of {}",
                                  quoted_form(path_lossy_text(*mirror))));
    return VideoPlaybackInfo{};
  }
  video_viewer_prepare_ok(path, *mirror, *url);
  if (debug_enabled())
    write_diag_line(fmt::format("[linux-video] prepare_viewer_video_playback source=mirror path={} mirror={}", path,
                                quoted_form(path_lossy_text(*mirror))));

  VideoPlaybackInfo info;
  info.playback_url = *url;
  // The probe runs after publishing, and a report that doesn't apply leaves mp4_layout unset
  // without failing the preparation. Logging comes before the move, which takes the report's
  // contents.
  if (auto report = probe_mp4_layout(*mirror); report.applicable) {
    log_mp4_layout(*mirror, report);
    info.mp4_layout = std::move(report);
  }
  info.playback_source = "mirror";
  info.mirror_path = path_to_slash_string(*mirror);
  return info;
}

MediaResult<void> revoke_lumvp_playback_token(const std::string& token) {
  // An empty token, like an unknown one, counts as success, so revoking twice does no harm.
  if (token.empty()) return {};
  std::lock_guard lock(g_publish_mutex);
  if (playback_session_table().remove(token) && debug_enabled())
    write_diag_line(fmt::format("[lumvp] revoked token={}", token_head(token)));
  return {};
}

MediaResult<void> revoke_lumvp_playback_sessions() {
  if (debug_enabled()) write_diag_line("[lumvp] shutdown: clearing playback sessions");
  std::lock_guard lock(g_publish_mutex);
  // Raised before the clearing because preparations read the number without the lock: one that
  // starts between the two steps reads the new value, waits for the lock and publishes into the
  // emptied table.
  playback_session_table().raise_generation();
  playback_session_table().clear();
  return {};
}

}  // namespace lumora
