// The GPS records' one JSON form, time texts as seconds, and the small helpers of the exports.
#include <charconv>
#include <cmath>

#include <date/date.h>
#include <fmt/format.h>

#include "core/command_table.hpp"
#include "gps/gps.hpp"

namespace lumora {

namespace {

// Converts GPS records to and from JSON and turns time texts into seconds since 1970. Writing goes
// through the to_json overloads, which store a non-finite number as null. Reading goes through
// RecordReader, which takes the fields in a fixed order so that the same calls serve an object or
// an array, and keeps the first error. The list readers parse a text and pass each element to its
// record's reader. Time texts are eaten from the front by a Cursor, and the strict and loose
// parsers both end in civil_seconds.
nlohmann::ordered_json number_or_null(double v) {
  if (!std::isfinite(v)) return nullptr;
  return v;
}

// --- reading ---------------------------------------------------------------------------------

GpsResult<double> read_f64(const nlohmann::json& v) {
  // Whole numbers pass too, so 35 reads as 35.0. A null is refused, so a lat or lon written as
  // null does not read back.
  if (!v.is_number()) return std::unexpected(json_type_mismatch(v, "f64"));
  return v.get<double>();
}
GpsResult<std::optional<double>> read_opt_f64(const nlohmann::json& v) {
  // Null means no value here and is not an error, unlike in read_f64.
  if (v.is_null()) return std::optional<double>{};
  auto d = read_f64(v);
  if (!d) return std::unexpected(d.error());
  return std::optional<double>(*d);
}
GpsResult<std::string> read_text(const nlohmann::json& v) {
  if (!v.is_string()) return std::unexpected(json_type_mismatch(v, "a string"));
  return v.get<std::string>();
}
GpsResult<bool> read_bool(const nlohmann::json& v) {
  // Only true and false are taken; 0 and 1 are a type mismatch.
  if (!v.is_boolean()) return std::unexpected(json_type_mismatch(v, "a boolean"));
  return v.get<bool>();
}
GpsResult<std::vector<GpsPoint>> read_points(const nlohmann::json& v) {
  if (!v.is_array()) return std::unexpected(json_type_mismatch(v, "a sequence"));
  std::vector<GpsPoint> out;
  out.reserve(v.size());
  for (const auto& p : v) {
    // The first bad point ends the whole list with that point's error; no partial list is
    // returned.
    auto point = gps_point_from_json(p);
    if (!point) return std::unexpected(point.error());
    out.push_back(std::move(*point));
  }
  return out;
}

/// The fields of a record in table order: its value in an object, or the element of an array.
/// `optional` fields may be missing from an object.
class RecordReader {
 public:
  // Keeps a reference to the value, which must outlive the reader. Errors are stored, not thrown,
  // and the first take then returns false. An array must hold every field, even the optional one:
  // a GpsPoint of three elements gives "invalid length 3, expected struct GpsPoint with 4
  // elements".
  RecordReader(const nlohmann::json& value, std::string_view record, std::size_t fields)
      : value_(value) {
    if (value.is_array()) {
      if (value.size() != fields)
        error_ = fmt::format("invalid length {}, expected struct {} with {} elements", value.size(), record, fields);
    } else if (!value.is_object()) {
      error_ = json_type_mismatch(value, fmt::format("struct {}", record));
    }
  }
  /// The field's value; nullptr when it may be missing and is.
  const nlohmann::json* field(std::string_view name, bool optional = false) {
    if (error_) return nullptr;
    // Each call moves one place on, so for an array the order of the calls decides which element
    // is read. The constructor's length check keeps the index in range as long as there are no
    // more calls than the field count passed to it.
    const std::size_t index = next_++;
    if (value_.is_array()) return &value_[index];
    // Objects are looked up by name, so their key order does not matter and unknown keys are
    // ignored.
    const auto it = value_.find(name);
    if (it != value_.end()) return &*it;
    if (!optional) error_ = fmt::format("missing field `{}`", name);
    return nullptr;
  }
  // On false, error() is set and `out` is unchanged. The callers rely on this when they
  // dereference error() after a failed chain.
  template <class T>
  bool take(std::string_view name, GpsResult<T> (*read)(const nlohmann::json&), T& out) {
    const nlohmann::json* v = field(name);
    if (v == nullptr) return false;
    auto r = read(*v);
    if (!r) {
      error_ = r.error();
      return false;
    }
    out = std::move(*r);
    return true;
  }
  bool take_ele(std::optional<double>& out) {
    if (error_) return false;
    const nlohmann::json* v = field("ele", true);
    // A missing "ele" in an object leaves `out` as it was and counts as success, since an optional
    // field sets no error.
    if (v == nullptr) return !error_;
    auto r = read_opt_f64(*v);
    if (!r) {
      error_ = r.error();
      return false;
    }
    out = *r;
    return true;
  }
  const std::optional<std::string>& error() const { return error_; }

