// The KML texts: number forms, escaping, names XML cannot carry, and export_kml's whole text.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "gps/export_internal.hpp"
#include "gps/gps.hpp"

namespace lumora {
namespace {

constexpr const char* kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kml xmlns=\"http://www.opengis.net/kml/2.2\">\n<Document>\n"
    "<name>Lumora GPS Track</name>\n<Style id=\"trackStyle\">\n"
    "  <LineStyle><color>ff0000ff</color><width>3</width></LineStyle>\n</Style>\n";

TEST(Kml, NumbersInShortestPlainForm) {
  const struct {
    double value;
    const char* text;
  } cases[] = {{139.6917, "139.6917"}, {35, "35"},       {-0.5, "-0.5"}, {0.0000001, "0.0000001"},
               {0, "0"},               {1e21, "1000000000000000000000"}, {-139.75, "-139.75"}, {0.1 + 0.2, "0.30000000000000004"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(kml_number(c.value), c.text);
  }
}

TEST(Kml, EscapingAndNamesXmlCannotCarry) {
  const struct {
    std::string in, escaped;
  } cases[] = {
      {"Tom & Jerry's <1>.jpg", "Tom &amp; Jerry&apos;s &lt;1&gt;.jpg"},
      {"&amp;", "&amp;amp;"},
      {"\"q\"", "&quot;q&quot;"},
      {"旅行.jpg", "旅行.jpg"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(xml_escape(c.in), c.escaped);
  }
  EXPECT_EQ(xml_safe_text("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(xml_safe_text(std::string("a\x01\x1f\tb", 5)), "a\xEF\xBF\xBD\xEF\xBF\xBD\tb");
  EXPECT_EQ(xml_safe_text("x\xEF\xBF\xBFy"), "x\xEF\xBF\xBDy");  // U+FFFF
}

TEST(Kml, PhotoNamesReadBackAsWrittenThroughAnXmlReader) {
  // A reader turns a bare carriage return into a line feed and drops text of nothing but blanks
  // unless told to keep it; the name is written so that it reads back as the file's name.
  for (const std::string name : {"a\rb.jpg", "a\r\nb.jpg", "\r", "tab\t.jpg", "line\nbreak.jpg", " ", "]]>&<'\"", "写真.jpg"}) {
    SCOPED_TRACE(testing::PrintToString(name));
    std::string text = kml_header("d", "ff0000ff");
    append_kml_photo(text, name, 139.5, 35.25);
    text += "</Document></kml>";
    pugi::xml_document doc;
    ASSERT_EQ(doc.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_ws_pcdata).status, pugi::status_ok);
    const auto placemark = doc.child("kml").child("Document").child("Placemark");
    EXPECT_EQ(std::string(placemark.child("name").child_value()), name);
    EXPECT_EQ(std::string(placemark.child("Point").child("coordinates").child_value()), "139.5,35.25,0");
  }
}

TEST(Kml, ExportTextNumbersSegmentsByTheirPlace) {
  const GpsPoint p1{35, 139.5, "", 12.5}, p2{35.001, 139.5, "", {}}, p3{35.002, 139.5, "", {}};
  const std::vector<GpsSegment> segments = {
      {"", "", {p1, p2, p3}},
      {"", "", {p1}},  // trimmed to nothing by the start radius: uses up its number
      {"", "", {p2, p1, p3}},
  };
  const std::vector<PhotoGpsResult> photos = {
      {"/trip/Tom & Jerry's <1>.jpg", 36, 140, "", true, false, {}},
      {"/trip/own.jpg", 0, 0, "", true, true, {}},        // kept its own GPS
      {"/trip/unplaced.jpg", 1, 1, "", false, false, {}},
      {"/trip/near-start.jpg", 35, 139.5, "", true, false, {}},  // within the start radius
  };
  EXPECT_EQ(export_kml_text(segments, photos, 50, 0, 0),
            std::string(kHeader) +
                "<Placemark><name>Track 1</name><styleUrl>#trackStyle</styleUrl><LineString><tessellate>1</tessellate><coordinates>\n"
                "139.5,35.001,0\n139.5,35.002,0\n</coordinates></LineString></Placemark>\n"
                "<Placemark><name>Track 3</name><styleUrl>#trackStyle</styleUrl><LineString><tessellate>1</tessellate><coordinates>\n"
                "139.5,35,0\n139.5,35.002,0\n</coordinates></LineString></Placemark>\n"
                "<Placemark><name>Tom &amp; Jerry&apos;s &lt;1&gt;.jpg</name><Point><coordinates>140,36,0</coordinates></Point></Placemark>\n"
                "</Document></kml>");
  EXPECT_EQ(export_kml_text({}, {}, 0, 0, 0), std::string(kHeader) + "</Document></kml>");
  // A name that is not UTF-8, or holds a character XML forbids, is written with U+FFFD.
  const std::string odd = export_kml_text({}, {{"/trip/a\xff\x01.jpg", 1, 2, "", true, false, {}}}, 0, 0, 0);
  EXPECT_NE(odd.find("<name>a\xEF\xBF\xBD\xEF\xBF\xBD.jpg</name>"), std::string::npos);
}

TEST(Kml, ThinnedSegmentLineCount) {
  std::vector<GpsPoint> points;
  for (int i = 0; i < 5000; ++i) points.push_back(GpsPoint{35 + i * 1e-4, 139, "", {}});
  const std::string text = export_kml_text({{"", "", points}}, {}, 0, 0, 1000);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 7 + 1 + 1001 + 1);
}

}  // namespace
}  // namespace lumora
