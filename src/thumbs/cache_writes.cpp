// The writes of thumbnails into the cache folder and what the folder's last write said: a
// folder that refuses them (read-only, full, no permission) is reported once, until a write
// there succeeds again, and the backfill stops making pictures it cannot keep.
#include <mutex>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "core/diagnostics.hpp"
#include "core/path_keys.hpp"
#include "thumbs/thumbs_internal.hpp"

namespace lumora {

namespace fs = std::filesystem;

namespace {

struct RefusingFolders {
  std::mutex mutex;
  std::unordered_set<std::string> folders;
};

RefusingFolders& refusing() {
  static auto* state = new RefusingFolders();
  return *state;
}

}  // namespace

std::expected<void, std::string> store_thumb_file(const fs::path& file, std::span<const std::uint8_t> bytes) {
  auto written = write_cache_file_atomic(file, bytes);
  // No cache folder at all is no state of a folder.
  if (!file.is_absolute()) return written;
  const std::string folder = file.parent_path().native();
  auto& state = refusing();
  bool report = false;
  {
    std::lock_guard lock(state.mutex);
    report = written ? (state.folders.erase(folder), false) : state.folders.insert(folder).second;
  }
  if (report) {
    write_diag_line(fmt::format(
        "[thumb] the thumbnail folder {} cannot store thumbnails, which are answered without being kept: {}",
        path_lossy_text(file.parent_path()), written.error()));
  }
  return written;
}

bool cache_folder_refuses_writes(const fs::path& folder) {
  auto& state = refusing();
  std::lock_guard lock(state.mutex);
  return state.folders.contains(folder.native());
}

}  // namespace lumora
