// The main window's saved geometry: the window-state file, the window's events and the restore at start.
#pragma once

namespace lumora {
class CommandTable;
/// save_window_state_now.
void register_window_state_commands(CommandTable& table);
}  // namespace lumora
