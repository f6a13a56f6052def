// The "dialog", "opener" and "shell" plugins: file choosers and messages, handing addresses and files
// to the desktop, and starting the configured sidecar programs.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"

namespace lumora::shell {

/// One entry of a folder as the page's own file dialog shows it.
struct FolderEntry {
  std::string name;
  bool is_dir = false;
  std::uint64_t size = 0;  ///< bytes; 0 for folders
};

/// A folder's entries: folders first, then files, each group by name ignoring letter case.
struct FolderListing {
  std::string path;                   ///< the folder, normalised, without a trailing "/" (except "/")
  std::optional<std::string> parent;  ///< its parent folder; none for "/"
  std::vector<FolderEntry> entries;   ///< names that are not valid UTF-8 are left out
};

/// Lists `path` (absolute; empty means the home folder). Names, kinds and sizes only.
std::expected<FolderListing, std::string> list_folder(std::string_view path);

/// "dialog": open, save and message. In window mode GTK's own dialogs, answered when the
/// user closes them; in browser mode the page shows its own dialog (web/common/file_dialog.js)
/// and lists folders with "list_dir".
Plugin dialog_plugin();

/// What the opener asks of the desktop; replaced in tests.
struct OpenerSystem {
  /// Opens an address with the desktop's default handler for its scheme.
  std::function<std::expected<void, std::string>(const std::string& uri)> open_uri;
  /// Shows existing files in the file manager, selected.
  std::function<std::expected<void, std::string>(const std::vector<std::string>& paths)> reveal;
};

/// The desktop's own: GIO's default handlers and org.freedesktop.FileManager1.
OpenerSystem desktop_opener_system();

/// A plugin command that opens the address in its argument `key` with `open`, only when the
/// opener scope allows it; `refusal` ("{}" for the address) answers one outside it, and a chosen
/// program (`with`) is refused.
PluginCommand scoped_open_command(std::string command, std::string key, std::string refusal,
                                  std::function<std::expected<void, std::string>(const std::string&)> open);

/// "opener": open_url (only addresses in the configuration's opener scope) and reveal_item_in_dir.
Plugin opener_plugin(OpenerSystem system = desktop_opener_system());

/// What the shell plugin asks of the system; the application fills it, tests replace it.
struct ShellSystem {
  /// Opens an address with the desktop's default handler for its scheme.
  std::function<std::expected<void, std::string>(const std::string& uri)> open_uri;
  /// The file of the sidecar program `name`, or why there is none.
  std::function<std::expected<std::filesystem::path, std::string>(const std::string& name)> find_sidecar;
};

/// "shell": open (an address of the opener scope, with its default handler) and spawn (a sidecar
/// of spawn's command scope, started from an argument vector with its standard streams on
/// /dev/null; the answer is its process id). Any other program is refused with "program not
/// allowed on the configured shell scope: " and its name.
Plugin shell_plugin(ShellSystem system);

}  // namespace lumora::shell
