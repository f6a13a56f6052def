// Metadata of image files and file actions: the EXIF readings other subsystems call and the
// recycle bin.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace lumora {

namespace shell {
class App;
}
class CommandTable;

/// The EXIF orientation (tag 0x0112 of the primary image, type SHORT) as 1..8: 0 reads as 1,
/// 9 and above as 8; 1 when the file has no EXIF, cannot be read or the tag is not a SHORT.
/// A PNG (by its ".png" extension) is read from its eXIf chunk. Never fails; any thread.
std::uint8_t get_exif_orientation(std::string_view path);

// ---------------------------------------------------------------------------------------------
// The recycle bin (the freedesktop trash of the profile, through GIO)

/// Moves one file or folder (with everything in it) to the trash; a relative path is taken
/// against the working folder. The error is GLib's own description. Any thread.
std::expected<void, std::string> move_path_to_trash(std::string_view path);

/// Moves the paths in order, each trimmed of Unicode white space and skipped when blank; stops at
/// the first failure and answers its error (the moves before it stay done).
std::expected<void, std::string> move_paths_to_trash(const std::vector<std::string>& paths);

/// Trims the path ("path is empty" when nothing is left), moves it to the trash, then removes
/// its entries and every entry under it from the image list (under the list's lock) and sends
/// "images_updated" with the path in slash form. A failed move leaves the list alone and sends nothing.
std::expected<void, std::string> delete_path_to_trash(shell::App& app, std::string_view path);

/// Declares move_to_trash and delete_to_trash.
void register_trash_commands(CommandTable& table);

}  // namespace lumora
