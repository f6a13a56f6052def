// Timeline sort times (EXIF capture dates through the reader the metadata subsystem hands in)
// and the timeline's day groups.
//
// EXIF date-times carry no zone: they are read as wall-clock times of the machine's local zone
// (TZ, else the system's), and days are cut at local midnight.
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <climits>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "library/content_digests.hpp"
#include "library/library_internal.hpp"
#include "core/diagnostics.hpp"
#include "core/path_keys.hpp"
#include "shell/shell.hpp"

namespace lumora {

namespace {

constexpr std::size_t hydration_yield_every = 64;

/// The civil date of a day number since 1970-01-01 (H. Hinnant's civil_from_days).
struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
  bool operator==(const CivilDate&) const = default;
};
CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

/// The sort time as `timeline_day_text` reads it.
std::int64_t clamped_instant(std::uint64_t seconds) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(seconds, static_cast<std::uint64_t>(INT64_MAX / 2)));
}

/// The local dates of many instants at few calls of localtime_r: the zone's offset is read at
/// both ends of an instant's hour, and when `localtime_r` at both ends is exactly the UTC time
/// moved by one same offset (no change of offset, no leap second there), every instant of that
/// hour is dated by arithmetic. Anywhere else `dated` answers nothing and the caller asks
/// `timeline_day_text`. The last hour is remembered, which suits instants in sorted order.
class LocalDates {
 public:
  std::optional<CivilDate> dated(std::int64_t t) {
    const std::int64_t hour = t / 3600;  // t is never negative
    if (hour != hour_) {
      hour_ = hour;
      uniform_ = measure(hour * 3600);
    }
    if (!uniform_) return std::nullopt;
    return civil_from_days((t + offset_) / 86400);
  }

 private:
  /// The broken-down local time of `t` is the UTC time of `t + offset`.
  static bool plain_at(std::int64_t t, long& offset) {
    const time_t instant = static_cast<time_t>(t);
    struct tm local {};
    if (::localtime_r(&instant, &local) == nullptr) return false;
    if (local.tm_year > INT_MAX - 1900) return false;  // the year's text is left to timeline_day_text
    offset = local.tm_gmtoff;
    const std::int64_t shifted = t + offset;
    if (shifted < 0) return false;
    const CivilDate date = civil_from_days(shifted / 86400);
    const std::int64_t in_day = shifted % 86400;
    return date.year == static_cast<std::int64_t>(local.tm_year) + 1900 &&
           date.month == static_cast<unsigned>(local.tm_mon + 1) && date.day == static_cast<unsigned>(local.tm_mday) &&
           in_day / 3600 == local.tm_hour && in_day / 60 % 60 == local.tm_min && in_day % 60 == local.tm_sec;
  }

  bool measure(std::int64_t start) {
    long first = 0, last = 0;
    if (!plain_at(start, first) || !plain_at(start + 3599, last) || first != last) return false;
    offset_ = first;
    return true;
  }

  std::int64_t hour_ = -1;
  bool uniform_ = false;
  long offset_ = 0;
};

std::atomic<CaptureTimeReader> capture_time_reader{nullptr};

bool has_pdf_extension(std::string_view path) {
  const auto name = last_component(path);
  if (!name) return false;
  const auto dot = name->rfind('.');
  return dot != std::string_view::npos && dot != 0 && ascii_lower(name->substr(dot + 1)) == "pdf";
}

/// The new sort time of one entry: its EXIF capture date, else `modified`.
std::uint64_t sort_time_for(const ImageEntry& entry, bool debug) {
  if (has_pdf_extension(entry.path)) return entry.modified;  // documents are never opened here
  if (auto captured = timeline_capture_time(entry.path)) return *captured;
  if (debug) write_diag_line(fmt::format("[EXIF ERROR] path={}", entry.path));
  return entry.modified;
}

