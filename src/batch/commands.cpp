// The batch subsystem's commands: each tool of the folder registers its own.
#include "batch/batch.hpp"

#include "batch/convert.hpp"
#include "batch/rename.hpp"

namespace lumora {

void register_batch_commands(CommandTable& t) {
  register_convert_commands(t);
  register_rename_commands(t);
}

}  // namespace lumora
