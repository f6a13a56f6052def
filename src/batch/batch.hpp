// Batch conversion and bulk rename: the commands that the rest of the program may call.
#pragma once

namespace lumora {

class CommandTable;

/// Declares the batch commands (run_batch_v2, preview_bulk_rename, execute_bulk_rename). Called once
/// by main/commands.cpp.
void register_batch_commands(CommandTable& table);

}  // namespace lumora
