// Favorites: reading, replacing and editing favorites.json, and the eight favorites commands.
#include "library/favorites.hpp"
#include "shell/json_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "library/library.hpp"
#include "core/atomic_file.hpp"
#include "core/command_table.hpp"
#include "core/path_keys.hpp"
#include "shell/shell.hpp"

namespace lumora {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

/// Serialises every read-modify-write of the file within the process.
std::mutex& favorites_mutex() {
  // Not recursive: a function that holds it must not call another that locks it, so toggle edits
  // the list itself instead of calling add or remove.
  static std::mutex mutex;
  return mutex;
}

std::string io_error(std::string_view what, const fs::path& path, int err) { return file_io_error(what, path, err); }

/// What is at the file's place.
struct Stored {
  enum class State {
    missing,     ///< nothing there
    favorites,   ///< a readable favorites file
    malformed,   ///< bytes that are not a favorites file
    unreadable,  ///< a file that cannot be read at all (no permission)
    other,       ///< no regular file (a FIFO, a folder): reads as missing
  };
  State state = State::missing;
  // Filled only in the favorites state and empty in the others, which lets load_locked return it
  // without looking at the state.
  std::vector<std::string> paths;
  // The raw text, kept only in the malformed state, where keep_aside writes it out again.
  std::string bytes;
};

/// The paths of a favorites file: one JSON object whose single "paths" key holds an array of
/// strings. Other keys are ignored; a repeated "paths", a byte-order mark and text after the object
/// make it unreadable (the parser takes only space, tab, line feed and carriage return around it).
std::optional<std::vector<std::string>> parse_favorites(const std::string& bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::nullopt;  // the parser would skip it silently
  int paths_keys = 0;
  auto count_keys = [&paths_keys](int depth, Json::parse_event_t event, Json& value) {
    // Counted during the parse because the finished object holds a repeated key only once. Depth 1
    // is the outer object: {"paths":["a"],"paths":["b"]} counts 2 and is refused, while the inner
    // key of {"x":{"paths":[]}} is not counted.
    if (event == Json::parse_event_t::key && depth == 1 && value == "paths") ++paths_keys;
    return true;
  };
  Json root = shell::parse_json_text(bytes, count_keys);
  if (root.is_discarded() || !root.is_object() || paths_keys != 1) return std::nullopt;
  const Json& paths = root["paths"];
  if (!paths.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& item : paths) {
    // One item of another type refuses the whole file: ["a", 5] is not read as ["a"], so the next
    // save sets the file aside instead of dropping the 5 unseen.
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

Stored read_stored(const fs::path& file) {
  Stored stored;
  FileRead read = read_regular_file(file);
  if (read.state != FileRead::State::read) {
    // The kind of file is tested before the read state, so a FIFO or folder is told apart from a
    // file that is missing or may not be read.
    stored.state = read.not_regular                           ? Stored::State::other
                   : read.state == FileRead::State::missing ? Stored::State::missing
                                                              : Stored::State::unreadable;
    return stored;
  }
  stored.bytes = std::move(read.bytes);
  if (auto paths = parse_favorites(stored.bytes)) {
    stored.state = Stored::State::favorites;
    stored.paths = std::move(*paths);
    stored.bytes.clear();
  } else {
    stored.state = Stored::State::malformed;
  }
  return stored;
}

/// The file's layout: two-space pretty JSON, no byte-order mark, no line break at the end.
std::string serialise(const std::vector<std::string>& paths) {
  Json root = Json::object();
  // The object is built from nothing, so a save writes "paths" alone and does not carry over other
  // keys the old file had.
  root["paths"] = paths;
  return shell::json_text(root, 2);
}

/// Moves what stands at `target` aside as "<name>.bad" (replacing an older one) without losing
/// it: bytes that were read are written there afresh, anything else is renamed.
std::expected<void, std::string> keep_aside(const fs::path& target, const Stored& stored) {
  fs::path bad = target;
  bad += ".bad";
  // The malformed file itself stays at its place: a copy goes to a temporary file and then over
  // the ".bad" name, so favorites.json becomes favorites.json.bad while the target still exists
  // until save_locked replaces it.
  if (stored.state == Stored::State::malformed) {
    auto temp = write_temp_beside(target, stored.bytes, 0600);
    if (!temp) return std::unexpected(temp.error());
    if (::rename(temp->c_str(), bad.c_str()) != 0) {
      // Taken before the unlink, which may set errno itself.
      int err = errno;
      ::unlink(temp->c_str());
      return std::unexpected(io_error("keep the unreadable favorites as", bad, err));
    }
    return {};
  }
  // Without its bytes there is nothing to copy, so the thing itself moves. The target's place is
  // then empty until save_locked renames the new file in.
  if (::rename(target.c_str(), bad.c_str()) != 0)
    return std::unexpected(io_error("keep the unreadable favorites as", bad, errno));
  return {};
}

/// Replaces the file with `paths`. The caller holds the lock.
std::expected<void, std::string> save_locked(const fs::path& file, const std::vector<std::string>& paths) {
  // The steps run in a fixed order: write the new text in full beside the target, set aside what
  // cannot be understood, then rename. A failure while writing leaves the old file untouched.
  fs::path target = replacement_target(file);
  // A bare file name has an empty parent path, which is no folder to create.
  if (target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(io_error("create", target.parent_path(), ec.value()));
  }
  auto temp = write_temp_beside(target, serialise(paths), replacement_mode(target));
  if (!temp) return std::unexpected(temp.error());
  // Read here because load_locked passes on only the paths, not the state, and reorder comes here
  // without loading at all.
  Stored current = read_stored(target);
  // A FIFO or a device the rename simply replaces (it is never opened); a folder would refuse it.
  std::error_code ec;
  const bool folder = current.state == Stored::State::other && fs::is_directory(target, ec);
  // The missing and favorites states need no copy: the caller's list already takes the place of
  // what was stored.
  if (current.state == Stored::State::malformed || current.state == Stored::State::unreadable || folder) {
    if (auto kept = keep_aside(target, current); !kept) {
      ::unlink(temp->c_str());
      return kept;
    }
  }
  // The temporary file lies in the target's own folder, so the rename swaps it in as one step and
  // a reader sees either the old list or the new one, never part of one.
  if (::rename(temp->c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp->c_str());
    return std::unexpected(io_error("replace", target, err));
  }
  // Comes after the rename, since the change to make lasting is the folder's entry for the new
  // file.
  sync_folder(target.parent_path());
  return {};
}

// A missing, malformed or unreadable file gives an empty list, not an error. An edit then starts
// from nothing, and save_locked keeps the old contents as ".bad" where there are any to keep.
std::vector<std::string> load_locked(const fs::path& file) { return read_stored(file).paths; }

// Command bodies: resolve the file, then run the operation.

Result<std::vector<std::string>> get_favorites(shell::App& app) {
  auto file = favorites_file_path(app);
  if (!file) return std::unexpected(file.error());
  return favorites::list(*file);
}

Result<std::vector<std::string>> get_favorite_set(shell::App& app) {
  auto file = favorites_file_path(app);
  if (!file) return std::unexpected(file.error());
  return favorites::key_set(*file);
}

Result<bool> is_favorite(shell::App& app, const std::string& path) {
  auto file = favorites_file_path(app);
  if (!file) return std::unexpected(file.error());
  return favorites::contains(*file, path);
}

Result<void> add_favorite(shell::App& app, const std::string& path) {
  auto file = favorites_file_path(app);
  if (!file) return std::unexpected(file.error());
  return favorites::add(*file, path);
}

Result<void> remove_favorite(shell::App& app, const std::string& path) {
  auto file = favorites_file_path(app);
  if (!file) return std::unexpected(file.error());
  return favorites::remove(*file, path);
}

Result<bool> toggle_favorite(shell::App& app, const std::string& path) {
  auto file = favorites_file_path(app);
  if (!file) return std::unexpected(file.error());
  return favorites::toggle(*file, path);
}

Result<void> reorder_favorites(shell::App& app, const std::vector<std::string>& paths) {
  auto file = favorites_file_path(app);
  if (!file) return std::unexpected(file.error());
  return favorites::reorder(*file, paths);
}

Result<std::string> get_favorites_file_path(shell::App& app) {
  auto file = favorites_file_path(app);
  if (!file) return std::unexpected(file.error());
  return path_to_slash_string(*file);
}

}  // namespace

// Comparisons put both sides through this, the stored entry as well as the path asked about, so an
// entry stored in another spelling can still match.
std::string favorite_key(std::string_view path) { return std::string(existing_or_trimmed(path)); }

std::expected<fs::path, std::string> favorites_file_path(const shell::App& app) {
  auto folder = app.config_dir();
  if (!folder) return std::unexpected(folder.error());
  // Only the name is made here; the file need not exist, as reading takes a missing one as an
  // empty list and saving creates it.
  return *folder / "favorites.json";
}

namespace favorites {

// Entries come back as stored, in their order and with any repeats, unlike key_set.
std::vector<std::string> list(const fs::path& file) {
  std::lock_guard lock(favorites_mutex());
  return load_locked(file);
}

std::vector<std::string> key_set(const fs::path& file) {
  std::lock_guard lock(favorites_mutex());
  std::unordered_set<std::string> keys;
  for (const auto& entry : load_locked(file)) keys.insert(favorite_key(entry));
  // Entries with equal keys have become one, and the order is the hash set's, so callers must not
  // rely on it.
  return {keys.begin(), keys.end()};
}

bool contains(const fs::path& file, std::string_view path) {
  std::lock_guard lock(favorites_mutex());
  const std::string key = favorite_key(path);
  for (const auto& entry : load_locked(file))
    if (favorite_key(entry) == key) return true;
  return false;
}

std::expected<void, std::string> add(const fs::path& file, std::string_view path) {
  std::string key = favorite_key(path);
  if (key.empty()) return std::unexpected("path is empty");
  std::lock_guard lock(favorites_mutex());
  auto paths = load_locked(file);
  // Already there counts as success and writes nothing, so the file and the entry's position stay
  // as they are.
  for (const auto& entry : paths)
    if (favorite_key(entry) == key) return {};
  // The key is stored, not the text the caller passed, and new favorites go to the end.
  paths.push_back(std::move(key));
  return save_locked(file, paths);
}

std::expected<void, std::string> remove(const fs::path& file, std::string_view path) {
  const std::string key = favorite_key(path);
  std::lock_guard lock(favorites_mutex());
  auto paths = load_locked(file);
  // Takes out every entry with this key, so repeats in an edited file go together.
  auto removed = std::erase_if(paths, [&key](const std::string& entry) { return favorite_key(entry) == key; });
  // With no match the file is not written. That also leaves a malformed file where it is, since it
  // loads as an empty list.
  if (removed == 0) return {};
  return save_locked(file, paths);
}

std::expected<bool, std::string> toggle(const fs::path& file, std::string_view path) {
  std::string key = favorite_key(path);
  if (key.empty()) return std::unexpected("path is empty");
  std::lock_guard lock(favorites_mutex());
  auto paths = load_locked(file);
  bool now_favorite = true;
  auto it =
      std::find_if(paths.begin(), paths.end(), [&key](const std::string& entry) { return favorite_key(entry) == key; });
  if (it != paths.end()) {
    paths.erase(it);
    now_favorite = false;
  } else {
    paths.push_back(std::move(key));
  }
  // The new state is reported only once it is on disk; after a failed save the caller gets the
  // error and no answer.
  if (auto saved = save_locked(file, paths); !saved) return std::unexpected(saved.error());
  return now_favorite;
}

// The given list replaces the stored one outright, without loading or merging: with a, b, c
// stored, passing c, a leaves just c, a.
std::expected<void, std::string> reorder(const fs::path& file, const std::vector<std::string>& paths) {
  std::vector<std::string> keys;
  keys.reserve(paths.size());
  for (const auto& p : paths) keys.push_back(favorite_key(p));
  std::lock_guard lock(favorites_mutex());
  return save_locked(file, keys);
}

std::expected<void, std::string> rename_paths(const fs::path& file,
                                              const std::vector<std::pair<std::string, std::string>>& moves) {
  if (moves.empty()) return {};
  std::unordered_map<std::string, std::string> renamed;
  // Keyed by the old path; if two moves start from the same key, emplace keeps the first.
  for (const auto& [from, to] : moves) renamed.emplace(favorite_key(from), favorite_key(to));
  std::lock_guard lock(favorites_mutex());
  auto paths = load_locked(file);
  bool changed = false;
  for (auto& entry : paths) {
    // Each entry is looked up once and its new value is not looked up again, so a swap works: the
    // moves a to b and b to a turn the list a, b into b, a. The position in the list is kept.
    auto it = renamed.find(favorite_key(entry));
    if (it == renamed.end()) continue;
    entry = it->second;
    changed = true;
  }
  // A move that touches no favorite costs a read but no write.
  if (!changed) return {};
  return save_locked(file, paths);
}

}  // namespace favorites

void register_favorites_commands(CommandTable& table) {
  // The parameter records follow the order of each function's own parameters: the app first, then
  // the arguments by the name the caller sends.
  table.sync("get_favorites", get_favorites, AppParam{});
  table.sync("get_favorite_set", get_favorite_set, AppParam{});
  table.sync("is_favorite", is_favorite, AppParam{}, Arg<std::string>{"path"});
  table.sync("add_favorite", add_favorite, AppParam{}, Arg<std::string>{"path"});
  table.sync("remove_favorite", remove_favorite, AppParam{}, Arg<std::string>{"path"});
  table.sync("toggle_favorite", toggle_favorite, AppParam{}, Arg<std::string>{"path"});
  table.sync("reorder_favorites", reorder_favorites, AppParam{}, Arg<std::vector<std::string>>{"paths"});
  table.sync("get_favorites_file_path", get_favorites_file_path, AppParam{});
}

}  // namespace lumora
