// Scan roots: the profile's picture and download folders, its OneDrive folders, the settings'
// scan folders and LUMORA_EXTRA_SCAN, pruned so that no root lies inside another.
//
// On Linux the profile is $HOME. Its picture and download folders are the XDG user directories
// (user-dirs.dirs) beside the fixed names Pictures, Downloads, ピクチャ and ダウンロード.
// LUMORA_EXTRA_SCAN is a list like PATH: pieces separated by ":" (or "|").
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "library/library_internal.hpp"
#include "main/diagnostics.hpp"
#include "main/path_keys.hpp"
#include "main/settings.hpp"
#include "shell/shell.hpp"

namespace lumora {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view not_builtin_note = " (likely user settings / LUMORA_EXTRA_SCAN — not a builtin)";

/// An environment variable whose value is valid UTF-8 text.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (lossy_utf8(text) != text) return std::nullopt;
  return text;
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

/// Appends `path` when it is absolute, an existing folder (links followed) and its key is new.
void push_scan_root(std::vector<fs::path>& roots, const fs::path& path) {
  if (!path.is_absolute()) return;
  if (!is_folder(path)) return;
  const std::string key = path_compare_key(path);
  for (const auto& root : roots) {
    if (path_compare_key(root) == key) return;
  }
  roots.push_back(path);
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

/// The XDG Pictures and Download folders, from $XDG_CONFIG_HOME/user-dirs.dirs (else
/// ~/.config/user-dirs.dirs). A folder set to the profile itself means "disabled" there.
std::vector<fs::path> xdg_user_dirs(const fs::path& home) {
  fs::path config = home / ".config";
  if (auto xdg = env_text("XDG_CONFIG_HOME"); xdg && fs::path(*xdg).is_absolute()) config = *xdg;
  std::ifstream in(config / "user-dirs.dirs");
  std::optional<fs::path> pictures, download;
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
    (name == "XDG_PICTURES_DIR" ? pictures : download) = *dir;
  }
  std::vector<fs::path> out;
  if (pictures) out.push_back(*pictures);
  if (download) out.push_back(*download);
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

/// Rust-style debug quoting of a text: in double quotes, with \\, \" and control characters escaped.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

/// Warns about two final roots that are one folder under two names (Pictures and ピクチャ,
/// Downloads and ダウンロード). Debug only; nothing is removed.
void warn_same_physical_folder(const std::vector<fs::path>& roots) {
  const auto pair_matches = [](std::string_view a, std::string_view b) {
    const auto one_way = [](std::string_view x, std::string_view y) {
      return (x == "Pictures" && y == "ピクチャ") || (x == "Downloads" && y == "ダウンロード");
    };
    return one_way(a, b) || one_way(b, a);
  };
  for (std::size_t i = 0; i < roots.size(); ++i) {
    const auto name_i = last_component(roots[i].native());
    if (!name_i || lossy_utf8(*name_i) != *name_i) continue;
    for (std::size_t j = i + 1; j < roots.size(); ++j) {
      const auto name_j = last_component(roots[j].native());
      if (!name_j || lossy_utf8(*name_j) != *name_j) continue;
      if (!pair_matches(*name_i, *name_j)) continue;
      const auto a = canonical_text(roots[i]);
      const auto b = canonical_text(roots[j]);
      if (!a || !b || *a != *b) continue;
      write_diag_line("[get_scan_dirs] same physical folder (duplicate scan roots — consider removing one):");
      write_diag_line(fmt::format("    {}", path_lossy_text(roots[i])));
      write_diag_line(fmt::format("    {}", path_lossy_text(roots[j])));
    }
  }
}

}  // namespace

bool key_is_same_or_under(std::string_view key, std::string_view root_key) {
  if (key == root_key) return true;
  while (!root_key.empty() && root_key.back() == '/') root_key.remove_suffix(1);
  if (root_key.empty()) return false;
  if (key == root_key) return true;  // "/a" is the same folder as "/a/"
  return key.size() > root_key.size() && key.starts_with(root_key) && key[root_key.size()] == '/';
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

std::vector<std::string> current_scan_folders(shell::App& app) {
  // Through the settings loader, so an edit of settings.json by another program is seen here.
  return load_settings(app).scan_folders;
}

std::vector<fs::path> compute_scan_dirs(const std::vector<std::string>& scan_folders) {
  const bool debug = debug_enabled();

  std::vector<fs::path> roots = default_scan_dirs();
  if (debug) {
    write_diag_line(fmt::format(
        "[get_scan_dirs] after default_scan_dirs(): {} builtin root(s) (see default + OneDrive subfolders, already "
        "pruned once)",
        roots.size()));
    for (const auto& root : roots) write_diag_line(fmt::format("    [builtin] {}", path_lossy_text(root)));
  }

  for (const auto& folder : scan_folders) {
    const std::string_view trimmed = trim_unicode_whitespace(folder);
    if (trimmed.empty()) continue;
    if (debug) write_diag_line(fmt::format("[get_scan_dirs] merge user settings.scan_folders: {}", trimmed));
    push_scan_root(roots, fs::path(std::string(trimmed)));
  }

  if (const auto extra = env_text("LUMORA_EXTRA_SCAN")) {
    if (debug) {
      write_diag_line(fmt::format("[get_scan_dirs] LUMORA_EXTRA_SCAN (colon/pipe separated): {}", debug_quoted(*extra)));
    }
    std::string_view rest = *extra;
    while (true) {
      const auto cut = rest.find_first_of(":|");
      const std::string_view piece = trim_unicode_whitespace(rest.substr(0, cut));
      if (!piece.empty()) {
        if (debug) write_diag_line(fmt::format("[get_scan_dirs] merge EXTRA_SCAN segment: {}", piece));
        push_scan_root(roots, fs::path(std::string(piece)));
      }
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
  }

  const std::vector<fs::path> before = roots;
  std::vector<fs::path> result = dedupe_sorted_paths(std::move(roots));

  if (debug) {
    write_diag_line(fmt::format("[get_scan_dirs] final prune: {} -> {} root(s)", before.size(), result.size()));
    std::unordered_set<std::string> kept;
    for (const auto& root : result) kept.insert(path_compare_key(root));
    for (const auto& root : before) {
      if (!kept.contains(path_compare_key(root))) {
        write_diag_line(
            fmt::format("    [removed by prune] {} (under another shorter scan root)", path_lossy_text(root)));
      }
    }
    write_diag_line(fmt::format("[get_scan_dirs] FINAL {} scan root(s):", result.size()));
    for (const auto& root : result) {
      const auto name = last_component(root.native());
      const std::string lower = name ? ascii_lower(*name) : std::string();
      const bool temp_like = lower == "tmp" || lower == "temp";
      write_diag_line(fmt::format("    {}{}", path_lossy_text(root), temp_like ? not_builtin_note : ""));
    }
    warn_same_physical_folder(result);
  }
  return result;
}

std::vector<fs::path> get_scan_dirs(shell::App& app) { return compute_scan_dirs(current_scan_folders(app)); }

std::vector<std::string> get_effective_scan_roots(shell::App& app) {
  std::vector<std::string> out;
  for (const auto& root : get_scan_dirs(app)) out.push_back(path_to_slash_string(root));
  return out;
}

}  // namespace lumora
