// The recycle bin: moves files and folders to the freedesktop trash of the user's profile
// through GIO, and drops the library entries of what was moved.
#include <gio/gio.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "library/library.hpp"
#include "core/command_table.hpp"
#include "core/path_keys.hpp"
#include "metadata/metadata.hpp"
#include "metadata/metadata_internal.hpp"

namespace lumora {

// Succeeds with an empty result, or fails with a text: the relative-path error, GIO's own message,
// or the fixed fallback when GIO gives none.
Result<void> move_path_to_trash(std::string_view path) {
  // GIO would make a relative path absolute against the working folder.
  if (auto relative = relative_path_error(path)) return std::unexpected(std::move(*relative));
  // A string_view need not end in a NUL, so a temporary string supplies one for the C call.
  GFile* file = g_file_new_for_path(std::string(path).c_str());
  GError* error = nullptr;
  const gboolean moved = g_file_trash(file, nullptr, &error);
  g_object_unref(file);
  if (moved) return {};
  // The message is copied before g_error_free releases the memory it points to.
  std::string text = error && error->message ? error->message : "could not move the file to the trash";
  if (error) g_error_free(error);
  return std::unexpected(std::move(text));
}

// Stops at the first failure; with three paths and the second failing, the first stays in the
// trash and the third is never tried. Library entries are not touched here.
Result<void> move_paths_to_trash(const std::vector<std::string>& paths) {
  for (const auto& raw : paths) {
    const std::string_view trimmed = existing_or_trimmed(raw);
    if (trimmed.empty()) continue;
    if (auto moved = move_path_to_trash(trimmed); !moved) return moved;
  }
  return {};
}

Result<void> delete_path_to_trash(shell::App& app, std::string_view path) {
  const std::string_view trimmed = existing_or_trimmed(path);
  if (trimmed.empty()) return std::unexpected(std::string("path is empty"));
  // The move comes first, so a failure returns with the library entries unchanged.
  if (auto moved = move_path_to_trash(trimmed); !moved) return moved;

  const std::filesystem::path target{std::string(trimmed)};
  {
    // This block ends the lock before emit_images_updated runs, so the list's mutex is not held
    // during the notification.
    auto list = app.state_of<ImageList>();
    std::lock_guard lock(list->mutex);
    remove_entries_for_path(list->entries, target);
  }
  emit_images_updated(app, ImagesUpdatedPayload{{path_to_slash_string(target)}});
  return {};
}

void register_trash_commands(CommandTable& t) {
  t.sync("move_to_trash", move_paths_to_trash, Arg<std::vector<std::string>>{"paths"});
  t.sync(
      "delete_to_trash", [](shell::App& app, std::string path) { return delete_path_to_trash(app, path); },
      AppParam{}, Arg<std::string>{"path"});
}

}  // namespace lumora