/// What tells files apart on the timeline: the identity key (kept only when it differs from the
/// entry's path, which it seldom does) and the size and time of the content key.
struct FileKeys {
  std::string identity;
  bool identity_is_path = false;
  std::uint64_t size = 0;
  std::uint64_t modified = 0;
  std::size_t identity_hash = 0;  ///< of the identity key's text
  std::size_t content_hash = 0;   ///< of the content key
};

/// The content key "stm:{size}:{time}", or "stm:{size}:{time}:{identity}" when either is 0,
/// compared as the text would be: the identity counts only where size or time is 0.
bool plain_content(const FileKeys& k) { return k.size != 0 && k.modified != 0; }

/// A hash's bits spread over the whole word (a product with the golden ratio), so that its low
/// bits index a table well even when the hash itself is a plain number.
std::size_t spread(std::size_t h) { return static_cast<std::size_t>((h ^ (h >> 29)) * 0x9E3779B97F4A7C15ull); }

/// Which entries are the first of their key, in list order: an open-addressing table of entry
/// indexes whose keys' hashes were computed beforehand, so the in-order pass only probes.
class FirstOfKey {
 public:
  explicit FirstOfKey(std::size_t n) {
    const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(16, 2 * n));
    slots_.assign(capacity, empty);
    mask_ = capacity - 1;
  }
  /// The entry already in for which `same(other)` holds; else entry `index`, with key hash
  /// `hash`, goes in and is the answer.
  template <class Same>
  std::uint32_t first(std::size_t hash, std::uint32_t index, const Same& same) {
    for (std::size_t at = (hash >> 7) & mask_;; at = (at + 1) & mask_) {
      const std::uint32_t slot = slots_[at];
      if (slot == empty) {
        slots_[at] = index;
        return index;
      }
      if (same(slot)) return slot;
    }
  }

 private:
  static constexpr std::uint32_t empty = UINT32_MAX;
  std::vector<std::uint32_t> slots_;
  std::size_t mask_ = 0;
};

FileKeys file_keys(const ImageEntry& entry, CanonicalCache& canonical) {
  FileKeys keys;
  const std::string_view trimmed = existing_or_trimmed(entry.path);
  if (trimmed.size() == entry.path.size()) {
    const auto facts = entry.scanned_plain_file ? canonical.recorded_file(entry.path, entry.size, entry.modified)
                                                : canonical.file(entry.path);
    keys.identity = path_identity_key(facts.canonical ? std::string(*facts.canonical) : entry.path);
    if (facts.has_metadata) {
      keys.size = facts.size;
      keys.modified = facts.modified;
    }
  } else {
    // A path with blanks at its ends: the key and the metadata come from the trimmed text.
    const auto resolved = resolve_input_path(trimmed);
    keys.identity = path_identity_key(path_to_slash_string(resolved));
    struct stat st {};
    if (::stat(resolved.c_str(), &st) == 0) {
      keys.size = static_cast<std::uint64_t>(st.st_size);
      keys.modified = seconds_since_epoch(st.st_mtim);
    }
  }
  if (keys.identity == entry.path) {
    keys.identity_is_path = true;
    std::string().swap(keys.identity);
  }
  return keys;
}

/// The keys of every entry. The metadata queries dominate on big lists, so they are spread over
/// a few threads, each with its own canonical-folder memo; the result is the same in any case.
std::vector<FileKeys> gather_file_keys(const std::vector<ImageEntry>& entries) {
  constexpr std::size_t per_thread_minimum = 4096;
  const std::size_t n = entries.size();
  std::vector<FileKeys> keys(n);
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t workers = std::clamp<std::size_t>(n / per_thread_minimum, 1, std::min<std::size_t>(cores, 8));
  const std::size_t chunk = (n + workers - 1) / workers;
  const auto work = [&](std::size_t begin) {
    CanonicalCache canonical;
    const std::size_t end = std::min(n, begin + chunk);
    for (std::size_t i = begin; i < end; ++i) {
      FileKeys& k = keys[i];
      k = file_keys(entries[i], canonical);
      const std::string_view identity = k.identity_is_path ? std::string_view(entries[i].path) : k.identity;
      k.identity_hash = spread(std::hash<std::string_view>{}(identity));
      std::size_t content = spread(k.size * 1000003u ^ k.modified);
      if (!plain_content(k)) content = spread(content ^ k.identity_hash);
      k.content_hash = content;
    }
  };
  {
    std::vector<std::jthread> helpers;  // joined at the end of this block
    for (std::size_t w = 1; w < workers; ++w) helpers.emplace_back(work, w * chunk);
    work(0);
  }
  return keys;
}

