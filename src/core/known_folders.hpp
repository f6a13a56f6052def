// Known folders that several subsystems must agree on: the profile's built-in scan roots and the
// thumbnail cache folder (the local data folder joined with "thumbs").
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumora {

namespace shell {
class App;
}

/// An environment variable whose value is valid UTF-8 text; nothing when unset or not UTF-8.
/// Any thread; reads the environment now.
std::optional<std::string> env_text(const char* name);

/// Appends `path` when it is absolute, an existing folder (links followed) and its key is new.
void push_scan_root(std::vector<std::filesystem::path>& roots, const std::filesystem::path& path);

/// The XDG Pictures folder of the profile ($HOME) as user-dirs.dirs names it; nothing when HOME
/// is unset or the file names none (or names the profile itself). The folder need not exist.
std::optional<std::filesystem::path> xdg_pictures_dir();

/// The built-in roots: the XDG Pictures and Download folders of the profile ($HOME) and its
/// Pictures, Downloads, ピクチャ and ダウンロード folders, plus the OneDrive folders that a sync
/// client keeps directly in $HOME; existing folders only, pruned. Empty when HOME is unset.
std::vector<std::filesystem::path> default_scan_dirs();

/// True when the path is the thumbnail cache folder or lies below it (by `path_compare_key`);
/// false when the local data folder cannot be resolved. Creates nothing.
bool is_in_thumb_cache_dir(shell::App& app, const std::filesystem::path& path);
/// The compare key that `is_in_thumb_cache_dir` tests against; empty when the local data folder
/// cannot be resolved. For callers that test many paths (a scan) and compute it once.
std::string thumb_cache_dir_key(shell::App& app);
/// `is_in_thumb_cache_dir` against a key from `thumb_cache_dir_key` (false for an empty key).
bool path_in_thumb_cache_key(std::string_view dir_key, const std::filesystem::path& path);

}  // namespace lumora
