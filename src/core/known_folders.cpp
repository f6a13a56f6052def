// Known folders: the profile's built-in scan roots (its picture, download and OneDrive folders)
// and the thumbnail cache folder, which the library skips and the thumbnail pipeline fills.
//
// On Linux the profile is $HOME. Its picture and download folders are the XDG user directories
// (user-dirs.dirs) beside the fixed names Pictures, Downloads, ピクチャ and ダウンロード.
#include "core/known_folders.hpp"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "core/path_keys.hpp"
#include "shell/shell.hpp"

namespace lumora {

namespace fs = std::filesystem;

namespace {

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

/// The value of one XDG_*_DIR line of user-dirs.dirs: "$HOME/…" or an absolute path, in quotes.
std::optional<fs::path> parse_user_dir_value(std::string_view value, const fs::path& home) {
  if (value.size() < 2 || value.front() != '"') return std::nullopt;
  std::string text;
  bool closed = false;
  for (std::size_t i = 1; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\\' && i + 1 < value.size()) {
      text.push_back(value[++i]);
    } else if (c == '"') {
      closed = true;
      break;
    } else {
      text.push_back(c);
    }
  }
  if (!closed) return std::nullopt;
  if (text == "$HOME") return home;
  if (text.starts_with("$HOME/")) return home / text.substr(6);
  if (text.starts_with("/")) return fs::path(text);
  return std::nullopt;
}

struct XdgUserDirs {
  std::optional<fs::path> pictures, download;
};

/// The XDG Pictures and Download folders, from $XDG_CONFIG_HOME/user-dirs.dirs (else
/// ~/.config/user-dirs.dirs). A folder set to the profile itself means "disabled" there.
XdgUserDirs read_xdg_user_dirs(const fs::path& home) {
  fs::path config = home / ".config";
  if (auto xdg = env_text("XDG_CONFIG_HOME"); xdg && fs::path(*xdg).is_absolute()) config = *xdg;
  std::ifstream in(config / "user-dirs.dirs");
  XdgUserDirs dirs;
  std::string line;
  while (in && std::getline(in, line)) {
    std::string_view text = trim_unicode_whitespace(line);
    if (text.empty() || text.front() == '#') continue;
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = text.substr(0, equals);
    if (name != "XDG_PICTURES_DIR" && name != "XDG_DOWNLOAD_DIR") continue;
    auto dir = parse_user_dir_value(text.substr(equals + 1), home);
    if (!dir || path_compare_key(*dir) == path_compare_key(home)) continue;
    (name == "XDG_PICTURES_DIR" ? dirs.pictures : dirs.download) = *dir;
  }
  return dirs;
}

std::vector<fs::path> xdg_user_dirs(const fs::path& home) {
  const XdgUserDirs dirs = read_xdg_user_dirs(home);
  std::vector<fs::path> out;
  if (dirs.pictures) out.push_back(*dirs.pictures);
  if (dirs.download) out.push_back(*dirs.download);
  return out;
}

/// A child of the profile that a OneDrive client keeps: "OneDrive", "OneDrive - …" or
/// "OneDrive-…" in any letter case of the ASCII letters.
bool is_onedrive_child_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  return lower == "onedrive" || lower.starts_with("onedrive - ") || lower.starts_with("onedrive-");
}

/// The profile's children that are folders (links followed) with a OneDrive name, in listing order.
std::vector<fs::path> onedrive_children(const fs::path& home) {
  std::vector<fs::path> out;
  DIR* dir = ::opendir(home.c_str());
  if (dir == nullptr) return out;
  while (const dirent* item = ::readdir(dir)) {
    const std::string_view name = item->d_name;
    if (name == "." || name == ".." || !is_onedrive_child_name(name)) continue;
    const fs::path child = home / std::string(name);
    if (is_folder(child)) out.push_back(child);
  }
  ::closedir(dir);
  return out;
}

}  // namespace

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (lossy_utf8(text) != text) return std::nullopt;
  return text;
}


void push_scan_root(std::vector<fs::path>& roots, const fs::path& path) {
  if (!path.is_absolute()) return;
  if (!is_folder(path)) return;
  const std::string key = path_compare_key(path);
  for (const auto& root : roots) {
    if (path_compare_key(root) == key) return;
  }
  roots.push_back(path);
}

std::optional<fs::path> xdg_pictures_dir() {
  const auto home_text = env_text("HOME");
  if (!home_text || home_text->empty()) return std::nullopt;
  return read_xdg_user_dirs(fs::path(*home_text)).pictures;
}

std::vector<fs::path> default_scan_dirs() {
  const auto home_text = env_text("HOME");
  if (!home_text || home_text->empty()) return {};
  const fs::path home(*home_text);

  std::vector<fs::path> roots;
  const auto xdg = xdg_user_dirs(home);
  for (const auto& dir : xdg) push_scan_root(roots, dir);
  for (const char* name : {"Pictures", "Downloads", "ピクチャ", "ダウンロード"}) push_scan_root(roots, home / name);

  std::vector<fs::path> candidates;
  for (const char* name : {"OneDrive", "OneDrive - Personal", "OneDrive - Business"}) {
    push_scan_root(candidates, home / name);
  }
  for (const auto& child : onedrive_children(home)) push_scan_root(candidates, child);
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const fs::path& a, const fs::path& b) { return path_compare_key(a) < path_compare_key(b); });
  for (const auto& candidate : candidates) push_scan_root(roots, candidate);

  return dedupe_sorted_paths(std::move(roots));
}

// ---------------------------------------------------------------------------------------------
// The thumbnail cache folder

std::string thumb_cache_dir_key(shell::App& app) {
  auto data = app.local_data_dir();
  if (!data) return {};
  return path_compare_key(*data / "thumbs");
}

bool path_in_thumb_cache_key(std::string_view dir_key, const fs::path& path) {
  if (dir_key.empty()) return false;
  const std::string key = path_compare_key(path);
  if (key == dir_key) return true;
  std::string_view base = dir_key;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return key.size() > base.size() && key.compare(0, base.size(), base) == 0 && key[base.size()] == '/';
}

bool is_in_thumb_cache_dir(shell::App& app, const fs::path& path) {
  return path_in_thumb_cache_key(thumb_cache_dir_key(app), path);
}

}  // namespace lumora
