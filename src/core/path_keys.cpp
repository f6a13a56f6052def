// Path keys: lossy UTF-8, Unicode trimming, the key forms of a path and the scan-root prune.
#include "core/path_keys.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <system_error>
#include <utility>

namespace lumora {

namespace {

constexpr std::string_view replacement_char = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view verbatim_slash = "//?/";
constexpr std::string_view verbatim_backslash = "\\\\?\\";

/// One step of UTF-8 decoding: the code point and how many bytes it took.
/// `valid` is false for an ill-formed subsequence; `length` then covers its maximal
/// subpart (at least one byte), which is what one U+FFFD replaces.
struct Decoded {
  char32_t code_point;
  std::size_t length;
  bool valid;
};

bool in_range(unsigned char byte, unsigned char low, unsigned char high) { return byte >= low && byte <= high; }

Decoded decode_one(std::string_view text, std::size_t pos) {
  const auto byte_at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte_at(pos);
  if (lead < 0x80) return {lead, 1, true};

  // Well-formed sequences (Unicode table 3-7): the lead byte fixes the length and
  // the allowed range of the second byte; later bytes are always 80..BF.
  std::size_t need = 0;
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  char32_t value = 0;
  if (in_range(lead, 0xC2, 0xDF)) {
    need = 1;
    value = lead & 0x1F;
  } else if (in_range(lead, 0xE0, 0xEF)) {
    need = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) second_low = 0xA0;       // no overlong forms
    if (lead == 0xED) second_high = 0x9F;      // no surrogates
  } else if (in_range(lead, 0xF0, 0xF4)) {
    need = 3;
    value = lead & 0x07;
    if (lead == 0xF0) second_low = 0x90;       // no overlong forms
    if (lead == 0xF4) second_high = 0x8F;      // nothing above U+10FFFF
  } else {
    return {0, 1, false};  // a stray continuation byte, C0, C1 or F5..FF
  }

  std::size_t taken = 1;
  for (std::size_t k = 0; k < need; ++k) {
    const std::size_t i = pos + taken;
    if (i >= text.size()) return {0, taken, false};
    const unsigned char low = k == 0 ? second_low : 0x80;
    const unsigned char high = k == 0 ? second_high : 0xBF;
    if (!in_range(byte_at(i), low, high)) return {0, taken, false};
    value = (value << 6) | (byte_at(i) & 0x3F);
    ++taken;
  }
  return {value, taken, true};
}

/// The Unicode White_Space property.
bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

void strip_trailing_slashes_keep_one(std::string& text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
}

void strip_trailing_slashes(std::string& text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
}

/// True when `key` lies strictly below `root`: it begins with the root followed by "/".
bool lies_under(std::string_view key, std::string_view root) {
  return key.size() > root.size() && key.starts_with(root) && key[root.size()] == '/';
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const Decoded d = decode_one(bytes, pos);
    if (d.valid) {
      out.append(bytes.substr(pos, d.length));
    } else {
      out.append(replacement_char);
    }
    pos += d.length;
  }
  return out;
}

std::string path_lossy_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::string_view trim_unicode_whitespace(std::string_view text) {
  // Most texts begin and end with a printable ASCII character: an ASCII byte is never part of
  // a longer sequence, so such a text has nothing to trim and needs no decoding.
  const auto plain_end = [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x80 && !is_unicode_whitespace(byte);
  };
  if (!text.empty() && plain_end(text.front()) && plain_end(text.back())) return text;
  // Decode forwards, remembering where the first and the last non-blank characters
  // lie; ill-formed bytes count as non-blank, so they are never trimmed away.
  std::size_t begin = text.size();
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Decoded d = decode_one(text, pos);
    if (!d.valid || !is_unicode_whitespace(d.code_point)) {
      if (begin == text.size()) begin = pos;
      end = pos + d.length;
    }
    pos += d.length;
  }
  if (begin >= end) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

