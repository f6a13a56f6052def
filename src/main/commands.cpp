// The one table of every command: each subsystem declares its own.
#include "main/command_table.hpp"
#include "main/diagnostics.hpp"
#include "main/startup.hpp"
#include "library/library.hpp"

namespace lumora {

const CommandTable& command_table() {
  static const CommandTable table = [] {
    CommandTable t;
    register_diagnostics_commands(t);
    register_library_commands(t);
    register_favorites_commands(t);
    register_watcher_commands(t);
    return t;
  }();
  return table;
}

}  // namespace lumora
