// Batch conversion and bulk rename: the commands that work on many files of one folder at once.
#pragma once

namespace lumora {

class CommandTable;

/// Declares the batch commands (bulk rename: preview_bulk_rename and execute_bulk_rename).
void register_batch_commands(CommandTable& table);

}  // namespace lumora
