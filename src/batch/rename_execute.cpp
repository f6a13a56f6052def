// Bulk rename execution: the rows of a preview renamed in place, never over an existing file,
// with the thumbnail cache, the image list and the favourites following each rename.
#include "batch/rename.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/diagnostics.hpp"
#include "core/path_keys.hpp"
#include "library/favorites.hpp"
#include "library/library.hpp"
#include "shell/call_json.hpp"
#include "shell/shell.hpp"
#include "thumbs/thumbs.hpp"

namespace lumora {
namespace {

namespace fs = std::filesystem;

/// The grids' thumbnail size, cleared besides the 200 of the cache's own rule.
constexpr std::uint32_t kGridThumbSize = 180;

/// The parent folder of a path text and its file name, split at the last "/" (a backslash is a
/// name character here). Nothing when the text names no file inside a folder.
std::optional<fs::path> parent_folder(std::string_view text) {
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  const auto slash = text.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == text.size()) return std::nullopt;
  return fs::path(std::string(slash == 0 ? text.substr(0, 1) : text.substr(0, slash)));
}

/// A name beside `to` that nothing uses yet, for the two steps of a case change.
fs::path unique_temp_beside(const fs::path& to) {
  static std::uint64_t sequence = 0;
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  for (;;) {
    fs::path temp = to.parent_path() / fmt::format(".lumora-rename-{}-{}-{}", ::getpid(), now, ++sequence);
    struct stat st {};
    if (::lstat(temp.c_str(), &st) != 0) return temp;
  }
}

}  // namespace

// The no-replace move itself: renameat2 with RENAME_NOREPLACE; where the file system refuses the
// flag, a hard link at the target (which fails on an existing one) and the old name removed.
int move_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0) {
    const int unlink_err = errno;
    ::unlink(to.c_str());  // the target is the new link: the file keeps its old name
    return unlink_err;
  }
  return 0;
}

Result<RenamePreviewItem> ArgCodec<RenamePreviewItem>::read(const Json& v) {
  RenamePreviewItem item;
  auto text = [](const Json& field, std::string_view key) -> Result<std::string> {
    if (!field.is_string()) return std::unexpected(fmt::format("{} for `{}`", json_type_mismatch(field, "a string"), key));
    return field.get<std::string>();
  };
  if (v.is_array()) {
    if (v.size() != 3)
      return std::unexpected(fmt::format("invalid length {}, expected struct RenamePreviewItem with 3 elements", v.size()));
    auto original = text(v[0], "original");
    if (!original) return std::unexpected(original.error());
    auto name = text(v[1], "newName");
    if (!name) return std::unexpected(name.error());
    if (!v[2].is_boolean()) return std::unexpected(json_type_mismatch(v[2], "a boolean") + " for `conflict`");
    return RenamePreviewItem{std::move(*original), std::move(*name), v[2].get<bool>()};
  }
  if (!v.is_object()) return std::unexpected(json_type_mismatch(v, "struct RenamePreviewItem"));
  if (auto repeated = v.find(std::string(shell::kRepeatedKeyMarker)); repeated != v.end() && repeated->is_string())
    return std::unexpected(fmt::format("duplicate field `{}`", repeated->get<std::string>()));
  for (const char* key : {"original", "newName", "conflict"})
    if (!v.contains(key)) return std::unexpected(fmt::format("missing field `{}`", key));
  auto original = text(v["original"], "original");
  if (!original) return std::unexpected(original.error());
  auto name = text(v["newName"], "newName");
  if (!name) return std::unexpected(name.error());
  if (!v["conflict"].is_boolean()) return std::unexpected(json_type_mismatch(v["conflict"], "a boolean") + " for `conflict`");
  return RenamePreviewItem{std::move(*original), std::move(*name), v["conflict"].get<bool>()};
}

std::optional<std::string> rename_name_fault(std::string_view name) {
  if (name.empty()) return "名前が空です";
  if (name == "." || name == "..") return "「.」と「..」は名前にできません";
  if (name.find('/') != std::string_view::npos) return "名前に「/」は使えません";
  if (name.find('\0') != std::string_view::npos) return "名前に NUL 文字は使えません";
  if (name.size() > 255) return "名前が 255 バイトを超えています";
  return std::nullopt;
}