/// The identity key's text of entry `i`.
std::string_view identity_of(const std::vector<ImageEntry>& entries, const std::vector<FileKeys>& keys, std::size_t i) {
  return keys[i].identity_is_path ? std::string_view(entries[i].path) : std::string_view(keys[i].identity);
}

/// Marks an entry that names a file an earlier entry names.
constexpr std::uint32_t same_file = UINT32_MAX;

/// For each entry, in list order: `same_file` when an earlier entry names the same file, else
/// the first of the remaining entries with its content key (the entry itself when it is that one).
std::vector<std::uint32_t> first_of_each_content(const std::vector<ImageEntry>& entries, const std::vector<FileKeys>& keys) {
  const std::size_t n = entries.size();
  std::vector<std::uint32_t> firsts(n, same_file);
  FirstOfKey identities(n);
  FirstOfKey contents(n);
  for (std::size_t i = 0; i < n; ++i) {
    const FileKeys& k = keys[i];
    const auto index = static_cast<std::uint32_t>(i);
    const std::string_view identity = identity_of(entries, keys, i);
    const std::uint32_t named = identities.first(k.identity_hash, index, [&](std::uint32_t j) {
      return keys[j].identity_hash == k.identity_hash && identity_of(entries, keys, j) == identity;
    });
    if (named != index) continue;
    const bool plain = plain_content(k);
    firsts[i] = contents.first(k.content_hash, index, [&](std::uint32_t j) {
      const FileKeys& o = keys[j];
      return o.content_hash == k.content_hash && o.size == k.size && o.modified == k.modified &&
             (plain || identity_of(entries, keys, j) == identity);
    });
  }
  return firsts;
}

/// Which entries the day groups list: each file once, and of files that share a content key
/// (copies, or different files of one size written in one second) each whose bytes differ from
/// those of every file of that key listed before it. Only files that share a key are read; one
/// that cannot be read is listed.
std::vector<char> listed_entries(const std::vector<ImageEntry>& entries, const std::vector<FileKeys>& keys) {
  const std::size_t n = entries.size();
  const std::vector<std::uint32_t> firsts = first_of_each_content(entries, keys);
  std::vector<char> listed(n, 0);
  std::vector<char> shared;  // by the first entry of a key: another entry has that key too
  for (std::size_t i = 0; i < n; ++i) {
    if (firsts[i] == same_file) continue;
    listed[i] = 1;
    if (firsts[i] == i) continue;
    if (shared.empty()) shared.assign(n, 0);
    shared[firsts[i]] = 1;
  }
  if (shared.empty()) return listed;

  std::vector<std::uint32_t> twins;
  std::vector<DigestRequest> requests;
  for (std::size_t i = 0; i < n; ++i) {
    if (firsts[i] == same_file || !shared[firsts[i]]) continue;
    twins.push_back(static_cast<std::uint32_t>(i));
    requests.push_back({resolve_input_path(existing_or_trimmed(entries[i].path)), std::string(identity_of(entries, keys, i)),
                        keys[i].size, keys[i].modified});
  }
  const auto digests = content_digests(requests);
  std::set<std::pair<std::uint32_t, ContentDigest>> seen;  // (first entry of the key, bytes listed)
  for (std::size_t t = 0; t < twins.size(); ++t) {
    if (digests[t] && !seen.emplace(firsts[twins[t]], *digests[t]).second) listed[twins[t]] = 0;
  }
  return listed;
}

}  // namespace

void set_capture_time_reader(CaptureTimeReader reader) { capture_time_reader.store(reader); }

