// What this Linux desktop offers the program: the compatibility status, the clipboard, the default video player.
#pragma once

namespace lumora {
class CommandTable;
/// get_linux_compat_status, copy_text_to_clipboard and open_video_external.
void register_linux_desktop_commands(CommandTable& table);
}  // namespace lumora