std::expected<void, std::string> rename_no_replace(const fs::path& from, const fs::path& to) {
  const int err = move_no_replace(from, to);
  if (err == 0) return {};
  if (err != EEXIST) return std::unexpected(os_error_text(err));
  // The target exists. When it is the source's own file (another spelling of the name on a
  // case-insensitive file system), the case is changed in two steps through a unique name.
  struct stat source {}, target {};
  if (::lstat(from.c_str(), &source) != 0 || ::lstat(to.c_str(), &target) != 0 || source.st_dev != target.st_dev ||
      source.st_ino != target.st_ino || !same_name_ignoring_case(from.filename().native(), to.filename().native()))
    return std::unexpected(os_error_text(EEXIST));
  const fs::path temp = unique_temp_beside(to);
  if (const int e = move_no_replace(from, temp); e != 0) return std::unexpected(os_error_text(e));
  if (const int e = move_no_replace(temp, to); e != 0) {
    move_no_replace(temp, from);  // back to the old name: the name is free again, it was ours
    return std::unexpected(os_error_text(e));
  }
  return {};
}

std::expected<std::uint32_t, std::string> execute_bulk_rename(shell::App& app,
                                                              const std::vector<RenamePreviewItem>& items) {
  // Every row that will be renamed must name one plain file; otherwise nothing is touched.
  for (std::size_t r = 0; r < items.size(); ++r) {
    if (items[r].conflict) continue;
    if (auto fault = rename_name_fault(items[r].newName))
      return std::unexpected(fmt::format("リネームできない名前です (行 {}: {}): {}", r + 1,
                                         lossy_utf8(items[r].newName), *fault));
  }

  const bool debug = debug_enabled();
  std::uint32_t count = 0;
  std::vector<std::pair<std::string, fs::path>> moves;
  for (const auto& row : items) {
    if (row.conflict) continue;
    const auto parent = parent_folder(row.original);
    if (!parent) {
      if (debug) write_diag_line(fmt::format("[bulk_rename] skip (no parent): {}", row.original));
      continue;
    }
    const fs::path target = *parent / row.newName;
    if (path_compare_key(fs::path(row.original)) == path_compare_key(target)) {
      if (count != kRenameCounterMax) ++count;
      continue;
    }
    // The old path's cache names resolve through its links only while it is still there.
    ThumbCacheNames old_names = thumb_cache_names(app, row.original, 200);
    ThumbCacheNames old_grid = thumb_cache_names(app, row.original, kGridThumbSize);
    if (auto moved = rename_no_replace(fs::path(row.original), target); !moved) {
      if (debug)
        write_diag_line(fmt::format("[bulk_rename] rename failed {} -> {}: {}", row.original,
                                    path_to_slash_string(target), moved.error()));
      continue;
    }
    remove_thumb_cache_names(old_names);
    remove_thumb_cache_names(old_grid);
    const std::string new_text = path_to_slash_string(target);
    clear_thumb_cache_for(app, new_text, 200);
    clear_thumb_cache_for(app, new_text, kGridThumbSize);
    moves.emplace_back(row.original, target);
    if (count != kRenameCounterMax) ++count;
  }

  if (!moves.empty()) {
    if (auto list = app.state().try_get<ImageList>()) {
      std::lock_guard lock(list->mutex);
      rename_entries(list->entries, moves);
    }
    if (auto file = favorites_file_path(app)) {
      std::vector<std::pair<std::string, std::string>> favorite_moves;
      favorite_moves.reserve(moves.size());
      for (const auto& [from, to] : moves) favorite_moves.emplace_back(from, path_to_slash_string(to));
      if (auto saved = favorites::rename_paths(*file, favorite_moves); !saved)
        write_diag_line(fmt::format("[bulk_rename] favorites not updated: {}", saved.error()));
    }
    emit_images_updated(app, ImagesUpdatedPayload{});
  }
  return count;
}

}  // namespace lumora