std::optional<std::uint64_t> timeline_capture_time(std::string_view path) {
  if (has_pdf_extension(path)) return std::nullopt;
  const CaptureTimeReader reader = capture_time_reader.load();
  if (!reader) return std::nullopt;
  return reader(resolve_input_path(path));
}

std::string timeline_day_text(std::uint64_t seconds) {
  const auto clamped = std::min<std::uint64_t>(seconds, static_cast<std::uint64_t>(INT64_MAX / 2));
  const time_t instant = static_cast<time_t>(clamped);
  struct tm local {};
  if (::localtime_r(&instant, &local) == nullptr) return "1970/01/01";
  return fmt::format("{:04}/{:02}/{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

void to_json(nlohmann::ordered_json& out, const DateGroup& group) {
  out = nlohmann::ordered_json::object();
  out["date"] = group.date;
  out["paths"] = group.paths;
  out["total"] = group.total;
}

void hydrate_timeline_task(ImageList& list) {
  const bool debug = debug_enabled();
  std::vector<ImageEntry> copy;
  {
    std::lock_guard lock(list.mutex);
    copy = list.entries;
  }

  std::unordered_map<std::string, std::uint64_t> sort_times;
  sort_times.reserve(copy.size());
  for (std::size_t i = 0; i < copy.size(); ++i) {
    if (i > 0 && i % hydration_yield_every == 0) std::this_thread::yield();
    sort_times[copy[i].path] = sort_time_for(copy[i], debug);
  }
  copy.clear();

  // Merged by path into the list as it is now, so that entries added or removed meanwhile
  // (the watcher, a delete) are neither lost nor brought back.
  std::lock_guard lock(list.mutex);
  for (auto& entry : list.entries) {
    if (auto it = sort_times.find(entry.path); it != sort_times.end()) entry.timeline_sort_ts = it->second;
  }
  sort_newest_first(list.entries, &ImageEntry::timeline_sort_ts);
}

void hydrate_timeline_sort_timestamps(shell::App& app) {
  auto list = app.state_of<ImageList>();
  shell::App handle = app;
  // The whole pass, event included, runs on the blocking pool: no task of the shared runtime
  // waits on it.
  app.spawn_blocking([handle, list]() mutable {
    try {
      hydrate_timeline_task(*list);
    } catch (...) {
      // A failed run still ends with the event; the list keeps what it had.
    }
    handle.emit("timeline_hydrated", nullptr);
  });
}

std::vector<DateGroup> build_date_groups(std::vector<ImageEntry> entries) {
  sort_newest_first(entries, &ImageEntry::timeline_sort_ts);
  const std::vector<char> listed = listed_entries(entries, gather_file_keys(entries));

  std::map<std::string, std::vector<std::size_t>> days;
  LocalDates dates;
  CivilDate current_date{};
  std::vector<std::size_t>* current = nullptr;  // the group of `current_date`
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!listed[i]) continue;
    // Runs of one day are common in sorted order: the day's text and group are looked up once.
    const std::int64_t t = clamped_instant(entries[i].timeline_sort_ts);
    const auto date = dates.dated(t);
    if (date && current != nullptr && *date == current_date) {
      current->push_back(i);
      continue;
    }
    std::string text;
    if (date) {
      text = fmt::format("{:04}/{:02}/{:02}", date->year, date->month, date->day);
      current_date = *date;
    } else {
      text = timeline_day_text(entries[i].timeline_sort_ts);
    }
    auto& group = days[std::move(text)];
    group.push_back(i);
    current = date ? &group : nullptr;
  }

  std::vector<DateGroup> groups;
  groups.reserve(days.size());
  for (auto it = days.rbegin(); it != days.rend(); ++it) {
    DateGroup group;
    group.date = it->first;
    group.total = it->second.size();
    group.paths.reserve(it->second.size());
    for (const std::size_t i : it->second) group.paths.push_back(std::move(entries[i].path));
    groups.push_back(std::move(group));
  }
  return groups;
}

}  // namespace lumora
