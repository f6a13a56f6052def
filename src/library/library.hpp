// The image library: the list of scanned media files shared by every subsystem.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumora {

/// One scanned media file.
struct ImageEntry {
  std::string path;               ///< slash form
  std::string name;               ///< file name
  std::uint64_t modified = 0;     ///< modification time, seconds since the epoch
  std::uint64_t size = 0;         ///< bytes
  std::int64_t timeline_sort_ts = 0;  ///< timeline sort time, seconds since the epoch
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ImageEntry, path, name, modified, size, timeline_sort_ts)

/// Managed state: the entries of the last scan behind one mutex. The scan replaces them whole.
struct ImageList {
  std::mutex mutex;
  std::vector<ImageEntry> entries;
};

}  // namespace lumora
