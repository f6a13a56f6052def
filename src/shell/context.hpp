// The application's build-time configuration as the shell reads it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shell/assets.hpp"

namespace lumora::shell {

/// The package data: name, version and identifier of the program.
struct PackageInfo {
  std::string product_name;  ///< also the window title
  std::string version;       ///< "MAJOR.MINOR.PATCH"
  int version_major = 0, version_minor = 0, version_patch = 0;
  std::string identifier;    ///< joined to the per-user folders
  std::string description;
  std::string authors;
  std::string package_name;
};

/// The settings of one window, in logical pixels.
struct WindowConfig {
  std::string label;
  std::string url;
  std::string title;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<double> x, y;
  bool center = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool fullscreen = false, focus = true, focusable = true, transparent = false;
  bool maximized = false, visible = true, decorations = true;
  bool always_on_bottom = false, always_on_top = false, visible_on_all_workspaces = false;
  bool content_protected = false, skip_taskbar = false, shadow = true;
  bool drag_drop_enabled = true, incognito = false, zoom_hotkeys_enabled = false, devtools = false;
  bool use_https_scheme = false, javascript_disabled = false;
};

/// One grant of a plugin command: who may call it.
struct Grant {
  bool local_only = true;               ///< only pages served by the application itself
  std::vector<std::string> windows;     ///< window label patterns ("*" matches any text)
  std::optional<int> scope_id;          ///< command scope checked by the plugin
};

/// One allowed sidecar program of the shell plugin's spawn scope.
struct SidecarEntry {
  std::string name;
  bool sidecar = true;
};

/// The access-control tables of the plugin commands, fixed at build time.
struct AccessControl {
  std::map<std::string, Grant> allowed;     ///< "plugin:NAME|COMMAND" → its grant
  std::vector<std::string> denied;          ///< keys refused whatever is allowed
  std::map<int, std::vector<SidecarEntry>> command_scopes;
  std::vector<std::string> opener_url_patterns;  ///< global scope of the opener plugin

  /// True when the command key may be called from a local page of the window `label`.
  bool allows(const std::string& key, const std::string& label, bool local = true) const;
  /// True when `url` matches one of the opener scope's patterns.
  bool opener_allows(std::string_view url) const;
};

/// True when `text` matches `pattern`, where "*" matches any run of characters.
bool glob_match(std::string_view pattern, std::string_view text);

/// Everything the shell needs to know of the application, built once at start.
struct Context {
  PackageInfo package;
  std::vector<WindowConfig> windows;
  AccessControl acl;
  AssetTable assets;
  std::array<std::uint8_t, 16 * 16 * 4> window_icon{};  ///< RGBA, rows top to bottom
  std::vector<std::string> global_scripts;
  std::string dev_url;
  std::string csp;  ///< the pages' content security policy; empty sends none
  std::vector<std::string> asset_scope_allow;  ///< file-asset URL patterns
};

}  // namespace lumora::shell
