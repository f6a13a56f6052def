// The check for a newer release on the public release feed.
#pragma once

namespace lumora {
class CommandTable;
/// check_github_latest_release.
void register_update_check_commands(CommandTable& table);
}  // namespace lumora
