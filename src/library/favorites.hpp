// Favorites: the ordered list of favorite paths kept in favorites.json in the configuration folder.
//
// There is no copy in memory: every operation reads the file afresh, and every
// change writes the whole file to a temporary name beside it and renames it over
// the old one. A file that cannot be read as favorites reads as an empty list;
// before a change replaces such a file its bytes are kept as favorites.json.bad.
// Every operation runs under one process-wide lock, so the read-modify-write
// sequences of different threads never interleave. Any thread may call these.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumora {

namespace shell {
class App;
}

/// The form in which a favorite is stored and compared: trimmed of Unicode white space at both
/// ends, nothing else changed (case and backslashes kept: a backslash is a file-name character here).
std::string favorite_key(std::string_view path);

/// The configuration folder joined with "favorites.json", or the reason it cannot be named.
std::expected<std::filesystem::path, std::string> favorites_file_path(const shell::App& app);

/// The operations of the favorites commands on one favorites file.
namespace favorites {
/// The stored entries in stored order, exactly as stored; empty for a missing or unreadable file.
std::vector<std::string> list(const std::filesystem::path& file);
/// The distinct keys of the stored entries, in no particular order.
std::vector<std::string> key_set(const std::filesystem::path& file);
/// True when some stored entry has the key of `path`.
bool contains(const std::filesystem::path& file, std::string_view path);
/// Appends the key unless stored; writes only when it appended. Fails with "path is empty".
std::expected<void, std::string> add(const std::filesystem::path& file, std::string_view path);
/// Removes every entry with the key of `path`; writes only when one went.
std::expected<void, std::string> remove(const std::filesystem::path& file, std::string_view path);
/// Removes the first entry with the key (false) or appends the key (true). Fails with "path is empty".
std::expected<bool, std::string> toggle(const std::filesystem::path& file, std::string_view path);
/// Replaces the whole list with the keys of `paths` in their order, duplicates and empty texts kept.
std::expected<void, std::string> reorder(const std::filesystem::path& file, const std::vector<std::string>& paths);
/// Gives every entry stored under the key of a move's first path the key of its second path, in
/// place (order kept); writes only when an entry changed. For files renamed on disk.
std::expected<void, std::string> rename_paths(const std::filesystem::path& file,
                                              const std::vector<std::pair<std::string, std::string>>& moves);
}  // namespace favorites

}  // namespace lumora
