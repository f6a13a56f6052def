// The media-tool commands.
#include "main/command_table.hpp"
#include "media/media.hpp"

namespace lumora {
void register_media_commands(CommandTable&) {}
}  // namespace lumora
