// The user's settings: the reading rules, the file's exact layout, the time-keyed cache and the two commands.
#include "core/settings.hpp"
#include "shell/json_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/known_folders.hpp"
#include "core/atomic_file.hpp"
#include "core/command_table.hpp"
#include "core/diagnostics.hpp"
#include "core/path_keys.hpp"
#include "shell/shell.hpp"

namespace lumora {

/// The `settings` argument of save_settings, read by the same rules as the file.
template <>
struct ArgCodec<AppSettings> {
  static Result<AppSettings> read(const Json& v) { return settings_from_json(v); }
};

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFieldNames[] = {"quality", "format", "threads", "scan_folders",
                                            "thumbnail_backfill_threads"};

std::string io_error(std::string_view what, const fs::path& path, int err) { return file_io_error(what, path, err); }

/// Reads one field's value into `out` with the argument codec of its type.
template <class T>
std::optional<std::string> read_field(const Json& value, T& out) {
  auto read = ArgCodec<T>::read(value);
  if (!read) return read.error();
  out = std::move(*read);
  return std::nullopt;
}

Result<AppSettings> settings_from_object(const Json& object) {
  AppSettings settings;
  bool have_quality = false, have_format = false, have_threads = false;
  for (const auto& [key, value] : object.items()) {
    std::optional<std::string> failure;
    if (key == "quality") {
      failure = read_field(value, settings.quality);
      have_quality = true;
    } else if (key == "format") {
      failure = read_field(value, settings.format);
      have_format = true;
    } else if (key == "threads") {
      failure = read_field(value, settings.threads);
      have_threads = true;
    } else if (key == "scan_folders") {
      failure = read_field(value, settings.scan_folders);
    } else if (key == "thumbnail_backfill_threads") {
      failure = read_field(value, settings.thumbnail_backfill_threads);
    }
    // Any other key is skipped together with its value, whatever its type.
    if (failure) return std::unexpected(std::move(*failure));
  }
  if (!have_quality) return std::unexpected(std::string("missing field `quality`"));
  if (!have_format) return std::unexpected(std::string("missing field `format`"));
  if (!have_threads) return std::unexpected(std::string("missing field `threads`"));
  return settings;
}

Result<AppSettings> settings_from_sequence(const Json& array) {
  const auto length_error = [&] {
    return std::unexpected(fmt::format("invalid length {}, expected struct AppSettings with 5 elements", array.size()));
  };
  if (array.size() < 3 || array.size() > 5) return length_error();
  AppSettings settings;
  std::optional<std::string> failure = read_field(array[0], settings.quality);
  if (!failure) failure = read_field(array[1], settings.format);
  if (!failure) failure = read_field(array[2], settings.threads);
  if (!failure && array.size() > 3) failure = read_field(array[3], settings.scan_folders);
  if (!failure && array.size() > 4) failure = read_field(array[4], settings.thumbnail_backfill_threads);
  if (failure) return std::unexpected(std::move(*failure));
  return settings;
}

AppSettings cleaned(AppSettings settings) {
  settings.scan_folders = normalize_scan_folders(settings.scan_folders);
  settings.thumbnail_backfill_threads = normalize_backfill_threads(settings.thumbnail_backfill_threads);
  return settings;
}

/// What stands at the settings path.
struct SettingsRead {
  enum class State {
    missing,     ///< nothing there, or no regular file (a FIFO, a folder)
    settings,    ///< a readable settings file
    malformed,   ///< bytes that are not settings
    unreadable,  ///< a file that cannot be read at all (no permission)
  };
  State state = State::missing;
  AppSettings settings;
  std::string reason;         ///< why the bytes are not settings
  dev_t device = 0;
  ino_t inode = 0;
};

SettingsRead read_settings_file(const fs::path& path) {
  SettingsRead out;
  FileRead file = read_regular_file(path);
  if (file.state != FileRead::State::read) {
    out.state = file.state == FileRead::State::missing ? SettingsRead::State::missing : SettingsRead::State::unreadable;
    return out;
  }
  out.device = file.device;
  out.inode = file.inode;
  if (auto parsed = parse_settings_text(file.bytes)) {
    out.state = SettingsRead::State::settings;
    out.settings = std::move(*parsed);
  } else {
    out.state = SettingsRead::State::malformed;
    out.reason = parsed.error();
  }
  return out;
}

/// Renames the file that was read as not-settings to "<name>.bad", replacing an older one, so
/// the user's folders in it are kept. Only the very file that was read is moved.
bool move_aside(const fs::path& path, const SettingsRead& read) {
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0) return false;
  // A link is moved as the link; the file it names stays where it is.
  if (!S_ISLNK(now.st_mode) && (now.st_dev != read.device || now.st_ino != read.inode)) return false;
  fs::path bad = path;
  bad += ".bad";
  if (::rename(path.c_str(), bad.c_str()) != 0) {
    write_diag_line("[settings] " + io_error("keep the unreadable settings as", bad, errno));
    return false;
  }
  write_diag_line(fmt::format("[settings] unreadable settings file kept as {} ({}); defaults in use",
                              path_lossy_text(bad), read.reason));
  return true;
}