std::string_view existing_or_trimmed(std::string_view text) {
  const std::string_view trimmed = trim_unicode_whitespace(text);
  if (trimmed.size() == text.size() || text.find('\0') != std::string_view::npos) return trimmed;
  struct stat st {};
  if (::lstat(std::string(text).c_str(), &st) == 0) return text;
  return trimmed;
}

std::string path_to_slash_string(const std::filesystem::path& path) {
  // A backslash is a file-name character on Linux, so the slash form is the path's bytes themselves.
  return path.native();
}

std::string path_compare_key(const std::filesystem::path& path) {
  std::string key = path.native();
  strip_trailing_slashes_keep_one(key);
  return key;
}

std::string strip_verbatim_prefix(std::string_view text) {
  while (text.starts_with(verbatim_slash)) text.remove_prefix(verbatim_slash.size());
  if (text.starts_with(verbatim_backslash)) text.remove_prefix(verbatim_backslash.size());
  return std::string(text);
}

std::string path_identity_key(std::string_view text) {
  std::string key = strip_verbatim_prefix(existing_or_trimmed(text));
  // The "/C:" shape: a drive path that picked up leading slashes. Any other
  // text keeps its leading slashes ("//server/share", "/usr", "//C:").
  if (key.size() >= 3 && key[0] == '/' && key[2] == ':') {
    key.erase(0, key.find_first_not_of('/'));
  }
  strip_trailing_slashes(key);
  return key;
}

std::vector<std::string> path_key_variants(std::string_view text) {
  // The case-kept form and its lower-case form both equal the identity key when
  // no key is lower-cased, so a single lookup covers every stored entry.
  return {path_identity_key(text)};
}

std::optional<std::string> relative_path_error(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::nullopt;
  return "絶対パスではありません (not an absolute path): " + std::string(path);
}

std::filesystem::path resolve_input_path(std::string_view text) {
  std::filesystem::path given{std::string(text)};
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(given, ec);
  if (!ec) return resolved;
  return given;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool key_is_same_or_under(std::string_view key, std::string_view root_key) {
  if (key == root_key) return true;
  if (root_key.empty()) return false;
  while (!root_key.empty() && root_key.back() == '/') root_key.remove_suffix(1);
  if (root_key.empty()) return key.starts_with('/');  // "/" holds every absolute path
  if (key == root_key) return true;  // "/a" is the same folder as "/a/"
  return key.size() > root_key.size() && key.starts_with(root_key) && key[root_key.size()] == '/';
}

std::vector<std::filesystem::path> dedupe_sorted_paths(std::vector<std::filesystem::path> paths) {
  std::vector<std::pair<std::string, std::filesystem::path>> taken;
  taken.reserve(paths.size());
  for (auto& path : paths) {
    std::string key = path_compare_key(path);
    if (key.empty()) continue;
    const bool repeated = std::any_of(taken.begin(), taken.end(), [&](const auto& entry) { return entry.first == key; });
    if (repeated) continue;  // the first path with a key wins
    taken.emplace_back(std::move(key), std::move(path));
  }

  // Shorter keys first, so any root that could cover a key is already kept when it is reached.
  std::stable_sort(taken.begin(), taken.end(), [](const auto& a, const auto& b) {
    if (a.first.size() != b.first.size()) return a.first.size() < b.first.size();
    return a.first < b.first;
  });

  std::vector<std::string> kept_keys;
  std::vector<std::filesystem::path> result;
  for (auto& [key, path] : taken) {
    bool covered = false;
    for (const auto& kept : kept_keys) {
      if (kept == key) continue;
      std::string root = kept;
      strip_trailing_slashes(root);
      // "/" strips to nothing and holds every absolute path: under it no other root is walked again.
      if (root.empty() ? key.front() == '/' : lies_under(key, root)) {
        covered = true;
        break;
      }
    }
    if (covered) continue;
    kept_keys.push_back(key);
    result.push_back(std::move(path));
  }
  return result;
}

}  // namespace lumora
