// KML 2.2 texts of the track and the photos: export_kml's file and the two exports' track.kml.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "core/path_keys.hpp"
#include "gps/export_internal.hpp"
#include "gps/gps.hpp"

namespace lumora {

namespace {

namespace fs = std::filesystem;

// `name` goes into the markup as it stands, so it must already be valid XML text; both exports
// pass a generated "Track 1" style name.
void append_track(std::string& out, std::string_view name, const std::vector<GpsPoint>& points, bool with_ele) {
  out += "<Placemark><name>";
  out += name;
  out += "</name><styleUrl>#trackStyle</styleUrl><LineString><tessellate>1</tessellate><coordinates>\n";
  for (const auto& p : points) {
    out += kml_number(p.lon);
    out += ',';
    out += kml_number(p.lat);
    out += ',';
    // Altitude falls back to "0" both when `with_ele` is off and when the point has none, so each
    // tuple keeps three values.
    out += with_ele && p.ele ? kml_number(*p.ele) : std::string("0");
    out += '\n';
  }
  out += "</coordinates></LineString></Placemark>\n";
}

}  // namespace

// Each input character is replaced once in a single pass, so the ampersands the entities bring in
// are not escaped again: "a<b&c" becomes "a&lt;b&amp;c". Bytes of multi-byte characters pass
// through unchanged.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// NaN and infinities become "0", so a coordinate is always a plain decimal number. Fixed format
// also rules out exponents: 1e-7 gives "0.0000001".
std::string kml_number(double value) {
  if (!std::isfinite(value)) return "0";
  // The fixed format without a precision is the shortest text that reads back as the value.
  char buffer[400];
  // The largest double has 309 integer digits and the tiniest need somewhat over 320 decimals, so
  // 400 bytes hold them. `to_chars` adds no terminator, hence the string is built from the pointer
  // range.
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buffer, end);
}

// Leaves `Document` and `kml` open: the caller appends its placemarks and then the two closing
// tags. Both arguments are inserted unescaped. KML orders colour as alpha, blue, green, red, so
// "ff0000ff" is opaque red.
std::string kml_header(std::string_view document_name, std::string_view colour) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<kml xmlns=\"http://www.opengis.net/kml/2.2\">\n"
      "<Document>\n"
      "<name>{}</name>\n"
      "<Style id=\"trackStyle\">\n"
      "  <LineStyle><color>{}</color><width>3</width></LineStyle>\n"
      "</Style>\n",
      document_name, colour);
}

void append_kml_track(std::string& out, std::string_view name, const std::vector<GpsPoint>& points, bool with_ele) {
  append_track(out, name, points, with_ele);
}

// Takes a raw name, unlike the track functions. The carriage return is replaced after escaping,
// since escaping afterwards would turn the ampersand of its reference into "&amp;".
void append_kml_photo(std::string& out, std::string_view name, double lon, double lat) {
  out += "<Placemark><name>";
  // A carriage return as a character reference: a bare one would read back as a line feed.
  for (const char c : xml_escape(xml_safe_text(name))) {
    if (c == '\r') out += "&#13;";
    else out += c;
  }
  out += "</name><Point><coordinates>";
  out += kml_number(lon);
  out += ',';
  out += kml_number(lat);
  out += ",0</coordinates></Point></Placemark>\n";
}

std::string xml_safe_text(std::string_view text) {
  const std::string valid = lossy_utf8(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    // Controls other than tab, line feed and carriage return, and U+FFFE and U+FFFF, are not XML characters.
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      out += "\xEF\xBF\xBD";
    } else if (c == 0xEF && i + 2 < valid.size() && static_cast<unsigned char>(valid[i + 1]) == 0xBF &&
               (static_cast<unsigned char>(valid[i + 2]) == 0xBE || static_cast<unsigned char>(valid[i + 2]) == 0xBF)) {
      out += "\xEF\xBF\xBD";
      i += 2;
    } else {
      out += valid[i];
    }
  }
  return out;
}

std::string export_kml_text(const std::vector<GpsSegment>& segments, const std::vector<PhotoGpsResult>& photos,
                            std::uint32_t privacy_start_m, std::uint32_t privacy_end_m, std::uint32_t max_points) {
  std::string out = kml_header("Lumora GPS Track", "ff0000ff");
  std::size_t number = 0;
  for (const auto& segment : segments) {
    // Counted before the empty check, so a dropped second segment leaves "Track 1" and "Track 3",
    // in step with the numbers `export_kml` logs.
    ++number;
    const auto points = segment_points_for_export(segment, privacy_start_m, privacy_end_m, max_points);
    if (points.empty()) continue;
    append_track(out, fmt::format("Track {}", number), points, false);
  }
  for (const auto& photo : photos) {
    // `export_kml` repeats this condition to count hidden photos; change both together or the
    // logged count will differ from what is left out.
    if (!photo.matched || photo.skipped) continue;
    if (within_privacy_radius(segments, privacy_start_m, privacy_end_m, photo.lat, photo.lon)) continue;
    append_kml_photo(out, fs::path(photo.path).filename().native(), photo.lon, photo.lat);
  }
  out += "</Document></kml>";
  return out;
}

GpsResult<std::nullptr_t> export_kml(const std::string& output_path, const std::vector<GpsSegment>& segments,
                                     const std::vector<PhotoGpsResult>& photos, std::uint32_t privacy_start_m,
                                     std::uint32_t privacy_end_m, std::uint32_t max_points) {
  // Checked before anything is logged or written.
  if (auto relative = relative_path_error(output_path)) return std::unexpected(std::move(*relative));
  std::size_t number = 0;
  for (const auto& segment : segments) {
    ++number;
    if (trimmed_away(segment, privacy_start_m, privacy_end_m, max_points)) log_privacy_segment("export_kml", number, segment);
  }
  std::size_t hidden = 0;
  for (const auto& photo : photos)
    if (photo.matched && !photo.skipped && within_privacy_radius(segments, privacy_start_m, privacy_end_m, photo.lat, photo.lon))
      ++hidden;
  if (hidden > 0) log_privacy_photos("export_kml", hidden);
  const std::string text = export_kml_text(segments, photos, privacy_start_m, privacy_end_m, max_points);
  if (auto written = write_file_replacing(output_path, text); !written)
    return std::unexpected("KML書き込みエラー: " + written.error());
  return nullptr;
}

}  // namespace lumora
