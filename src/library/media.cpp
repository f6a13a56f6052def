// Media kinds, image entries, the shared list's removal rule, the thumbnail-folder filter and the
// path-text helpers of the library.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "library/library_internal.hpp"
#include "core/path_keys.hpp"
#include "shell/shell.hpp"
#include "core/known_folders.hpp"

namespace lumora {

namespace {

// Entries are lower case and 3 or 4 characters long. `is_media_name` rejects other lengths before
// it looks here and lower-cases only the name's side, so a longer, shorter or upper-case entry
// would never match.
constexpr std::array<std::string_view, 17> media_extension_table = {
    // images ("tif" and "tiff" are one format, image/tiff)
    "jpg", "jpeg", "png", "webp", "bmp", "gif", "svg", "tif", "tiff", "heic", "heif", "avif",
    // videos
    "mp4", "mov", "m4v", "webm",
    // documents
    "pdf"};

// Returns a view into the caller's text, so the result lives only as long as that text. "/" and
// "//" become empty, which the callers use to recognise the root.
std::string_view strip_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const ImageEntry& entry) {
  out = nlohmann::ordered_json::object();
  out["path"] = entry.path;
  out["name"] = entry.name;
  out["modified"] = entry.modified;
  out["size"] = entry.size;
  out["timeline_sort_ts"] = entry.timeline_sort_ts;
}

void to_json(nlohmann::json& out, const ImagesUpdatedPayload& payload) {
  out = nlohmann::json{{"removed_paths", payload.removed_paths}};
}

void emit_images_updated(shell::App& app, const ImagesUpdatedPayload& payload) {
  app.emit("images_updated", nlohmann::json(payload));
}

// ---------------------------------------------------------------------------------------------
// Path texts

std::optional<std::string_view> last_component(std::string_view text) {
  // "/a/b/" gives "b", and a text without "/" is its own name. The result is a view into `text`
  // and must not outlive it.
  text = strip_trailing_slashes(text);
  if (text.empty()) return std::nullopt;
  const auto slash = text.rfind('/');
  std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
  if (name == "..") return std::nullopt;
  return name;
}

std::optional<std::string_view> parent_text(std::string_view text) {
  const std::string_view stripped = strip_trailing_slashes(text);
  if (stripped.empty()) return std::nullopt;  // "" and "/" have no parent
  const auto slash = stripped.rfind('/');
  // A bare name such as "a" has a parent that is empty but present, unlike "/" and "", which have
  // none.
  if (slash == std::string_view::npos) return std::string_view{};
  // Strips again because the cut can leave repeated slashes: "a//b" is cut to "a/" and gives "a".
  // When nothing remains, as for "/a", the parent is the root.
  std::string_view parent = strip_trailing_slashes(stripped.substr(0, slash));
  if (parent.empty()) return std::string_view("/");
  return parent;
}

std::string join_text(std::string_view base, std::string_view name) {
  std::string out(base);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string key_prefix(std::string_view key) {
  // The closing "/" keeps siblings apart: "/a/" begins "/a/b" but not "/ab". The key "/" is
  // stripped to nothing first and so gives "/" rather than "//".
  std::string out(strip_trailing_slashes(key));
  out.push_back('/');
  return out;
}

std::uint64_t seconds_since_epoch(const struct timespec& time) {
  return time.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(time.tv_sec);
}

bool is_onedrive_folder_name(std::string_view path_text) {
  const auto name = last_component(path_text);
  // A name that the lossy conversion would change is not valid text and is never taken for a
  // OneDrive folder.
  if (!name || lossy_utf8(*name) != *name) return false;
  const std::string lower = ascii_lower(*name);
  return lower == "onedrive" || lower.starts_with("onedrive-") || lower.starts_with("onedrive - ");
}

// ---------------------------------------------------------------------------------------------
// Media kinds and entries

bool is_media_name(std::string_view name) {
  if (name.empty() || name == "..") return false;
  const auto dot = name.rfind('.');
  // No ".", or only a leading one (".jpg"): no extension.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view extension = name.substr(dot + 1);
  // Every media extension is 3 or 4 ASCII letters or digits; anything else (invalid text included) is none.
  if (extension.size() < 3 || extension.size() > 4) return false;
  // Four bytes are enough only because of the length check above. The loop maps just A to Z,
  // independent of locale, so "IMG.JPEG" is looked up as "jpeg".
  char lower[4];
  for (std::size_t i = 0; i < extension.size(); ++i) {
    const char c = extension[i];
    lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view key(lower, extension.size());
  return std::find(media_extension_table.begin(), media_extension_table.end(), key) != media_extension_table.end();
}

std::span<const std::string_view> media_extensions() { return media_extension_table; }

bool is_media_path(const std::filesystem::path& path) {
  const auto name = last_component(path.native());
  return name && is_media_name(*name);
}


std::optional<ImageEntry> make_image_entry(const std::filesystem::path& path) {
  struct stat st {};
  // `stat` follows links, so a link to a regular file gets an entry under the link's own path with
  // the target's size and time. Folders, broken links and unreadable paths give nothing.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  ImageEntry entry;
  entry.path = path_to_slash_string(path);
  const auto name = last_component(path.native());
  entry.name = name ? std::string(*name) : std::string();
  entry.modified = seconds_since_epoch(st.st_mtim);
  entry.size = static_cast<std::uint64_t>(st.st_size);
  // The modification time stands in as the sort time until the timeline hydration finds a capture
  // date.
  entry.timeline_sort_ts = entry.modified;
  return entry;
}

void sort_newest_first(std::vector<ImageEntry>& entries, std::uint64_t ImageEntry::*time) {
  std::vector<std::uint32_t> order(entries.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    // `std::sort` does not keep equal elements in order, so the index breaks ties and entries of
    // equal time stay as they were listed.
    if (entries[a].*time != entries[b].*time) return entries[a].*time > entries[b].*time;
    return a < b;
  });
  // order[i] is the index whose entry belongs at i; follow each cycle once.
  std::vector<bool> placed(entries.size(), false);
  for (std::size_t start = 0; start < entries.size(); ++start) {
    if (placed[start] || order[start] == start) continue;
    // Lifting the first entry out frees a place, and each step fills the free place from the index
    // that belongs there. Times 10, 30, 20 give the order 1, 2, 0: entry 1 moves to place 0, entry
    // 2 to place 1, and the held entry lands in place 2, leaving 30, 20, 10.
    ImageEntry held = std::move(entries[start]);
    std::size_t at = start;
    while (order[at] != start) {
      entries[at] = std::move(entries[order[at]]);
      placed[at] = true;
      at = order[at];
    }
    entries[at] = std::move(held);
    placed[at] = true;
  }
}

void remove_entries_for_path(std::vector<ImageEntry>& entries, const std::filesystem::path& path) {
  const std::string slash = path_to_slash_string(path);
  // The path may have been a file or a folder, so entries with its key and all those below it go.
  // Key and prefix are built once, outside the loop over the list.
  const std::string key = path_compare_key(path);
  const std::string prefix = key_prefix(key);
  std::erase_if(entries, [&](const ImageEntry& entry) {
    // The plain text comparison comes first because it spares building a key for the entry.
    if (entry.path == slash) return true;
    const std::string entry_key = path_compare_key(entry.path);
    return entry_key == key || entry_key.starts_with(prefix);
  });
}

void rename_entries(std::vector<ImageEntry>& entries,
                    const std::vector<std::pair<std::string, std::filesystem::path>>& moves) {
  if (moves.empty()) return;
  std::unordered_map<std::string, const std::filesystem::path*> targets;
  // The map points into `moves`, which must stay unchanged during the call. If two moves start
  // from the same key, the first one wins, as `emplace` does not overwrite.
  for (const auto& [from, to] : moves) targets.emplace(path_compare_key(from), &to);
  std::unordered_set<std::string> listed;
  // A snapshot of the paths before any rename, so the duplicate test below does not depend on how
  // far the pass has come.
  for (const auto& entry : entries) listed.insert(entry.path);
  std::erase_if(entries, [&](ImageEntry& entry) {
    // Only exact keys match here: moving a folder does not carry along the entries below it, so
    // each file needs its own pair.
    auto it = targets.find(path_compare_key(entry.path));
    if (it == targets.end()) return false;
    std::string moved = path_to_slash_string(*it->second);
    // The watcher may have listed the new name already: one entry per file.
    if (moved != entry.path && listed.contains(moved)) return true;
    entry.name = it->second->filename().native();
    entry.path = std::move(moved);
    return false;
  });
}

// ---------------------------------------------------------------------------------------------
// The thumbnail cache folder

ThumbCacheFilter::ThumbCacheFilter(shell::App& app) {
  key_ = thumb_cache_dir_key(app);
  // With no key, `folder_` stays empty too, and `may_contain_under` then answers false for every
  // root.
  if (key_.empty()) return;
  folder_ = path_to_slash_string(*app.local_data_dir() / "thumbs");
}

bool ThumbCacheFilter::contains(const std::filesystem::path& path) const {
  return path_in_thumb_cache_key(key_, path);
}

bool ThumbCacheFilter::may_contain_under(const std::filesystem::path& root) const {
  if (folder_.empty()) return false;
  const std::string root_key = path_compare_key(root);
  // Tested both ways, since the root may hold the cache folder or lie inside it. The scan checks
  // single files with `contains` only when this is true.
  return key_is_same_or_under(key_, root_key) || key_is_same_or_under(root_key, key_);
}

// ---------------------------------------------------------------------------------------------
// Canonical forms

std::optional<std::string> canonical_text(const std::filesystem::path& path) {
  if (path.empty()) return std::nullopt;
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  // `canonical` needs the path to exist, so a missing file or a broken link ends here as nothing
  // instead of an exception.
  if (ec) return std::nullopt;
  return canonical.native();
}

const std::optional<std::string>& CanonicalCache::folder(const std::string& text) {
  auto it = folders_.find(text);
  if (it != folders_.end()) return it->second;
  // Failures are memoised as well, so a folder that cannot be resolved is tried once. The returned
  // reference stays valid while the map grows, because `unordered_map` does not move its elements.
  return folders_.emplace(text, canonical_text(text)).first->second;
}

CanonicalCache::~CanonicalCache() {
  for (const auto& slot : open_) {
    if (slot.fd >= 0) ::close(slot.fd);
  }
}

int CanonicalCache::open_folder(const std::string& text) {
  constexpr std::size_t slots = 64;
  if (open_.empty()) open_.resize(slots);
  // Each folder text has exactly one possible slot. Two folders that share one evict each other,
  // which costs a reopening but never gives a wrong descriptor, as the text is compared too. The
  // descriptor belongs to the cache and may be closed by the next call.
  OpenFolder& slot = open_[std::hash<std::string>{}(text) % slots];
  if (slot.fd >= 0 && slot.text == text) return slot.fd;
  if (slot.fd >= 0) ::close(slot.fd);
  slot.text = text;
  // `O_PATH` is enough for lookups relative to the folder and needs no read permission on it. A
  // failed open leaves -1 in the slot, so the next call tries again.
  slot.fd = ::open(text.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  return slot.fd;
}

CanonicalCache::FileFacts CanonicalCache::file(const std::string& text) {
  FileFacts facts;
  struct stat st {};
  if (text.empty()) return facts;
  // The metadata of the name inside its folder, when the folder can be opened; else of the path.
  const auto last_slash = text.rfind('/');
  bool read = false;
  // A file directly under "/" would leave an empty folder text, and a trailing "/" an empty name;
  // both go through `lstat` on the whole path.
  if (last_slash != std::string::npos && last_slash > 0 && last_slash + 1 < text.size()) {
    const int folder_fd = open_folder(text.substr(0, last_slash));
    if (folder_fd >= 0) {
      // Links are not followed here, so that a link can be told from a file below. A failure
      // returns facts with neither canonical form nor metadata.
      if (::fstatat(folder_fd, text.c_str() + last_slash + 1, &st, AT_SYMLINK_NOFOLLOW) != 0) return facts;
      read = true;
    }
  }
  if (!read && ::lstat(text.c_str(), &st) != 0) return facts;  // gone: nothing to canonicalise

  const auto fill = [&facts](const struct stat& s) {
    facts.has_metadata = true;
    facts.size = static_cast<std::uint64_t>(s.st_size);
    facts.modified = seconds_since_epoch(s.st_mtim);
  };
  const auto slow = [&]() {
    facts.canonical = canonical_text(text);
    struct stat target {};
    // Read separately from the canonical form: either can fail without the other, so callers must
    // check both fields.
    if (::stat(text.c_str(), &target) == 0) fill(target);
    return facts;
  };

  // For a link, `st` describes the link itself, and its canonical form is the target's rather than
  // folder plus name.
  if (S_ISLNK(st.st_mode)) return slow();
  if (!canonical_in_folder(text, facts)) return slow();
  fill(st);
  return facts;
}

bool CanonicalCache::canonical_in_folder(const std::string& text, FileFacts& facts) {
  const auto slash = text.rfind('/');
  if (slash == std::string::npos || slash + 1 == text.size()) return false;
  const std::string_view name = std::string_view(text).substr(slash + 1);
  // Joining "." or ".." to a canonical folder would not give a canonical path.
  if (name == "." || name == "..") return false;
  const std::string parent = slash == 0 ? std::string("/") : text.substr(0, slash);
  const auto& canonical_parent = folder(parent);
  if (!canonical_parent) return false;
  // If "/a/l" is a link to "/b", then "/a/l/x.jpg" becomes "/b/x.jpg". This holds only when the
  // last name is not itself a link, which the caller has to ensure.
  facts.canonical = join_text(*canonical_parent, name);
  return true;
}

CanonicalCache::FileFacts CanonicalCache::recorded_file(const std::string& text, std::uint64_t size,
                                                        std::uint64_t modified) {
  FileFacts facts;
  // The file itself is not looked at on the fast path, so a deleted file still gets facts. In the
  // fallback the recorded values are dropped for freshly read ones.
  if (text.empty() || !canonical_in_folder(text, facts)) return file(text);
  facts.has_metadata = true;
  facts.size = size;
  facts.modified = modified;
  return facts;
}

}  // namespace lumora