 private:
  const nlohmann::json& value_;
  std::size_t next_ = 0;
  std::optional<std::string> error_;
};

// --- time texts ------------------------------------------------------------------------------

/// A cursor over a time text.
struct Cursor {
  std::string_view s;
  bool done() const { return s.empty(); }
  bool eat(char c) {
    if (s.empty() || s.front() != c) return false;
    s.remove_prefix(1);
    return true;
  }
  /// Exactly n digits.
  std::optional<int> fixed(std::size_t n) {
    if (s.size() < n) return std::nullopt;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    s.remove_prefix(n);
    return v;
  }
  /// min..max digits, as many as stand there.
  std::optional<std::int64_t> digits(std::size_t min, std::size_t max) {
    // Takes as many digits as it can up to `max`: with digits(1, 2), "123" gives 12 and leaves
    // "3", which then fails at the separator expected next.
    std::size_t n = 0;
    while (n < s.size() && n < max && s[n] >= '0' && s[n] <= '9') ++n;
    if (n < min) return std::nullopt;
    std::int64_t v = 0;
    // A run too long for 64 bits leaves v at 0. Only the fraction of a second is read without a
    // length limit, and its value is not used.
    std::from_chars(s.data(), s.data() + n, v);
    s.remove_prefix(n);
    return v;
  }
};

/// Seconds since 1970 of a UTC calendar time; none for an impossible date or time.
std::optional<std::int64_t> civil_seconds(std::int64_t y, std::int64_t mo, std::int64_t d, std::int64_t h,
                                          std::int64_t mi, std::int64_t s) {
  // Hours, minutes and seconds need no lower bound, as the callers pass plain digit runs. Second
  // 60 passes for the leap second handled below.
  if (y < -262143 || y > 262143 || mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  const date::year_month_day ymd{date::year{static_cast<int>(y)}, date::month{static_cast<unsigned>(mo)},
                                 date::day{static_cast<unsigned>(d)}};
  // Catches days the month does not have, such as 2023-02-29.
  if (!ymd.ok()) return std::nullopt;
  // A leap second counts as the last second of its minute.
  const std::int64_t days = date::sys_days{ymd}.time_since_epoch().count();
  // 1970-01-02 00:00:10 gives 1 * 86400 + 10 = 86410, and 23:59:60 gives the same value as
  // 23:59:59.
  return days * 86400 + h * 3600 + mi * 60 + std::min<std::int64_t>(s, 59);
}

struct DateTimeParts {
  std::int64_t y, mo, d, h, mi, s;
};

/// Date and time of the strftime patterns: %Y (optional sign, at least one digit), the other
/// fields one or two digits, `sep` between date and time.
std::optional<DateTimeParts> loose_date_time(Cursor& c, char sep) {
  // Accepts unpadded fields such as "2024-5-3T9:05:07". On failure the cursor may stand in the
  // middle of the text, so callers give up and do not try another pattern with it.
  DateTimeParts p{};
  const bool negative = c.eat('-');
  if (!negative) c.eat('+');
  const auto y = c.digits(1, 9);
  if (!y) return std::nullopt;
  p.y = negative ? -*y : *y;
  std::optional<std::int64_t> mo, d, h, mi, s;
  if (!c.eat('-') || !(mo = c.digits(1, 2)) || !c.eat('-') || !(d = c.digits(1, 2)) || !c.eat(sep) ||
      !(h = c.digits(1, 2)) || !c.eat(':') || !(mi = c.digits(1, 2)) || !c.eat(':') || !(s = c.digits(1, 2)))
    return std::nullopt;
  p.mo = *mo, p.d = *d, p.h = *h, p.mi = *mi, p.s = *s;
  return p;
}

std::optional<std::int64_t> pattern_utc(std::string_view text, char sep, bool z) {
  Cursor c{text};
  const auto p = loose_date_time(c, sep);
  // Text left over after the pattern makes it fail, so a fraction or an offset is never dropped
  // silently.
  if (!p || (z && !c.eat('Z')) || !c.done()) return std::nullopt;
  return civil_seconds(p->y, p->mo, p->d, p->h, p->mi, p->s);
}

/// "%Y-%m-%dT%H:%M:%S%#z": +09, +0900, +09:00 or Z.
std::optional<std::int64_t> pattern_permissive_offset(std::string_view text) {
  Cursor c{text};
  const auto p = loose_date_time(c, 'T');
  if (!p) return std::nullopt;
  std::int64_t offset = 0;
  if (!c.eat('Z')) {
    const bool minus = c.eat('-');
    if (!minus && !c.eat('+')) return std::nullopt;
    const auto hh = c.fixed(2);
    if (!hh) return std::nullopt;
    std::int64_t mm = 0;
    if (!c.done()) {
      // The colon is optional, but once it is there two minute digits must follow: "+09:" is
      // refused.
      c.eat(':');
      const auto m = c.fixed(2);
      if (!m || *m > 59) return std::nullopt;
      mm = *m;
    }
    if (*hh > 23) return std::nullopt;
    offset = (*hh * 3600 + mm * 60) * (minus ? -1 : 1);
  }
  if (!c.done()) return std::nullopt;
  const auto utc = civil_seconds(p->y, p->mo, p->d, p->h, p->mi, p->s);
  if (!utc) return std::nullopt;
  // A zone ahead of UTC has a positive offset, so it is subtracted: 10:15:30+0900 is 01:15:30 UTC.
  return *utc - offset;
}

}  // namespace

// --- writing -----------------------------------------------------------------------------------

void to_json(nlohmann::ordered_json& out, const GpsPoint& point) {
  out = nlohmann::ordered_json::object();
  out["lat"] = number_or_null(point.lat);
  out["lon"] = number_or_null(point.lon);
  out["time"] = point.time;
  // The key is left out when there is no elevation, which take_ele accepts on reading.
  if (point.ele) out["ele"] = number_or_null(*point.ele);
}

void to_json(nlohmann::ordered_json& out, const GpsSegment& segment) {
  out = nlohmann::ordered_json::object();
  out["startTime"] = segment.startTime;
  out["endTime"] = segment.endTime;
  // The reference points into `out`, and an ordered_json object keeps its members in a vector.
  // Adding another key to `out` while `points` is in use could move them and leave it dangling.
  auto& points = out["points"] = nlohmann::ordered_json::array();
  for (const auto& p : segment.points) points.push_back(p);
}

void to_json(nlohmann::ordered_json& out, const PhotoGpsResult& result) {
  out = nlohmann::ordered_json::object();
  out["path"] = result.path;
  out["lat"] = number_or_null(result.lat);
  out["lon"] = number_or_null(result.lon);
  out["time"] = result.time;
  out["matched"] = result.matched;
  out["skipped"] = result.skipped;
  if (result.ele) out["ele"] = number_or_null(*result.ele);
}

GpsResult<GpsPoint> gps_point_from_json(const nlohmann::json& value) {
  RecordReader r(value, "GpsPoint", 4);
  GpsPoint p;
  // The chain follows the array form's element order and stops at the first failure, so a new
  // field needs its place here and a new count above.
  if (r.take("lat", read_f64, p.lat) && r.take("lon", read_f64, p.lon) && r.take("time", read_text, p.time) &&
      r.take_ele(p.ele))
    return p;
  return std::unexpected(*r.error());
}

GpsResult<GpsSegment> gps_segment_from_json(const nlohmann::json& value) {
  RecordReader r(value, "GpsSegment", 3);
  GpsSegment s;
  if (r.take("startTime", read_text, s.startTime) && r.take("endTime", read_text, s.endTime) &&
      r.take("points", read_points, s.points))
    return s;
  return std::unexpected(*r.error());
}

GpsResult<PhotoGpsResult> photo_gps_result_from_json(const nlohmann::json& value) {
  RecordReader r(value, "PhotoGpsResult", 7);
  PhotoGpsResult p;
  if (r.take("path", read_text, p.path) && r.take("lat", read_f64, p.lat) && r.take("lon", read_f64, p.lon) &&
      r.take("time", read_text, p.time) && r.take("matched", read_bool, p.matched) &&
      r.take("skipped", read_bool, p.skipped) && r.take_ele(p.ele))
    return p;
  return std::unexpected(*r.error());
}

namespace {

template <class T>
GpsResult<std::vector<T>> list_from_text(std::string_view text, GpsResult<T> (*read)(const nlohmann::json&)) {
  // With exceptions turned off, broken JSON comes back as a discarded value, which has to be
  // tested before any other use.
  const nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return std::unexpected(std::string("not a JSON text"));
  if (!value.is_array()) return std::unexpected(json_type_mismatch(value, "a sequence"));
  std::vector<T> out;
  for (const auto& element : value) {
    auto record = read(element);
    // One bad record refuses the whole text, while an empty array gives an empty list.
    if (!record) return std::unexpected(record.error());
    out.push_back(std::move(*record));
  }
  return out;
}

}  // namespace

GpsResult<std::vector<GpsSegment>> gps_segments_from_text(std::string_view text) {
  return list_from_text<GpsSegment>(text, gps_segment_from_json);
}

GpsResult<std::vector<PhotoGpsResult>> photo_gps_results_from_text(std::string_view text) {
  return list_from_text<PhotoGpsResult>(text, photo_gps_result_from_json);
}

// --- time texts --------------------------------------------------------------------------------

std::optional<std::int64_t> parse_rfc3339_epoch(std::string_view text) {
  Cursor c{text};
  // Fields have fixed widths here: "2024-5-3T09:05:07Z" fails and is left to the looser patterns
  // of parse_time_epoch.
  const auto y = c.fixed(4);
  std::optional<int> mo, d, h, mi, s;
  if (!y || !c.eat('-') || !(mo = c.fixed(2)) || !c.eat('-') || !(d = c.fixed(2))) return std::nullopt;
  if (!c.eat('T') && !c.eat('t') && !c.eat(' ')) return std::nullopt;
  if (!(h = c.fixed(2)) || !c.eat(':') || !(mi = c.fixed(2)) || !c.eat(':') || !(s = c.fixed(2))) return std::nullopt;
  // The fraction needs at least one digit but does not count: 30.9 seconds gives 30.
  if (c.eat('.') && !c.digits(1, std::string_view::npos)) return std::nullopt;
  std::int64_t offset = 0;
  if (!c.eat('Z') && !c.eat('z')) {
    const bool minus = c.eat('-');
    // An offset or Z is required, so a bare local time is not taken for an instant.
    if (!minus && !c.eat('+')) return std::nullopt;
    const auto oh = c.fixed(2);
    std::optional<int> om;
    if (!oh || !c.eat(':') || !(om = c.fixed(2)) || *oh > 23 || *om > 59) return std::nullopt;
    offset = (*oh * 3600 + *om * 60) * (minus ? -1 : 1);
  }
  if (!c.done()) return std::nullopt;
  const auto utc = civil_seconds(*y, *mo, *d, *h, *mi, *s);
  if (!utc) return std::nullopt;
  return *utc - offset;
}

// "2024-5-3T9:05:07Z" is read by the second attempt, "2024-05-03 10:15:30" by the third and
// "2024-05-03T10:15:30+0900" by the last. The third form names no zone and is counted as UTC, not
// as the machine's local time.
std::optional<std::int64_t> parse_time_epoch(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (auto t = parse_rfc3339_epoch(text)) return t;
  if (auto t = pattern_utc(text, 'T', true)) return t;
  if (auto t = pattern_utc(text, ' ', false)) return t;
  return pattern_permissive_offset(text);
}

// The key compares by time, then by file name. A missing or unreadable time gives 0, and a value
// that is not an object gives 0 with an empty name, so odd entries still sort without an error.
std::pair<std::int64_t, std::string> photo_sort_key(const nlohmann::json& photo) {
  std::pair<std::int64_t, std::string> key{0, {}};
  if (!photo.is_object()) return key;
  if (const auto t = photo.find("time"); t != photo.end() && t->is_string())
    key.first = parse_time_epoch(t->get_ref<const std::string&>()).value_or(0);
  if (const auto n = photo.find("fileName"); n != photo.end() && n->is_string()) key.second = n->get<std::string>();
  return key;
}

nlohmann::json track_point_json(const GpsPoint& point) {
  const auto num = [](double v) -> nlohmann::json {
    if (!std::isfinite(v)) return nullptr;
    return v;
  };
  // A plain json object sorts its keys by name, so the order of the assignments has no effect on
  // the output, unlike in the ordered_json writers above.
  nlohmann::json out = nlohmann::json::object();
  if (point.ele) out["ele"] = num(*point.ele);
  out["lat"] = num(point.lat);
  out["lon"] = num(point.lon);
  out["time"] = point.time;
  return out;
}

}  // namespace lumora
