// exiftool's reading of many files in one process, every tag by group and name and the warnings
// apart, for the tests that compare a file before and after a write.
#pragma once

#include <filesystem>
#include <map>
#include <set>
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

}  // namespace lumora::test