Result<AppSettings> load_settings_command(shell::App& app, std::shared_ptr<SettingsCache> cache) {
  auto path = settings_path(app);
  return load_settings_at(path ? std::optional<fs::path>(*path) : std::nullopt, *cache);
}

Result<void> save_settings_command(shell::App& app, std::shared_ptr<SettingsCache> cache, AppSettings settings) {
  auto path = settings_path(app);
  return save_settings_at(path ? std::optional<fs::path>(*path) : std::nullopt, *cache, std::move(settings));
}

}  // namespace

AppSettings default_settings() { return AppSettings{}; }

void to_json(nlohmann::ordered_json& out, const AppSettings& settings) {
  out = nlohmann::ordered_json::object();
  out["quality"] = settings.quality;
  out["format"] = settings.format;
  out["threads"] = settings.threads;
  out["scan_folders"] = settings.scan_folders;
  out["thumbnail_backfill_threads"] = settings.thumbnail_backfill_threads;
}

Result<AppSettings> settings_from_json(const Json& value) {
  if (value.is_object()) return settings_from_object(value);
  if (value.is_array()) return settings_from_sequence(value);
  return std::unexpected(json_type_mismatch(value, "struct AppSettings"));
}

Result<AppSettings> parse_settings_text(std::string_view text) {
  // The parser would skip a byte-order mark silently; here it makes the text invalid.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("a byte-order mark precedes the JSON text"));
  if (lossy_utf8(text) != text) return std::unexpected(std::string("the text is not valid UTF-8"));
  std::optional<std::string> duplicate;
  bool seen[std::size(kFieldNames)] = {};
  auto watch_keys = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event != Json::parse_event_t::key || depth != 1 || duplicate) return true;
    const auto& key = parsed.get_ref<const std::string&>();
    for (std::size_t i = 0; i < std::size(kFieldNames); ++i) {
      if (key != kFieldNames[i]) continue;
      if (seen[i]) duplicate = fmt::format("duplicate field `{}`", key);
      seen[i] = true;
    }
    return true;
  };
  Json value = shell::parse_json_text(text, watch_keys);
  if (value.is_discarded()) return std::unexpected(std::string("the text is not one JSON value"));
  if (duplicate) return std::unexpected(std::move(*duplicate));
  return settings_from_json(value);
}

std::string settings_file_text(const AppSettings& settings) {
  nlohmann::ordered_json json = settings;
  return shell::json_text(json, 2);
}

