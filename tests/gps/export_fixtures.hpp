// Fixtures of the travel export tests: photos of a given size with EXIF (capture time, position,
// orientation), positions as EXIF rationals, and reading back an export folder.
#pragma once

#include <cmath>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "gps/gps_fixtures.hpp"
#include "library/library_fixtures.hpp"
#include "thumbs/request_fixtures.hpp"

namespace lumora::test {

/// A position as EXIF GPS tags: degrees as one rational (six decimals), minutes and seconds 0.
inline GpsTags gps_at(double lat, double lon, std::optional<double> alt = std::nullopt) {
  const auto degrees = [](double v) {
    return std::vector<std::pair<std::int64_t, std::int64_t>>{{std::llround(std::fabs(v) * 1e6), 1000000}, {0, 1}, {0, 1}};
  };
  GpsTags tags{degrees(lat), degrees(lon), {}, lat < 0 ? "S" : "N", lon < 0 ? "W" : "E", std::nullopt};
  if (alt) tags.alt = {{std::llround(*alt * 100), 100}}, tags.alt_ref = 0;
  return tags;
}

/// A width x height JPEG (a gradient) carrying the EXIF block `tiff`.
inline void write_photo(const fs::path& path, int width, int height, const std::string& tiff) {
  const fs::path plain = path.string() + ".plain";
  request_fixtures::write_gradient_jpeg(plain, width, height);
  const std::string bytes = read_file(plain);
  fs::remove(plain);
  write_bytes(path, bytes.substr(0, 2) + exif_app1(tiff) + bytes.substr(2));
}

/// The width and height of a picture file.
inline std::pair<int, int> picture_size(const fs::path& path) { return request_fixtures::image_dims_of(read_file(path)); }

/// The names directly in a folder.
inline std::set<std::string> entry_names(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.insert(entry.path().filename().string());
  return out;
}

/// The member names of a JSON object in the order the text gives them.
inline std::vector<std::string> keys_in_text_order(const std::string& object_text) {
  std::vector<std::string> out;
  nlohmann::json::parser_callback_t keep = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (depth == 1 && event == nlohmann::json::parse_event_t::key) out.push_back(parsed.get<std::string>());
    return true;
  };
  const auto parsed = nlohmann::json::parse(object_text, keep);
  (void)parsed;
  return out;
}

/// The JSON text inside index.html, between "const MAP_DATA = " and the closing text.
inline std::string page_data(const std::string& html) {
  constexpr std::string_view start = "const MAP_DATA = ";
  const std::size_t at = html.find(start) + start.size();
  return html.substr(at, html.size() - at - 62);
}

inline constexpr std::string_view kPageTail = ";\n  TravelReplay.init(MAP_DATA);\n});\n</script>\n</body>\n</html>";

}  // namespace lumora::test
