// Track import: GPX documents through pugixml and location-history exports through nlohmann/json.
#include <glib.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <fstream>
#include <iterator>

#include <date/date.h>
#include <fmt/format.h>
#include <pugixml.hpp>

#include "core/atomic_file.hpp"
#include "core/path_keys.hpp"
#include "gps/gps.hpp"

namespace lumora {

namespace {

// Turns the text of a track document into segments of points, with failures returned as messages.
// The two load functions read a whole file and pass it to the matching parse function, which
// checks the encoding before building a document tree. Both formats read coordinates with
// decimal_number, so they agree on what a number is. GPX points go through make_gps_segment, which
// supplies times when there are none, while timeline entries keep their own start and end. GPX
// text without usable points is an error; a timeline in which no entry fits gives an empty list.
constexpr std::string_view read_error = "読み込みエラー: ";
constexpr std::string_view no_points_error = "GPXに有効な位置ポイント（trkpt / rtept の緯度・経度）が見つかりません";

GpsResult<std::string> read_whole_file(const std::string& path) {
  std::error_code ec;
  // A directory can open as a stream on Linux and fail only when read, so it gets its error here.
  // The error_code form does not throw: a missing path gives false and is reported by the open
  // below.
  if (std::filesystem::is_directory(path, ec)) return std::unexpected(std::string(read_error) + os_error_text(EISDIR));
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string(read_error) + os_error_text(errno));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(std::string(read_error) + os_error_text(errno ? errno : EIO));
  return data;
}

GpsResult<void> check_utf8(std::string_view text) {
  // This check also refuses a NUL byte inside the text, with the same message as a broken
  // sequence.
  if (!g_utf8_validate_len(text.data(), text.size(), nullptr))
    return std::unexpected(std::string(read_error) + "stream did not contain valid UTF-8");
  return {};
}

/// A decimal number and nothing else: sign, digits with an optional point, an optional exponent.
std::optional<double> decimal_number(std::string_view s) {
  // The scan settles the grammar first, because from_chars alone would also take "inf" and "nan".
  // "-.5", "5." and "1e3" pass; "", "." and "1e" do not.
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // from_chars accepts no leading plus, so conversion starts behind the sign: "-12.5" is read as
  // 12.5 from index 1 and negated at the end.
  const std::size_t mantissa = i;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double v = 0;
  const char* first = s.data() + mantissa;
  const auto [end, ec] = std::from_chars(first, s.data() + s.size(), v);
  if (end != s.data() + s.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) return std::nullopt;
  // from_chars leaves v untouched here, so 1e999 would come out as 0. strtod needs a terminated
  // string, hence the copy.
  if (ec == std::errc::result_out_of_range) {
    // Too large becomes infinite, too small zero, as the usual float reading does.
    v = std::strtod(std::string(first, s.size() - mantissa).c_str(), nullptr);
  }
  return s[0] == '-' ? -v : v;
}

/// The name without its prefix.
std::string_view local_name(const char* name) {
  std::string_view n(name);
  // "gpx:trkpt" and "trkpt" both give "trkpt". The prefix is not resolved, so an element matches
  // whatever its namespace.
  const auto colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

pugi::xml_attribute attribute_named(const pugi::xml_node& node, std::string_view name) {
  for (auto a : node.attributes()) {
    if (local_name(a.name()) == name) return a;
  }
  return {};
}

// Looks at direct children only and returns the first match, or a null node that tests false.
pugi::xml_node child_named(const pugi::xml_node& node, std::string_view name) {
  for (auto c : node.children()) {
    if (c.type() == pugi::node_element && local_name(c.name()) == name) return c;
  }
  return {};
}

/// The text of an element when text is its first content, trimmed.
std::string first_text(const pugi::xml_node& element) {
  if (!element) return {};
  // Comments are not kept by the parse options used here, so one before the text does not hide it.
  // A child element in front does, and the result is empty.
  const pugi::xml_node first = element.first_child();
  if (!first || (first.type() != pugi::node_pcdata && first.type() != pugi::node_cdata)) return {};
  return std::string(trim_unicode_whitespace(first.value()));
}

std::optional<GpsPoint> read_gpx_point(const pugi::xml_node& element) {
  const auto lat_attr = attribute_named(element, "lat"), lon_attr = attribute_named(element, "lon");
  if (!lat_attr || !lon_attr) return std::nullopt;
  // Attribute values are not trimmed, so a lat of " 35.6" drops the point.
  const auto lat = decimal_number(lat_attr.value()), lon = decimal_number(lon_attr.value());
  if (!lat || !lon) return std::nullopt;
  GpsPoint p{*lat, *lon, first_text(child_named(element, "time")), std::nullopt};
  // An unreadable elevation costs only the elevation; the point stays.
  if (const auto ele = child_named(element, "ele")) p.ele = decimal_number(first_text(ele));
  return p;
}

/// Every element of that local name in document order.
std::vector<pugi::xml_node> elements_named(const pugi::xml_document& doc, std::string_view name) {
  struct Walker : pugi::xml_tree_walker {
    std::string_view wanted;
    std::vector<pugi::xml_node> found;
    bool for_each(pugi::xml_node& node) override {
      if (node.type() == pugi::node_element && local_name(node.name()) == wanted) found.push_back(node);
      // Returning false would end the whole traversal.
      return true;
    }
  } walker;
  walker.wanted = name;
  // traverse is a non-const member, but the walker only reads names. The collected nodes are
  // handles into doc and must not outlive it.
  const_cast<pugi::xml_document&>(doc).traverse(walker);
  return std::move(walker.found);
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Nodes is either the children of one trkseg, which hold other elements too, or a list from
// elements_named. Points without readable coordinates are dropped, and nullopt comes back when
// none remain.
template <class Nodes>
std::optional<GpsSegment> segment_of(const Nodes& nodes, std::string_view name, std::int64_t now) {
  std::vector<GpsPoint> points;
  for (const auto& n : nodes) {
    if (n.type() != pugi::node_element || local_name(n.name()) != name) continue;
    if (auto p = read_gpx_point(n)) points.push_back(std::move(*p));
  }
  return make_gps_segment(std::move(points), now);
}

}  // namespace

std::optional<GpsSegment> make_gps_segment(std::vector<GpsPoint> points, std::int64_t now) {
  if (points.empty()) return std::nullopt;
  // Times are made up only when every point lacks one. A single given time leaves the others
  // empty, so the segment's start or end can be empty too.
  const bool no_times = std::all_of(points.begin(), points.end(), [](const GpsPoint& p) { return p.time.empty(); });
  if (no_times) {
    for (std::size_t i = 0; i < points.size(); ++i) {
      // Point i gets now + i seconds, so three points at 10:00:00 become 10:00:00, 10:00:01 and
      // 10:00:02 and keep their order.
      const date::sys_seconds t{std::chrono::seconds(now + static_cast<std::int64_t>(i))};
      points[i].time = date::format("%Y-%m-%dT%H:%M:%S+00:00", t);
    }
  }
  // Braced initializers run left to right, so both times are copied before points is moved from.
  GpsSegment s{points.front().time, points.back().time, std::move(points)};
  return s;
}

GpsResult<std::vector<GpsSegment>> parse_gpx_text(std::string_view text) {
  if (auto ok = check_utf8(text); !ok) return std::unexpected(ok.error());
  pugi::xml_document doc;
  // parse_default drops a doctype silently; parse_doctype keeps it as a node so that the loop
  // below can refuse it.
  const unsigned options = pugi::parse_default | pugi::parse_doctype;
  const pugi::xml_parse_result parsed = doc.load_buffer(text.data(), text.size(), options, pugi::encoding_utf8);
  if (!parsed)
    return std::unexpected(fmt::format("GPXパースエラー: {} at byte {}", parsed.description(), parsed.offset));
  for (auto n : doc.children()) {
    if (n.type() == pugi::node_doctype) return std::unexpected(std::string("GPXパースエラー: a document type declaration is not allowed"));
  }
  const std::int64_t now = now_seconds();
  std::vector<GpsSegment> segments;
  for (const auto& seg : elements_named(doc, "trkseg")) {
    if (auto s = segment_of(seg.children(), "trkpt", now)) segments.push_back(std::move(*s));
  }
  // Reached only when no trkseg gave a point: all trkpt elements then form one segment.
  if (segments.empty()) {
    if (auto s = segment_of(elements_named(doc, "trkpt"), "trkpt", now)) segments.push_back(std::move(*s));
  }
  // Route points come last, and those of several routes are joined into one segment.
  if (segments.empty()) {
    if (auto s = segment_of(elements_named(doc, "rtept"), "rtept", now)) segments.push_back(std::move(*s));
  }
  if (segments.empty()) return std::unexpected(std::string(no_points_error));
  return segments;
}

GpsResult<std::vector<GpsSegment>> load_gpx_file(const std::string& gpx_path) {
  auto text = read_whole_file(gpx_path);
  if (!text) return std::unexpected(text.error());
  return parse_gpx_text(*text);
}

GpsResult<std::vector<GpsSegment>> parse_timeline_text(std::string_view text, std::span<const std::string> photo_dates) {
  if (auto ok = check_utf8(text); !ok) return std::unexpected(ok.error());
  nlohmann::json root;
  try {
    root = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("JSONパースエラー: {}", e.what()));
  }
  const auto entries = root.is_object() ? root.find("semanticSegments") : root.end();
  if (!root.is_object() || entries == root.end() || !entries->is_array())
    return std::unexpected(std::string("semanticSegments が見つかりません"));
  const auto text_member = [](const nlohmann::json& object, const char* key) -> std::string {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::vector<GpsSegment> segments;
  for (const auto& entry : *entries) {
    if (!entry.is_object()) continue;
    const auto path = entry.find("timelinePath");
    if (path == entry.end() || !path->is_array()) continue;
    std::string start = text_member(entry, "startTime"), end = text_member(entry, "endTime");
    // An empty list turns the filter off. With "2024-05-01" listed, an entry starting
    // "2024-05-01T23:30:00+09:00" stays: the day is compared as written, without zone conversion,
    // and the end time is not consulted.
    if (!photo_dates.empty()) {
      // Ten bytes that end on a character boundary: the next byte is not a continuation byte.
      const bool day_text = start.size() >= 10 && (start.size() == 10 || (static_cast<unsigned char>(start[10]) & 0xC0) != 0x80);
      const std::string_view day = day_text ? std::string_view(start).substr(0, 10) : std::string_view();
      const bool wanted = day_text && std::any_of(photo_dates.begin(), photo_dates.end(),
                                                  [&](const std::string& d) { return d.size() == 10 && d == day; });
      if (!wanted) continue;
    }
    std::vector<GpsPoint> points;
    for (const auto& step : *path) {
      if (!step.is_object()) continue;
      std::string point = text_member(step, "point");
      // "35.6°, 139.7°" becomes "35.6, 139.7". The degree sign is more than one byte in UTF-8, so
      // the literal's size is erased.
      for (std::size_t at; (at = point.find("°")) != std::string::npos;) point.erase(at, std::string_view("°").size());
      const auto comma = point.find(',');
      // Exactly one comma must separate the two numbers.
      if (comma == std::string::npos || point.find(',', comma + 1) != std::string::npos) continue;
      const auto lat = decimal_number(trim_unicode_whitespace(std::string_view(point).substr(0, comma)));
      const auto lon = decimal_number(trim_unicode_whitespace(std::string_view(point).substr(comma + 1)));
      // A piece that is no number places nobody: the whole entry goes, like a malformed one.
      if (!lat || !lon || (*lat == 0 && *lon == 0)) continue;
      points.push_back(GpsPoint{*lat, *lon, text_member(step, "time"), std::nullopt});
    }
    if (points.empty()) continue;
    segments.push_back(GpsSegment{std::move(start), std::move(end), std::move(points)});
  }
  return segments;
}

GpsResult<std::vector<GpsSegment>> load_timeline_json(const std::string& json_path,
                                                     const std::vector<std::string>& photo_dates) {
  auto text = read_whole_file(json_path);
  if (!text) return std::unexpected(text.error());
  return parse_timeline_text(*text, photo_dates);
}

}  // namespace lumora
