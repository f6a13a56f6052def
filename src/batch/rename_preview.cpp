// Bulk rename preview: the folder's media files, their order, their new names and the conflicts.
#include "batch/rename.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <unordered_map>
#include <utility>

#include <date/tz.h>
#include <fmt/format.h>
#include <glib.h>

#include "core/atomic_file.hpp"
#include "core/local_zone.hpp"
#include "core/path_keys.hpp"
#include "library/library.hpp"
#include "metadata/metadata.hpp"

namespace lumora {
namespace {

namespace fs = std::filesystem;

/// Replaces every occurrence of `token` in `text`.
void replace_all(std::string& text, std::string_view token, std::string_view by) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, from)) {
    out.append(text, from, at - from);
    out.append(by);
    from = at + token.size();
  }
  if (from == 0) return;
  out.append(text, from);
  text = std::move(out);
}

/// True when the text is well-formed UTF-8.
bool is_utf8(std::string_view text) { return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr); }

/// The Unicode lower case of a name; a name that is not UTF-8 (its bytes are kept as they are)
/// has only its ASCII letters lowered.
std::string unicode_lower(std::string_view text) {
  if (!is_utf8(text)) return ascii_lower(text);
  gchar* lowered = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
  std::string out = lowered ? lowered : std::string(text);
  g_free(lowered);
  return out;
}

/// The label of `{folder}`: the last component of the folder text; "folder" when it has none.
std::string folder_label(std::string_view folder) {
  std::string_view text = folder;
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  const auto slash = text.rfind('/');
  std::string_view last = slash == std::string_view::npos ? text : text.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return "folder";
  return std::string(last);
}

/// Modification time in whole seconds since 1970; nothing when unreadable or before 1970.
std::optional<std::int64_t> modified_seconds(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

/// One listed media file.
struct Listed {
  fs::path path;
  struct stat st {};
  std::string name_key;  ///< the lower-cased name, for the name order
  std::int64_t time = 0;  ///< the sort time of "exif_date" or "modified"
};

/// "%Y%m%d" or "%Y%m%d_%H%M%S" of a local civil time given as seconds of the local clock.
std::string civil_text(std::int64_t local, bool with_time) {
  using namespace std::chrono;
  const auto day = date::floor<date::days>(date::local_seconds{seconds{local}});
  const date::year_month_day ymd{day};
  const int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999) return {};
  std::string text = fmt::format("{:04}{:02}{:02}", year, static_cast<unsigned>(ymd.month()),
                                 static_cast<unsigned>(ymd.day()));
  if (with_time) {
    const std::int64_t in_day = local - static_cast<std::int64_t>(day.time_since_epoch().count()) * 86400;
    text += fmt::format("_{:02}{:02}{:02}", in_day / 3600, in_day / 60 % 60, in_day % 60);
  }
  return text;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const RenamePreviewItem& item) {
  out = nlohmann::ordered_json::object();
  out["original"] = item.original;
  out["newName"] = item.newName;
  out["conflict"] = item.conflict;
}

std::string format_rename_date(std::int64_t seconds, bool with_time, const date::time_zone* zone) {
  // Years 0 to 9999 with a day to spare for any zone's offset; outside them the zone database
  // has nothing to say and the text has no four-digit year.
  constexpr std::int64_t kFirst = -62167219200 - 86400, kLast = 253402300799 + 86400;
  if (seconds < kFirst || seconds > kLast) return {};
  if (!zone) zone = local_zone();
  std::int64_t offset = 0;
  if (zone) {
    const auto info = zone->get_info(date::sys_seconds{std::chrono::seconds{seconds}});
    offset = info.offset.count();
  }
  return civil_text(seconds + offset, with_time);
}

bool same_name_ignoring_case(std::string_view a, std::string_view b) {
  return unicode_lower(a) == unicode_lower(b);
}

std::string build_rename_name(std::string_view pattern, const RenameFields& f) {
  std::string name(pattern);
  replace_all(name, "{datetime}", f.datetime);
  replace_all(name, "{date}", f.date);
  replace_all(name, "{counter4}", fmt::format("{:04}", f.counter));
  replace_all(name, "{counter3}", fmt::format("{:03}", f.counter));
  replace_all(name, "{counter2}", fmt::format("{:02}", f.counter));
  replace_all(name, "{name}", f.stem);
  replace_all(name, "{ext}", f.ext);
  replace_all(name, "{folder}", f.folder);
  for (char& c : name) {
    switch (c) {
      case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|': case '\0':
        c = '_';
        break;
      default:
        break;
    }
  }
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  name = std::string(trim_unicode_whitespace(name));
  if (name.empty()) name = "file";
  if (!f.ext.empty() && !ascii_lower(name).ends_with("." + f.ext)) name += "." + f.ext;
  return name;
}

