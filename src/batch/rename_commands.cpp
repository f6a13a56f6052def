// The bulk rename commands.
#include "batch/rename.hpp"

namespace lumora {

void register_rename_commands(CommandTable& t) {
  // The argument names are listed in the order of the function's parameters.
  t.sync("preview_bulk_rename", preview_bulk_rename, Arg<std::string>{"folder"}, Arg<std::string>{"pattern"},
         Arg<std::uint32_t>{"startIndex"}, Arg<std::string>{"sortBy"});
  // The lambda takes the rows by value and hands them on by reference, with the App in front.
  t.sync(
      "execute_bulk_rename",
      [](shell::App& app, std::vector<RenamePreviewItem> items) { return execute_bulk_rename(app, items); },
      AppParam{}, Arg<std::vector<RenamePreviewItem>>{"items"});
}

}  // namespace lumora
