// exiftool's reading of many files in one process, every tag by group and name and the warnings
// apart, for the tests that compare a file before and after a write, and what such a comparison
// finds changed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_files.hpp"

namespace lumora::test {

namespace fs = std::filesystem;

/// What exiftool reads of one file: every tag as "Group:Name" (a repeated name gets "#2", "#3"
/// ...) to its value, and the warnings on their own.
struct ToolReading {
  std::map<std::string, std::string> tags;
  std::map<std::string, std::string> family;  ///< the tag's family-0 group: EXIF, MakerNotes, XMP, IPTC, File ...
  std::multiset<std::string> warnings;
};

/// `exiftool -a -G0:1 -s -n` (plus `-validate -warning` when `validate`) over all `files` in one
/// process, by path.
inline std::map<std::string, ToolReading> exiftool_read(const std::vector<fs::path>& files, bool validate) {
  std::vector<std::string> args{"exiftool", "-a", "-G0:1", "-s", "-n", "-all"};
  if (validate) args.insert(args.end(), {"-validate", "-warning"});
  for (const auto& f : files) args.push_back(f.string());
  // One file prints no "========" line: give exiftool one more, read and dropped.
  if (files.size() == 1) args.push_back(files.front().string());
  const std::string out = run_capture(args).second;
  std::map<std::string, ToolReading> readings;
  ToolReading* current = nullptr;
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    at = end + 1;
    if (line.starts_with("======== ")) {
      current = &readings[line.substr(9)];
      continue;
    }
    if (current == nullptr || !line.starts_with("[")) continue;
    const auto close = line.find(']'), colon = line.find(": ");
    if (close == std::string::npos || colon == std::string::npos) continue;
    // "[EXIF:IFD0]": the family-0 group, then the family-1 one (alone when they are the same).
    const std::string groups = line.substr(1, close - 1);
    const auto split = groups.find(':');
    const std::string group = split == std::string::npos ? groups : groups.substr(split + 1);
    const std::string family = groups.substr(0, split);
    std::string name = line.substr(close + 1, colon - close - 1);
    name.erase(0, name.find_first_not_of(' '));
    name.erase(name.find_last_not_of(' ') + 1);
    const std::string value = line.substr(colon + 2);
    if (group == "ExifTool" && name == "Warning") {
      current->warnings.insert(value);
      continue;
    }
    std::string key = group + ":" + name;
    for (int n = 2; current->tags.contains(key); ++n) key = group + ":" + name + "#" + std::to_string(n);
    current->tags[key] = value;
    current->family[key] = family;
  }
  return readings;
}

inline bool starts(const std::string& key, std::initializer_list<const char*> prefixes) {
  for (const char* p : prefixes) {
    if (key.starts_with(p)) return true;
  }
  return false;
}

/// exiftool's own tags.
inline bool always_differs(const std::string& key) { return starts(key, {"System:", "ExifTool:"}); }

/// How far the first byte of `marker` moved from one file to the other; nothing when one of them
/// lacks it.
inline std::optional<std::int64_t> moved(const std::string& before, const std::string& after, std::string_view marker) {
  const auto was = before.find(marker), now = after.find(marker);
  if (was == std::string::npos || now == std::string::npos) return std::nullopt;
  return static_cast<std::int64_t>(now) - static_cast<std::int64_t>(was);
}

/// exiftool reads the offsets of embedded pictures and data (PreviewImageStart, ThumbnailOffset,
/// MPImageStart ...) as places in the file: the stored offset (from the TIFF header, or from the
/// multi-picture header for MPImageStart) plus where that header stands. When a segment before
/// that header changes size (the EXIF block grows) or the new file puts it elsewhere (the
/// overwrite), the place moves by exactly as much while the stored offset stays; such a value is
/// kept when it is equal or moved by exactly that.
inline bool same_or_moved_with_its_header(const std::string& key, const std::string& was, const std::string& now,
                                   const std::string& file_before, const std::string& file_after) {
  if (was == now) return true;
  const std::string name = key.substr(0, key.find('#'));
  if (!name.ends_with("ImageStart") && !name.ends_with("Offset") && !name.ends_with("Offsets")) return false;
  const bool mpf = name.ends_with(":MPImageStart");
  std::optional<std::int64_t> found = mpf ? moved(file_before, file_after, std::string_view("MPF\0", 4))
                                          : moved(file_before, file_after, std::string_view("Exif\0\0", 6));
  // Without the JPEG segment's head in both (a PNG or WebP holds the block alone), the TIFF
  // header's own move.
  if (!mpf && found.value_or(0) == 0) {
    const auto ii = moved(file_before, file_after, std::string_view("II*\0", 4));
    const auto mm = moved(file_before, file_after, std::string_view("MM\0*", 4));
    found = ii && mm ? std::min(*ii, *mm) : ii ? ii : mm;
  }
  const std::int64_t shift = found.value_or(0);
  std::istringstream a(was), b(now);
  std::int64_t x = 0, y = 0;
  bool any = false;
  while (a >> x) {
    if (!(b >> y) || y != x + shift) return false;
    any = true;
  }
  return any && !(b >> y) && shift != 0;
}

/// What a write changed of the tags it was not `asked` to change, from one reading of a file to
/// another: "lost K", "K: was -> now" and "new K". With `metadata_only`, only the families that
/// travel with a photo's metadata count (EXIF, maker notes, XMP, IPTC, Photoshop): the rest
/// describes the picture itself, which a save replaces.
inline std::vector<std::string> tag_changes(const ToolReading& before, const ToolReading& after,
                                            const std::function<bool(const std::string&)>& asked, bool metadata_only,
                                            const std::string& file_before, const std::string& file_after) {
  const auto kept_family = [&](const ToolReading& r, const std::string& key) {
    if (!metadata_only) return true;
    static const std::set<std::string> families{"EXIF", "MakerNotes", "XMP", "IPTC", "Photoshop"};
    // Canon's CIFF data (APP0) and Qualcomm's (APP7) sit in segments of their own.
    return families.contains(r.family.at(key)) && !key.starts_with("CIFF:") && !key.starts_with("Qualcomm:");
  };
  std::vector<std::string> changed;
  for (const auto& [key, value] : before.tags) {
    if (always_differs(key) || asked(key) || !kept_family(before, key)) continue;
    const auto it = after.tags.find(key);
    if (it == after.tags.end()) {
      changed.push_back("lost " + key);
    } else if (!same_or_moved_with_its_header(key, value, it->second, file_before, file_after)) {
      changed.push_back(key + ": " + value + " -> " + it->second);
    }
  }
  for (const auto& [key, value] : after.tags) {
    if (!always_differs(key) && !asked(key) && kept_family(after, key) && !before.tags.contains(key))
      changed.push_back("new " + key);
  }
  return changed;
}

/// The warnings of the second reading the first did not have.
inline std::vector<std::string> new_warnings(const ToolReading& before, const ToolReading& after) {
  std::vector<std::string> fresh;
  std::set_difference(after.warnings.begin(), after.warnings.end(), before.warnings.begin(), before.warnings.end(),
                      std::back_inserter(fresh));
  return fresh;
}


}  // namespace lumora::test
