// Bulk rename, inside the batch folder: the preview of new names for one folder's media files
// and the execution of a previewed batch. Neither replaces an existing file.
//
// Threads: both commands are synchronous and run on the dispatch thread; the helpers are pure or
// read the file system only, and may run on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/command_table.hpp"

namespace date {
class time_zone;
}

namespace lumora {

namespace shell {
class App;
}

/// One row of a preview, read back unchanged by the execution. JSON keys in field order.
struct RenamePreviewItem {
  std::string original;  ///< the file's full path in slash form
  std::string newName;   ///< the new file name, a name only
  bool conflict = false;  ///< the row must not be renamed
};
void to_json(nlohmann::ordered_json& out, const RenamePreviewItem& item);

/// A row as an argument: an object with the three keys (other keys ignored) or an array of three.
template <>
struct ArgCodec<RenamePreviewItem> {
  static Result<RenamePreviewItem> read(const Json& v);
};

/// The largest counter and count; both stop rising there.
inline constexpr std::uint32_t kRenameCounterMax = 4294967295u;

/// "%Y%m%d", with `with_time` followed by "_%H%M%S", of the time in the zone (the machine's local
/// zone when null); empty when the date lies outside the years 0 to 9999.
std::string format_rename_date(std::int64_t seconds, bool with_time, const date::time_zone* zone = nullptr);

/// The new name of one file: the pattern's tokens replaced in their order, the nine characters
/// that Windows refuses and NUL turned into "_", trailing dots and spaces removed, white space
/// trimmed, "file" for nothing left, the lower-cased extension appended unless present.
struct RenameFields {
  std::string date, datetime, stem, ext, folder;
  std::uint32_t counter = 0;
};
std::string build_rename_name(std::string_view pattern, const RenameFields& fields);

/// Command preview_bulk_rename: the rows of the folder's media files in the order of `sort_by`
/// ("exif_date", "modified", else by name). Errors "フォルダが見つかりません" and the listing's
/// I/O text. Touches no file.
std::expected<std::vector<RenamePreviewItem>, std::string> preview_bulk_rename(const std::string& folder,
                                                                               const std::string& pattern,
                                                                               std::uint32_t start_index,
                                                                               const std::string& sort_by);

/// True when two file names differ at most in letter case (Unicode lower case), as a
/// case-insensitive file system compares them.
bool same_name_ignoring_case(std::string_view a, std::string_view b);

/// Why a new name is not one plain file name (empty, ".", "..", "/", NUL, over 255 bytes);
/// nothing when it is one.
std::optional<std::string> rename_name_fault(std::string_view name);

/// Command execute_bulk_rename: renames each non-conflict row in order inside its folder, never
/// over an existing file, then follows the renames in the thumbnail cache, the image list and the
/// favourites and sends "images_updated". Answers the rows counted as done; refuses the whole call
/// before touching anything when a non-conflict row's new name is not one plain name.
std::expected<std::uint32_t, std::string> execute_bulk_rename(shell::App& app,
                                                              const std::vector<RenamePreviewItem>& items);

/// The plain no-replace move: renameat2(RENAME_NOREPLACE), or a hard link and an unlink where
/// the file system refuses the flag. 0, or the errno (EEXIST when something stands at `to`).
int move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

/// Moves `from` to `to` without ever replacing what is at `to`; a target that is `from`'s own
/// file (a case change on a case-insensitive file system) is renamed through a unique temporary
/// name. The I/O error's text on failure.
std::expected<void, std::string> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

/// Declares preview_bulk_rename and execute_bulk_rename.
void register_rename_commands(CommandTable& table);

}  // namespace lumora
