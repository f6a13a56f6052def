// Reading EXIF: the field table as display texts, the orientation and capture times.
#include <algorithm>
#include <charconv>
#include <climits>
#include <ctime>

#include "core/command_table.hpp"
#include "core/path_keys.hpp"
#include "metadata/metadata.hpp"
#include "metadata/metadata_internal.hpp"

namespace lumora {

namespace {

/// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end of its year.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // March becomes month 0 and February month 11. Adding -3 to the unsigned month wraps around to
  // the right result, so 1 March gives day 0 of the year.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years, or 146097 days. For 1970-01-01 the year is 1969, era 4, yoe 369, doy 306
  // and doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must already be known to be 1..12, since it indexes the table directly.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : days[m - 1];
}

/// Reads an unsigned number of `min`..`max` digits at the front of `text`.
std::optional<std::int64_t> take_number(std::string_view& text, std::size_t min, std::size_t max) {
  std::size_t n = 0;
  while (n < text.size() && n < max && text[n] >= '0' && text[n] <= '9') ++n;
  // On failure the text is left untouched. Digits beyond the maximum stay in it, so "123" read as
  // a month takes 12 and then fails at the separator.
  if (n < min) return std::nullopt;
  std::int64_t value = 0;
  std::from_chars(text.data(), text.data() + n, value);
  text.remove_prefix(n);
  return value;
}

bool take_char(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) return false;
  text.remove_prefix(1);
  return true;
}

/// The zone's offset from UTC in seconds at the instant `t`.
long local_offset_at(std::int64_t t) {
  // The offset is asked for at a given instant because it differs between summer and winter time;
  // an instant that cannot be converted counts as UTC.
  const time_t instant = static_cast<time_t>(t);
  struct tm local {};
  if (::localtime_r(&instant, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

std::uint8_t exif_orientation_of(const ExifBlock& exif) {
  const Exiv2::Exifdatum* datum = find_tag(exif, 0x0112, "Image");
  // Cameras write SHORT; some tools write the same value as a LONG.
  if (datum == nullptr || datum->count() < 1) return 1;
  if (datum->typeId() != Exiv2::unsignedShort && datum->typeId() != Exiv2::unsignedLong) return 1;
  const long v = datum->toLong(0);
  if (v <= 0) return 1;
  // Clamped before narrowing, so a LONG of 257 gives 8 instead of wrapping to 1.
  return static_cast<std::uint8_t>(std::min<long>(v, 8));
}

}  // namespace

Result<ExifFieldMap> get_exif_all(std::string_view path) {
  const ExifFind found = find_exif(std::string(path));
  // A file that cannot be opened is an error, but one without EXIF succeeds with an empty map.
  if (found.open_error) return std::unexpected(*found.open_error);
  ExifFieldMap fields;
  if (!found.block) return fields;
  for (const auto& row : exif_field_rows()) {
    if (auto text = field_display_text(*found.block, row)) fields.emplace(row.key, std::move(*text));
  }
  return fields;
}

std::uint8_t get_exif_orientation(std::string_view path) {
  try {
    const ExifFind found = find_exif(std::string(path));
    if (found.block) return exif_orientation_of(*found.block);
  } catch (...) {
    // A tag exiv2 cannot convert: no orientation.
  }
  return 1;
}

std::optional<std::int64_t> parse_exif_datetime(std::string_view raw) {
  std::string_view text = trim_unicode_whitespace(raw);
  const auto blank = text.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  std::string date(text.substr(0, blank));
  // Both "2024:05:01" and "2024-05-01" are accepted this way. The view taken next points into this
  // local copy, which has to outlive the parsing.
  std::replace(date.begin(), date.end(), ':', '-');
  std::string_view d = date;
  std::string_view t = text.substr(blank + 1);
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);

  // Nine digits at most keep the later arithmetic in seconds far inside 64 bits.
  const auto year = take_number(d, 1, 9);
  if (!year || !take_char(d, '-')) return std::nullopt;
  const auto month = take_number(d, 1, 2);
  if (!month || !take_char(d, '-')) return std::nullopt;
  const auto day = take_number(d, 1, 2);
  if (!day || !d.empty()) return std::nullopt;
  const auto hour = take_number(t, 1, 2);
  if (!hour || !take_char(t, ':')) return std::nullopt;
  const auto minute = take_number(t, 1, 2);
  if (!minute || !take_char(t, ':')) return std::nullopt;
  const auto second = take_number(t, 1, 2);
  if (!second || !t.empty()) return std::nullopt;
  // The month is checked first because days_in_month relies on it.
  if (*month < 1 || *month > 12) return std::nullopt;
  if (*day < 1 || *day > days_in_month(*year, static_cast<unsigned>(*month))) return std::nullopt;
  // A leap second of 60 is let through here and counted as 59 below.
  if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

  // The wall-clock time counted as if it were UTC, then moved by the zone's offset at that
  // moment (checked once more so that a change of offset near the time is taken into account).
  const std::int64_t wall = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86400 +
                            *hour * 3600 + *minute * 60 + std::min<std::int64_t>(*second, 59);
  // Say the offset goes from +3600 to +7200 at 01:00 UTC. A wall time of 01:30 first finds 7200
  // and lands on 23:30 the day before, where the offset is 3600; the second pass then gives 00:30
  // UTC.
  const long first = local_offset_at(wall);
  std::int64_t utc = wall - first;
  if (const long second_offset = local_offset_at(utc); second_offset != first) utc = wall - second_offset;
  // Times before 1970 become 0, so a parsed result is never negative and callers may cast it to
  // unsigned.
  return utc > 0 ? utc : 0;
}

std::optional<std::int64_t> read_exif_timestamp(std::string_view path) {
  const auto fields = get_exif_all(path);
  if (!fields) return std::nullopt;
  for (const char* key : {"dateTimeOriginal", "dateTimeDigitized", "dateTime"}) {
    const auto it = fields->find(key);
    if (it == fields->end()) continue;
    // A text that does not parse sends the search on to the next key.
    if (auto seconds = parse_exif_datetime(trim_unicode_whitespace(it->second))) return seconds;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> read_exif_capture_time(const std::filesystem::path& path) {
  const ExifFind found = find_exif_by_content(path.native());
  if (!found.block) return std::nullopt;
  for (const char* key : {"dateTimeOriginal", "dateTimeDigitized", "dateTime"}) {
    const auto text = field_display_text(*found.block, key);
    if (!text) continue;
    const auto seconds = parse_exif_datetime(*text);
    // The first field present decides: if its text does not parse, the later ones are not tried,
    // unlike in read_exif_timestamp.
    if (!seconds) return std::nullopt;
    return static_cast<std::uint64_t>(*seconds);
  }
  return std::nullopt;
}

}  // namespace lumora
