// The batch commands: each tool of the folder declares its own.
#include "batch/batch.hpp"

#include "batch/rename.hpp"

namespace lumora {

void register_batch_commands(CommandTable& t) { register_rename_commands(t); }

}  // namespace lumora
