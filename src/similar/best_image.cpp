// One group as the page receives it: sorted paths, the kind, and the recommended image with its reason.
#include "similar/similar.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace lumora {
namespace {

/// The number of code points of valid UTF-8 text, or nothing.
std::optional<std::size_t> utf8_chars(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) len = 1, cp = c;
    else if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
    else return std::nullopt;
    if (i + len > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values above U+10FFFF are not UTF-8.
    static constexpr std::uint32_t min_of[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_of[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    i += len;
    ++count;
  }
  return count;
}

}  // namespace

std::size_t file_name_chars(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return 0;
  return utf8_chars(name).value_or(0);
}

void to_json(nlohmann::ordered_json& out, const SimilarGroup& group) {
  out = nlohmann::ordered_json::object();
  out["paths"] = group.paths;
  out["similarityType"] = group.similarityType;
  out["bestImage"] = group.bestImage;
  out["bestReason"] = group.bestReason;
}

SimilarGroup build_similar_group(const MemberList& members, std::span<const FileFingerprint> records,
                                 std::string_view kind, bool exact) {
  SimilarGroup group;
  for (std::size_t m : members) group.paths.push_back(records[m].path);
  std::sort(group.paths.begin(), group.paths.end());  // std::string compares bytes as unsigned char
  group.similarityType = std::string(kind);
  if (members.empty()) return group;

  if (exact) {
    // The shortest name; the first of equally short ones.
    std::size_t best = members.front(), best_len = file_name_chars(records[best].path);
    for (std::size_t m : members) {
      const std::size_t len = file_name_chars(records[m].path);
      if (len < best_len) best = m, best_len = len;
    }
    group.bestImage = records[best].path;
    group.bestReason = "同一サイズ・更新日時";
    return group;
  }

  // The largest size, then the shortest name; the last of candidates equal in both.
  std::size_t best = members.front();
  std::size_t best_len = file_name_chars(records[best].path);
  for (std::size_t m : members) {
    const std::size_t len = file_name_chars(records[m].path);
    const auto size = records[m].size, best_size = records[best].size;
    if (size > best_size || (size == best_size && len <= best_len)) best = m, best_len = len;
  }
  group.bestImage = records[best].path;

  std::uint64_t largest = 0;
  for (std::size_t m : members) largest = std::max(largest, records[m].size);
  std::size_t in_largest = 0, shortest = static_cast<std::size_t>(-1);
  for (std::size_t m : members)
    if (records[m].size == largest) ++in_largest, shortest = std::min(shortest, file_name_chars(records[m].path));
  if (in_largest == 1) {
    group.bestReason = "容量大";
  } else {
    std::size_t with_shortest = 0;
    for (std::size_t m : members)
      if (records[m].size == largest && file_name_chars(records[m].path) == shortest) ++with_shortest;
    group.bestReason = with_shortest == 1 ? "ファイル名が短い" : "総合";
  }
  return group;
}

}  // namespace lumora
