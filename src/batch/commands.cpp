// The batch subsystem's commands: each family registers its own.
#include "batch/batch.hpp"
#include "batch/convert.hpp"

namespace lumora {

void register_batch_commands(CommandTable& t) { register_convert_commands(t); }

}  // namespace lumora
