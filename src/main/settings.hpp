// The user's settings record and its in-memory cache.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lumora {

/// File times in nanoseconds since the epoch, kept exactly.
__extension__ typedef unsigned __int128 FileTimeNs;

/// The user's settings, stored in settings.json; fields in their stored order.
struct AppSettings {
  std::uint8_t quality = 85;          ///< output quality of batch conversion
  std::string format = "auto";        ///< output format of batch conversion
  std::uint64_t threads = 4;          ///< worker threads of batch conversion
  std::vector<std::string> scan_folders;         ///< folders the user added to the scan roots
  std::string thumbnail_backfill_threads = "auto";  ///< parallelism of the background thumbnail run
};

/// The settings with their default values.
AppSettings default_settings();

/// Managed state: the current settings and the settings.json time they were read at.
struct SettingsCache {
  std::mutex mutex;
  AppSettings settings = default_settings();
  std::optional<FileTimeNs> file_mtime_ns;  ///< absent when the file time is unknown
  bool loaded = false;                             ///< false until the first load or save
};

}  // namespace lumora

namespace lumora {
class CommandTable;
/// load_settings and save_settings.
void register_settings_commands(CommandTable& table);
}  // namespace lumora