std::vector<std::string> normalize_scan_folders(const std::vector<std::string>& folders) {
  std::vector<std::string> builtin_keys;
  for (const auto& root : default_scan_dirs()) builtin_keys.push_back(path_compare_key(root));
  std::vector<std::string> kept;
  for (const auto& folder : folders) {
    // A folder that exists under exactly this name is kept byte for byte: on Linux "/a/b " and
    // "/a/b" are two folders and a backslash is a name character. Only a text that names
    // nothing as given is trimmed and has its backslashes turned.
    struct stat st {};
    const bool exists = folder.find('\0') == std::string::npos && ::lstat(folder.c_str(), &st) == 0;
    const std::string_view chosen = exists ? std::string_view(folder) : trim_unicode_whitespace(folder);
    if (trim_unicode_whitespace(chosen).empty()) continue;
    const std::string key = path_compare_key(fs::path(std::string(chosen)));
    if (key.empty()) continue;
    bool builtin = false;
    for (const auto& root_key : builtin_keys) builtin = builtin || key_is_same_or_under(key, root_key);
    if (builtin) continue;
    std::string slashed(chosen);
    if (!exists)
      for (char& c : slashed)
        if (c == '\\') c = '/';
    kept.push_back(std::move(slashed));
  }
  return kept;
}

std::string normalize_backfill_threads(std::string_view value) {
  const std::string_view trimmed = trim_unicode_whitespace(value);
  for (std::string_view allowed : {"1", "2", "4", "8", "auto"})
    if (trimmed == allowed) return std::string(trimmed);
  return "auto";
}

std::expected<fs::path, std::string> settings_path(const shell::App& app) {
  auto folder = app.config_dir();
  if (!folder) return std::unexpected(std::string("config dir"));
  return *folder / "settings.json";
}

std::optional<FileTimeNs> settings_file_time(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<FileTimeNs>(st.st_mtim.tv_sec) * 1'000'000'000u + static_cast<FileTimeNs>(st.st_mtim.tv_nsec);
}

AppSettings load_settings_at(const std::optional<fs::path>& path, SettingsCache& cache) {
  const auto before = path ? settings_file_time(*path) : std::nullopt;
  std::lock_guard lock(cache.mutex);
  if (cache.loaded && cache.file_mtime_ns == before) return cache.settings;

  // A miss keeps the lock through the read and the store: a save running meanwhile is ordered
  // wholly before or after it, so the cache never ends up older than the file, and a file moved
  // aside is never one that a save has just written.
  SettingsRead read = path ? read_settings_file(*path) : SettingsRead{};
  bool moved = false;
  if (read.state == SettingsRead::State::malformed) moved = move_aside(*path, read);
  AppSettings settings = cleaned(read.state == SettingsRead::State::settings ? std::move(read.settings)
                                                                         : default_settings());
  const auto after = path && !moved ? settings_file_time(*path) : std::nullopt;
  cache.loaded = true;
  cache.file_mtime_ns = moved ? std::nullopt : (after ? after : before);
  cache.settings = settings;
  return settings;
}

std::expected<void, std::string> save_settings_at(const std::optional<fs::path>& path, SettingsCache& cache,
                                                  AppSettings settings) {
  settings = cleaned(std::move(settings));
  std::lock_guard lock(cache.mutex);
  std::expected<void, std::string> written;
  if (!path) {
    written = std::unexpected(std::string("config dir"));
  } else {
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);  // a failure shows in the write
    written = replace_file_atomically(*path, settings_file_text(settings));
  }
  if (!written) write_diag_line("[settings] save write FAILED: " + written.error());
  cache.loaded = true;
  cache.file_mtime_ns = path ? settings_file_time(*path) : std::nullopt;
  // The record is the process's setting even when the file could not take it.
  cache.settings = std::move(settings);
  return written;
}

AppSettings load_settings(const shell::App& app) {
  auto cache = app.state().try_get<SettingsCache>();
  if (!cache) return cleaned(default_settings());
  auto path = settings_path(app);
  return load_settings_at(path ? std::optional<fs::path>(*path) : std::nullopt, *cache);
}

void register_settings_commands(CommandTable& t) {
  t.sync("load_settings", load_settings_command, AppParam{}, StateParam<SettingsCache>{"cache"});
  t.sync("save_settings", save_settings_command, AppParam{}, StateParam<SettingsCache>{"cache"},
         Arg<AppSettings>{"settings"});
}

}  // namespace lumora
