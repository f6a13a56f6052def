// The thumbnail pipeline's commands.
#include "main/command_table.hpp"
#include "thumbs/thumbs.hpp"

namespace lumora {
void register_thumbs_commands(CommandTable&) {}
}  // namespace lumora
