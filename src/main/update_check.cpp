// The release feed check.
#include "main/update_check.hpp"

#include "main/command_table.hpp"

namespace lumora {
void register_update_check_commands(CommandTable&) {}
}  // namespace lumora