std::expected<std::vector<RenamePreviewItem>, std::string> preview_bulk_rename(const std::string& folder_text,
                                                                               const std::string& pattern,
                                                                               std::uint32_t start_index,
                                                                               const std::string& sort_by) {
  const std::string folder_trimmed(existing_or_trimmed(folder_text));
  const fs::path folder(folder_trimmed);
  std::error_code ec;
  if (folder_trimmed.empty() || !fs::is_directory(folder, ec)) return std::unexpected("フォルダが見つかりません");
  const std::string label = folder_label(folder_trimmed);

  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  std::vector<Listed> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (!is_media_path(path)) continue;
    Listed item;
    item.path = path;
    if (::stat(path.c_str(), &item.st) != 0 || !S_ISREG(item.st.st_mode)) continue;
    files.push_back(std::move(item));
  }

  const bool wants_time = pattern.find("{date") != std::string::npos;  // {date} and {datetime}
  const date::time_zone* zone = wants_time ? local_zone() : nullptr;
  // A file's time: its EXIF capture time, else its modification time, else 0. Each is read once
  // and kept, which gives the order that reading both times at every comparison would give.
  std::vector<std::optional<std::int64_t>> times(files.size());
  auto file_time = [&](std::size_t i) {
    if (!times[i]) {
      const auto captured = read_exif_timestamp(path_to_slash_string(files[i].path));
      times[i] = captured ? std::max<std::int64_t>(*captured, 0) : modified_seconds(files[i].st).value_or(0);
    }
    return *times[i];
  };
  std::vector<std::size_t> order(files.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (sort_by == "exif_date" || sort_by == "modified") {
    const bool exif = sort_by == "exif_date";
    for (std::size_t i = 0; i < files.size(); ++i)
      files[i].time = exif ? file_time(i) : modified_seconds(files[i].st).value_or(0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return files[a].time < files[b].time; });
  } else {
    for (auto& f : files) f.name_key = unicode_lower(path_to_slash_string(f.path.filename()));
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return files[a].name_key < files[b].name_key; });
  }

  std::vector<RenamePreviewItem> rows;
  rows.reserve(files.size());
  std::vector<bool> unusable;  // the new name is too long
  unusable.reserve(files.size());
  std::uint32_t counter = start_index;
  for (const std::size_t i : order) {
    const fs::path& path = files[i].path;
    RenameFields fields;
    fields.counter = counter;
    fields.folder = label;
    fields.stem = path_to_slash_string(path.stem());
    const std::string ext = path.extension().native();
    if (ext.size() > 1) fields.ext = unicode_lower(ext.substr(1));
    if (wants_time) {
      const std::int64_t t = file_time(i);
      fields.date = format_rename_date(t, false, zone);
      fields.datetime = format_rename_date(t, true, zone);
    }
    RenamePreviewItem row{path_to_slash_string(path), build_rename_name(pattern, fields), false};
    unusable.push_back(row.newName.size() > 255);
    rows.push_back(std::move(row));
    if (counter != kRenameCounterMax) ++counter;
  }

  std::unordered_map<std::string, std::size_t> counts;
  for (const auto& row : rows) ++counts[path_compare_key(fs::path(row.newName))];
  for (std::size_t r = 0; r < rows.size(); ++r) {
    auto& row = rows[r];
    if (unusable[r] || counts[path_compare_key(fs::path(row.newName))] > 1) {
      row.conflict = true;
      continue;
    }
    const fs::path target = folder / row.newName;
    struct stat there {};
    if (::lstat(target.c_str(), &there) != 0) continue;
    if (path_compare_key(target) == path_compare_key(fs::path(row.original))) continue;
    // On a case-insensitive file system another spelling of the own name is the file itself.
    const struct stat& own = files[order[r]].st;
    struct stat followed {};
    const bool same_file = ::stat(target.c_str(), &followed) == 0 && followed.st_dev == own.st_dev &&
                           followed.st_ino == own.st_ino && !S_ISLNK(there.st_mode) &&
                           same_name_ignoring_case(row.newName, files[order[r]].path.filename().native());
    row.conflict = !same_file;
  }
  return rows;
}

}  // namespace lumora
