// Real camera files in the tests: the folder of makernotes/ (whole metadata blocks of many makers
// over tiny pictures; its README says where they come from), copied into a test's own folder
// before anything writes to them; exiftool's reading of them is in exiftool_reading.hpp.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "metadata/exiftool_reading.hpp"
#include "metadata/metadata_internal.hpp"
#include "support/test_files.hpp"

#ifndef LUMORA_SOURCE_DIR
#error "corpus tests need LUMORA_SOURCE_DIR"
#endif

namespace lumora::test {

namespace fs = std::filesystem;

inline fs::path corpus_dir() { return fs::path(LUMORA_SOURCE_DIR) / "tests" / "metadata" / "makernotes"; }

/// The names of the corpus files with that extension, sorted.
inline std::vector<std::string> corpus_files(std::string_view ext) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(corpus_dir())) {
    if (e.path().extension() == ext) out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

/// The corpus JPEGs that hold an EXIF block, sorted.
inline std::vector<std::string> corpus_jpegs_with_exif() {
  std::vector<std::string> out;
  for (const auto& name : corpus_files(".jpg")) {
    if (find_exif((corpus_dir() / name).string()).block) out.push_back(name);
  }
  return out;
}

}  // namespace lumora::test
