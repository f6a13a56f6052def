// The access-control tables: the plugin commands the window "main" may call, and their scopes.
#include <algorithm>

#include "config/config.hpp"

namespace lumora {
namespace {

// Builds the table that decides which plugin commands the window "main" may call and with what
// limits. build_access_control walks the granted list once, turns each plugin and command pair
// into a text key and stores a grant under it. A command that needs limits on its arguments
// carries a scope id in its grant, and the limits are kept under the same id in a second table.
// The URL patterns for the opener go into the same object, which opener_url_allowed later
// consults.
struct PluginCommands {
  const char* plugin;
  std::initializer_list<const char*> commands;
};

// Every plugin command the page may call, all granted to the window "main" only.
const PluginCommands granted[] = {
    {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
             "version", "shell_version"}},
    // "list_dir" lists a folder for the page's own dialog when no native window shows the page.
    {"dialog", {"list_dir", "message", "open", "save"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
              "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
              "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
              "set_text", "text"}},
    {"opener", {"open_url", "reveal_item_in_dir"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"resources", {"close"}},
    {"shell", {"open", "spawn"}},
    {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
              "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
              "set_visible"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window", {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
                "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
                "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
                "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
                "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "set_fullscreen",
                "start_dragging", "theme", "title"}},
};

// Links the spawn grant to its entry in command_scopes; both places must use the same id, or the
// grant would point at a scope that holds no program names.
constexpr int sidecar_scope_id = 1;

}  // namespace

shell::AccessControl build_access_control() {
  shell::AccessControl acl;
  for (const auto& group : granted) {
    for (const char* command : group.commands) {
      // The key has the form plugin:NAME|COMMAND, so the group "window" with "title" gives
      // "plugin:window|title".
      std::string key = std::string("plugin:") + group.plugin + "|" + command;
      shell::Grant grant{true, {"main"}, std::nullopt};
      // Only spawn gets a scope id. The plugin's other command, "open", keeps the empty scope like
      // the rest of the list.
      if (key == "plugin:shell|spawn") grant.scope_id = sidecar_scope_id;
      acl.allowed.emplace(std::move(key), std::move(grant));
    }
  }
  // The program names listed for spawn. A further sidecar needs its name added here, as the grant
  // itself names only the scope id.
  acl.command_scopes[sidecar_scope_id] = {
      {"ffmpeg", true}, {"ffprobe", true}, {"ffmpeg-rpm-bundle", true}, {"ffprobe-rpm-bundle", true}};
  acl.opener_url_patterns = {"mailto:*", "tel:*", "http://*", "https://*"};
  return acl;
}

bool opener_url_allowed(const shell::AccessControl& acl, std::string_view url) { return acl.opener_allows(url); }

}  // namespace lumora
