// The Linux desktop commands.
#include "main/linux_desktop.hpp"

#include "main/command_table.hpp"

namespace lumora {
void register_linux_desktop_commands(CommandTable&) {}
}  // namespace lumora
