// The travel export's records and its writers: segments and photos read from any text, written
// as KML (which an XML parser reads back whole, every photo's name and place as written) and as
// the map data (which a JSON parser reads back as the same document, with no "<" left in the
// page's copy).
#include <filesystem>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "fuzz/fuzz.hpp"
#include "gps/export_internal.hpp"
#include "gps/gps.hpp"

LUMORA_FUZZ_SEEDS(
    "[{\"startTime\":\"2024-05-01T00:00:00Z\",\"endTime\":\"\",\"points\":[{\"lat\":35.6,\"lon\":139.7,\"time\":"
    "\"2024-05-01T00:00:00Z\",\"ele\":12}]}]\x01"
    "[{\"path\":\"/p/<a>&\\\"b\\\".jpg\",\"fileName\":\"]]>\",\"lat\":35.6,\"lon\":139.7,\"ele\":null,\"time\":\"t\","
    "\"skipped\":false}]",
    "[[\"a\",\"b\",[[1.5,2.5,\"2024-05-01T00:00:00+09:00\",null],[1.6,2.6,\"\",3]]]]\x01"
    "[[\"/p/\\u0001\\u001f.jpg\",\"\\ud83d\\udcf7\",1,2,null,\"\",false]]",
    "[]\x01[[\"/p/\xff.jpg\",\"\xfe\",-90,-180,1e308,\"\",false]]", "\x01", "[[]]")

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = lumora::fuzz::text(data, size);
  const auto cut = text.find('\x01');
  auto segments = lumora::gps_segments_from_text(text.substr(0, cut));
  auto photos = lumora::photo_gps_results_from_text(cut == std::string_view::npos ? std::string_view("[]")
                                                                                  : text.substr(cut + 1));
  const std::vector<lumora::GpsSegment> no_segments;
  const std::vector<lumora::PhotoGpsResult> no_photos;
  const auto& s = segments ? *segments : no_segments;
  const auto& p = photos ? *photos : no_photos;

  const std::string kml = lumora::export_kml_text(s, p, 0, 0, 1000);
  pugi::xml_document doc;
  // Blank names are names too: the parser keeps text of nothing but blanks.
  const auto parsed = doc.load_buffer(kml.data(), kml.size(), pugi::parse_default | pugi::parse_ws_pcdata);
  lumora::fuzz::check(parsed.status == pugi::status_ok, "the KML does not parse as XML");
  // Each matched photo is a point placemark, in order, under the name and at the place written.
  std::vector<const lumora::PhotoGpsResult*> shown;
  for (const auto& photo : p)
    if (photo.matched && !photo.skipped) shown.push_back(&photo);
  std::size_t at = 0;
  for (const auto& placemark : doc.child("kml").child("Document").children("Placemark")) {
    const auto point = placemark.child("Point");
    if (!point) continue;
    lumora::fuzz::check(at < shown.size(), "the KML holds a photo that was not given");
    const auto& photo = *shown[at++];
    const std::string name = lumora::xml_safe_text(std::filesystem::path(photo.path).filename().native());
    lumora::fuzz::check(placemark.child("name").child_value() == name, "a photo's name reads back as another text");
    const std::string place = lumora::kml_number(photo.lon) + "," + lumora::kml_number(photo.lat) + ",0";
    lumora::fuzz::check(point.child("coordinates").child_value() == place, "a photo's place reads back as another");
  }
  lumora::fuzz::check(at == shown.size(), "a matched photo is missing from the KML");
  // A placemark of any name, the path's whole text included, reads back as that name.
  for (const auto& photo : p) {
    std::string one = lumora::kml_header("d", "ff0000ff");
    lumora::append_kml_photo(one, photo.path, photo.lon, photo.lat);
    one += "</Document></kml>";
    pugi::xml_document single;
    const bool ok = single.load_buffer(one.data(), one.size(), pugi::parse_default | pugi::parse_ws_pcdata).status == pugi::status_ok;
    lumora::fuzz::check(ok, "a photo placemark does not parse as XML");
    const auto got = single.child("kml").child("Document").child("Placemark").child("name").child_value();
    lumora::fuzz::check(got == lumora::xml_safe_text(photo.path), "a placemark's name reads back as another text");
  }

  nlohmann::json document = nlohmann::json::object();
  document["segments"] = nlohmann::json::array();
  for (const auto& segment : s) {
    nlohmann::ordered_json one;
    lumora::to_json(one, segment);
    document["segments"].push_back(nlohmann::json::parse(one.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  }
  document["photos"] = nlohmann::json::array();
  for (const auto& photo : p) {
    nlohmann::ordered_json one;
    lumora::to_json(one, photo);
    document["photos"].push_back(nlohmann::json::parse(one.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  }
  const auto pretty = nlohmann::json::parse(lumora::map_data_pretty(document), nullptr, false);
  lumora::fuzz::check(!pretty.is_discarded(), "the map data does not parse as JSON");
  lumora::fuzz::check(pretty == document, "the map data reads back as another document");
  const std::string page = lumora::map_data_for_page(document);
  lumora::fuzz::check(page.find('<') == std::string::npos, "the page's map data holds a '<'");
  const auto again = nlohmann::json::parse(page, nullptr, false);
  lumora::fuzz::check(!again.is_discarded() && again == pretty, "the page's map data reads as another document");
  return 0;
}
