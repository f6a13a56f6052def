// The user's settings record: defaults.
#include "main/settings.hpp"

namespace lumora {

AppSettings default_settings() { return AppSettings{}; }

}  // namespace lumora

#include "main/command_table.hpp"

namespace lumora {
void register_settings_commands(CommandTable&) {}
}  // namespace lumora
