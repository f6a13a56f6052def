// The window-state file and its commands.
#include "main/window_state.hpp"

#include "main/command_table.hpp"

namespace lumora {
void register_window_state_commands(CommandTable&) {}
}  // namespace lumora
