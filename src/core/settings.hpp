// The user's settings record, its file settings.json and its in-memory cache.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace lumora {

namespace shell {
class App;
}

/// File times in nanoseconds since the epoch, kept exactly.
__extension__ typedef unsigned __int128 FileTimeNs;

/// The user's settings, stored in settings.json; fields in their stored order.
struct AppSettings {
  std::uint8_t quality = 85;          ///< output quality of batch conversion
  std::string format = "auto";        ///< output format of batch conversion
  std::uint64_t threads = 4;          ///< worker threads of batch conversion
  std::vector<std::string> scan_folders;         ///< folders the user added to the scan roots
  std::string thumbnail_backfill_threads = "auto";  ///< parallelism of the background thumbnail run

  bool operator==(const AppSettings&) const = default;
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

/// The compact JSON object of the record, keys in field order (the reply of load_settings).
void to_json(nlohmann::ordered_json& out, const AppSettings& settings);

/// Reads a record from a parsed JSON value, in object or sequence form, by the reading rules
/// (required quality/format/threads, exact integer ranges, no null). The error says what was
/// expected, as the argument error of save_settings shows it. Any thread.
std::expected<AppSettings, std::string> settings_from_json(const nlohmann::json& value);

/// Reads the text of settings.json: UTF-8, no byte-order mark, one JSON value and nothing after
/// it but JSON white space, no field given twice; then `settings_from_json`. Any thread.
std::expected<AppSettings, std::string> parse_settings_text(std::string_view text);

/// The bytes written to settings.json: two-space pretty JSON in field order, no final line feed.
std::string settings_file_text(const AppSettings& settings);

/// The scan folders kept by the settings: trimmed, blanks dropped, folders equal to or under a
/// built-in scan root dropped, "\" turned into "/", order kept. Queries the file system.
std::vector<std::string> normalize_scan_folders(const std::vector<std::string>& folders);

/// "1", "2", "4", "8" or "auto" after trimming (letter case counts); anything else is "auto".
std::string normalize_backfill_threads(std::string_view value);

/// The configuration folder joined with "settings.json"; "config dir" when the folder is unknown.
std::expected<std::filesystem::path, std::string> settings_path(const shell::App& app);

/// The last-write time of the file (a link followed) in nanoseconds since 1970; absent for a
/// missing file, a failed query or a time before 1970.
std::optional<FileTimeNs> settings_file_time(const std::filesystem::path& path);

/// The current settings. Served from `cache` while the file's time matches the stored one;
/// otherwise the file is read again. A file that exists but cannot be read as settings is moved
/// aside to "settings.json.bad" (an older one is replaced) and the defaults take its place.
/// `path` absent (no configuration folder) acts as a missing file. Never fails. Any thread.
AppSettings load_settings_at(const std::optional<std::filesystem::path>& path, SettingsCache& cache);

/// Cleans `settings`, writes them to `path` through a temporary file beside it (flushed, then
/// renamed over the old file) and makes them the current settings of `cache`, also when the write
/// fails. The error text says why the file was not written; the old file is then unchanged.
/// Any thread.
std::expected<void, std::string> save_settings_at(const std::optional<std::filesystem::path>& path,
                                                  SettingsCache& cache, AppSettings settings);

/// The current settings for native callers: the application's `SettingsCache` and settings.json.
/// Defaults when no cache is managed. Any thread.
AppSettings load_settings(const shell::App& app);


class CommandTable;
/// load_settings and save_settings.
void register_settings_commands(CommandTable& table);

}  // namespace lumora
