// Scan roots: the profile's picture and download folders, its OneDrive folders, the settings'
// scan folders and LUMORA_EXTRA_SCAN, pruned so that no root lies inside another.
//
// The built-in roots (the profile's own folders) come from core/known_folders.hpp.
// LUMORA_EXTRA_SCAN is a list of folders separated by ";" or "|".
#include <sys/stat.h>

#include <unordered_set>

#include <fmt/format.h>

#include "library/library_internal.hpp"
#include "core/diagnostics.hpp"
#include "core/known_folders.hpp"
#include "core/path_keys.hpp"
#include "core/settings.hpp"
#include "shell/shell.hpp"

namespace lumora {

namespace fs = std::filesystem;

namespace {

// Starts with a space because it is appended straight after the path in the list of final roots.
constexpr std::string_view not_builtin_note = " (likely user settings / LUMORA_EXTRA_SCAN — not a builtin)";

/// Rust-style debug quoting of a text: in double quotes, with \\, \" and control characters escaped.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

/// Warns about two final roots that are one folder under two names (Pictures and ピクチャ,
/// Downloads and ダウンロード). Debug only; nothing is removed.
void warn_same_physical_folder(const std::vector<fs::path>& roots) {
  // Accepts the two names in either order, since the position of the roots in the list says
  // nothing about which language comes first.
  const auto pair_matches = [](std::string_view a, std::string_view b) {
    const auto one_way = [](std::string_view x, std::string_view y) {
      return (x == "Pictures" && y == "ピクチャ") || (x == "Downloads" && y == "ダウンロード");
    };
    return one_way(a, b) || one_way(b, a);
  };
  for (std::size_t i = 0; i < roots.size(); ++i) {
    const auto name_i = last_component(roots[i].native());
    if (!name_i || lossy_utf8(*name_i) != *name_i) continue;
    for (std::size_t j = i + 1; j < roots.size(); ++j) {
      const auto name_j = last_component(roots[j].native());
      if (!name_j || lossy_utf8(*name_j) != *name_j) continue;
      // The names are compared before the canonical forms because the latter need file-system
      // access; few pairs get that far.
      if (!pair_matches(*name_i, *name_j)) continue;
      const auto a = canonical_text(roots[i]);
      const auto b = canonical_text(roots[j]);
      // A root that cannot be canonicalised is never reported, as nothing shows that the two are
      // one folder.
      if (!a || !b || *a != *b) continue;
      write_diag_line("[get_scan_dirs] same physical folder (duplicate scan roots — consider removing one):");
      write_diag_line(fmt::format("    {}", path_lossy_text(roots[i])));
      write_diag_line(fmt::format("    {}", path_lossy_text(roots[j])));
    }
  }
}

}  // namespace

std::vector<std::string> current_scan_folders(shell::App& app) {
  // Through the settings loader, so an edit of settings.json by another program is seen here.
  return load_settings(app).scan_folders;
}

std::vector<fs::path> compute_scan_dirs(const std::vector<std::string>& scan_folders) {
  const bool debug = debug_enabled();

  // Roots are gathered in a fixed order: built-in ones, then the settings' folders, then
  // `LUMORA_EXTRA_SCAN`. The final prune runs over all of them together, so a folder from one
  // source can displace one from another.
  std::vector<fs::path> roots = default_scan_dirs();
  if (debug) {
    write_diag_line(fmt::format(
        "[get_scan_dirs] after default_scan_dirs(): {} builtin root(s) (see default + OneDrive subfolders, already "
        "pruned once)",
        roots.size()));
    for (const auto& root : roots) write_diag_line(fmt::format("    [builtin] {}", path_lossy_text(root)));
  }

  for (const auto& folder : scan_folders) {
    const std::string_view trimmed = existing_or_trimmed(folder);
    // Blank settings entries are skipped, so they never become an empty path among the roots.
    if (trimmed.empty()) continue;
    if (debug) write_diag_line(fmt::format("[get_scan_dirs] merge user settings.scan_folders: {}", trimmed));
    push_scan_root(roots, fs::path(std::string(trimmed)));
  }

  if (const auto extra = env_text("LUMORA_EXTRA_SCAN")) {
    if (debug) {
      write_diag_line(fmt::format("[get_scan_dirs] LUMORA_EXTRA_SCAN (semicolon/pipe separated): {}", debug_quoted(*extra)));
    }
    std::string_view rest = *extra;
    while (true) {
      const auto cut = rest.find_first_of(";|");
      // Without a further separator `cut` is `npos`, and `substr` takes the whole rest. The last
      // piece is therefore handled before the loop ends: "/a;/b|/c" gives "/a", "/b" and "/c", and
      // the empty piece in "/a;;/b" is skipped.
      const std::string_view piece = existing_or_trimmed(rest.substr(0, cut));
      if (!piece.empty()) {
        if (debug) write_diag_line(fmt::format("[get_scan_dirs] merge EXTRA_SCAN segment: {}", piece));
        push_scan_root(roots, fs::path(std::string(piece)));
      }
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
  }

  // Copied because the next line moves `roots` away, and the debug output needs the list as it was
  // before pruning.
  const std::vector<fs::path> before = roots;
  // The library scan appends the files of each root without comparing them across roots, so a root
  // left inside another would put its files in the list twice.
  std::vector<fs::path> result = dedupe_sorted_paths(std::move(roots));

  if (debug) {
    write_diag_line(fmt::format("[get_scan_dirs] final prune: {} -> {} root(s)", before.size(), result.size()));
    // Compared by key rather than by text, so a root kept under another spelling with the same key
    // is not reported as removed.
    std::unordered_set<std::string> kept;
    for (const auto& root : result) kept.insert(path_compare_key(root));
    for (const auto& root : before) {
      if (!kept.contains(path_compare_key(root))) {
        write_diag_line(
            fmt::format("    [removed by prune] {} (under another shorter scan root)", path_lossy_text(root)));
      }
    }
    write_diag_line(fmt::format("[get_scan_dirs] FINAL {} scan root(s):", result.size()));
    for (const auto& root : result) {
      const auto name = last_component(root.native());
      const std::string lower = name ? ascii_lower(*name) : std::string();
      // Only the last component counts: "/tmp" gets the note, "/tmp/photos" does not.
      const bool temp_like = lower == "tmp" || lower == "temp";
      write_diag_line(fmt::format("    {}{}", path_lossy_text(root), temp_like ? not_builtin_note : ""));
    }
    // Runs on the pruned list, so it reports only pairs that the prune has left standing.
    warn_same_physical_folder(result);
  }
  return result;
}

// Nothing is kept between calls: each one loads the settings and reads the environment again, so
// changed scan folders take effect at the next call.
std::vector<fs::path> get_scan_dirs(shell::App& app) { return compute_scan_dirs(current_scan_folders(app)); }

std::vector<std::string> get_effective_scan_roots(shell::App& app) {
  std::vector<std::string> out;
  // The order of `get_scan_dirs` is kept.
  for (const auto& root : get_scan_dirs(app)) out.push_back(path_to_slash_string(root));
  return out;
}

}  // namespace lumora
