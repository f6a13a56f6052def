// The thumbnail benchmark's corpus: large camera-sized JPEGs with every EXIF orientation, smaller
// ones, and a separate set for on-screen requests. Written once and reused while its stamp matches.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace lumora::bench {

struct CorpusSpec {
  std::size_t large = 500;        ///< large_width x large_height, orientations 1..8 in turn
  std::size_t small = 2000;       ///< 1024 x 768
  std::size_t onscreen = 120;     ///< half large, half small; outside the library folder
  int large_width = 4000, large_height = 3000;  ///< 12 MP; 3000 x 2000 for 6 MP
};

struct Corpus {
  std::filesystem::path root;
  std::filesystem::path library;               ///< root/library: large/ and small/
  std::vector<std::filesystem::path> library_files;
  std::vector<std::filesystem::path> onscreen_files;  ///< root/onscreen
};

/// Makes (or reuses) the corpus under `root`, printing progress; throws on a write failure.
Corpus ensure_corpus(const std::filesystem::path& root, const CorpusSpec& spec);

}  // namespace lumora::bench
