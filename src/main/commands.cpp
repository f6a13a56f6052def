// The one table of every command: each subsystem declares its own.
#include "main/command_table.hpp"
#include "main/diagnostics.hpp"
#include "main/startup.hpp"

namespace lumora {

const CommandTable& command_table() {
  static const CommandTable table = [] {
    CommandTable t;
    register_diagnostics_commands(t);
    return t;
  }();
  return table;
}

}  // namespace lumora
