// The GPS position leaves an XMP packet as text: the exif:GPS… attributes and elements go, every
// other byte stays, whatever an XMP toolkit thinks of the packet (a repeated property), and the
// EXIF part of a GPS removal is never refused over the packet.
#include <glib.h>

#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "library/library_fixtures.hpp"
#include "metadata/exif_fixtures.hpp"
#include "metadata/exiftool_reading.hpp"
#include "metadata/metadata.hpp"
#include "metadata/metadata_internal.hpp"

namespace lumora::test {
namespace xmp_gps {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Tests the removal at two levels: xmp_without_gps on bare packet text, then strip_gps on JPEG
// files that exiftool reads before and after. Packets are put together from head, a Description
// element and tail, and photo_with_xmp wraps them in a photo whose EXIF holds a position too. The
// text function has three outcomes: a shortened packet, nothing when there is no GPS property to
// cut, or an error when the packet can't be cut reliably. strip_gps has to succeed in each of the
// cases here, even if that means dropping the packet.
const std::string head =
    "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>";
const std::string tail = "</rdf:RDF></x:xmpmeta>";
// Goes inside an element's start tag. The removal follows the namespace a prefix is bound to, so
// the rows below also use this namespace under other prefixes, and this prefix for other
// namespaces.
const std::string exif_ns = "xmlns:exif='http://ns.adobe.com/exif/1.0/'";

/// `utf8` in another encoding, as GLib writes it.
std::string encoded(const std::string& utf8, const char* encoding) {
  // The length has to come from GLib: UTF-16 and UTF-32 text is full of zero bytes, and a string
  // built from the pointer alone would end at the first one.
  gsize written = 0;
  gchar* out = g_convert(utf8.data(), static_cast<gssize>(utf8.size()), encoding, "UTF-8", nullptr, &written, nullptr);
  EXPECT_NE(out, nullptr) << encoding;
  // A failed conversion has already been reported above; it gives an empty string here, and g_free
  // accepts the null pointer.
  std::string result(out == nullptr ? "" : out, written);
  g_free(out);
  return result;
}

TEST(XmpWithoutGps, CutsOnlyTheGpsProperties) {
  // The blank space beside a property goes with it: in the first row the space before
  // exif:GPSLatitude is cut as well, leaving one space before exif:DateTimeOriginal. Names count
  // by their bound namespace, so e:GPSAltitude goes when e is bound to the EXIF namespace, while
  // an exif:GPSLatitude bound to another one is kept.
  const struct {
    const char* what;
    // Raw bytes in the row's own encoding. The expected text is encoded the same way, so the cut
    // has to give back the encoding it was given, with any byte-order mark still in place.
    std::string packet;
    std::optional<std::string> want;  ///< nothing: the packet holds no GPS and stays
  } table[] = {
      {"attributes", head + "<rdf:Description " + exif_ns + " exif:GPSLatitude='35,39.5N' exif:DateTimeOriginal='2024' exif:GPSLongitude=\"139,41E\"/>" + tail,
       head + "<rdf:Description " + exif_ns + " exif:DateTimeOriginal='2024'/>" + tail},
      {"repeated elements", head + "<rdf:Description " + exif_ns + ">\n <exif:GPSLatitude>43,28.0N</exif:GPSLatitude>\n <exif:GPSLatitude>43,28.0N</exif:GPSLatitude>\n <exif:ExposureTime>1/8</exif:ExposureTime>\n</rdf:Description>" + tail,
       head + "<rdf:Description " + exif_ns + ">\n <exif:ExposureTime>1/8</exif:ExposureTime>\n</rdf:Description>" + tail},
      {"nested and empty elements, another prefix",
       head + "<rdf:Description xmlns:e='http://ns.adobe.com/exif/1.0/'><e:GPSVersionID><rdf:Seq><rdf:li>2</rdf:li></rdf:Seq></e:GPSVersionID><e:GPSAltitude rdf:resource='x'/><e:Flash>1</e:Flash></rdf:Description>" + tail,
       head + "<rdf:Description xmlns:e='http://ns.adobe.com/exif/1.0/'><e:Flash>1</e:Flash></rdf:Description>" + tail},
      {"a '>' in a value, comments and CDATA",
       head + "<!-- exif:GPSLatitude='no' --><rdf:Description " + exif_ns + " dc:title='a > b' exif:GPSLatitude='1,2N'><dc:d><![CDATA[<exif:GPSLatitude>]]></dc:d></rdf:Description>" + tail,
       head + "<!-- exif:GPSLatitude='no' --><rdf:Description " + exif_ns + " dc:title='a > b'><dc:d><![CDATA[<exif:GPSLatitude>]]></dc:d></rdf:Description>" + tail},
      {"a GPS element with GPS attributes goes whole",
       head + "<rdf:Description " + exif_ns + "><exif:GPSAreaInformation exif:GPSDOP='2' rdf:parseType='Resource'>x</exif:GPSAreaInformation></rdf:Description>" + tail,
       head + "<rdf:Description " + exif_ns + "></rdf:Description>" + tail},
      {"a drone's position, the default namespace, a prefix bound again",
       head + "<rdf:Description xmlns:drone-dji='http://www.dji.com/drone-dji/1.0/' drone-dji:GpsLatitude='35.1' "
              "drone-dji:GpsLongtitude='139.2' drone-dji:AbsoluteAltitude='+100'><GPSAltitude xmlns='http://ns.adobe.com/exif/1.0/'>1</GPSAltitude>"
              "<exif:Flash " + exif_ns + "><exif:GPSLatitude xmlns:exif='http://example.com/'>kept</exif:GPSLatitude></exif:Flash></rdf:Description>" + tail,
       head + "<rdf:Description xmlns:drone-dji='http://www.dji.com/drone-dji/1.0/' drone-dji:AbsoluteAltitude='+100'>"
              "<exif:Flash " + exif_ns + "><exif:GPSLatitude xmlns:exif='http://example.com/'>kept</exif:GPSLatitude></exif:Flash></rdf:Description>" + tail},
      {"a drone's Latitude and Longitude, in any case; its altitudes and the position's precision stay",
       head + "<rdf:Description xmlns:drone-dji='http://www.dji.com/drone-dji/1.0/' drone-dji:Latitude='43.5' drone-dji:longitude='11.9' "
              "drone-dji:AbsoluteAltitude='+100' drone-dji:RelativeAltitude='+20' drone-dji:RtkStdLat='0.1'>"
              "<drone-dji:Longitude>11.9</drone-dji:Longitude><drone-dji:LatitudeNote>x</drone-dji:LatitudeNote></rdf:Description>" + tail,
       head + "<rdf:Description xmlns:drone-dji='http://www.dji.com/drone-dji/1.0/' "
              "drone-dji:AbsoluteAltitude='+100' drone-dji:RelativeAltitude='+20' drone-dji:RtkStdLat='0.1'>"
              "<drone-dji:LatitudeNote>x</drone-dji:LatitudeNote></rdf:Description>" + tail},
      {"Nikon's GPS properties",
       head + "<rdf:Description xmlns:ast='http://ns.nikon.com/asteroid/1.0/' ast:GPSLatitude='43.5' ast:version='1'>"
              "<ast:GPSLongitude>11.9</ast:GPSLongitude><ast:Latitude>kept</ast:Latitude></rdf:Description>" + tail,
       head + "<rdf:Description xmlns:ast='http://ns.nikon.com/asteroid/1.0/' ast:version='1'>"
              "<ast:Latitude>kept</ast:Latitude></rdf:Description>" + tail},
      {"namespaces without their final slash",
       head + "<rdf:Description xmlns:exif='http://ns.adobe.com/exif/1.0' xmlns:d='http://www.dji.com/drone-dji/1.0' "
              "xmlns:e='http://ns.adobe.com/exif/1.0/x' exif:GPSLatitude='1,2N' d:Latitude='1' e:GPSLatitude='kept' exif:Flash='1'/>" + tail,
       head + "<rdf:Description xmlns:exif='http://ns.adobe.com/exif/1.0' xmlns:d='http://www.dji.com/drone-dji/1.0' "
              "xmlns:e='http://ns.adobe.com/exif/1.0/x' e:GPSLatitude='kept' exif:Flash='1'/>" + tail},
      {"UTF-16, little-endian, without a byte-order mark",
       encoded(head + "<rdf:Description " + exif_ns + " exif:GPSLatitude='1,2N' dc:title='Caf\u00e9 \U0001F600'/>" + tail, "UTF-16LE"),
       encoded(head + "<rdf:Description " + exif_ns + " dc:title='Caf\u00e9 \U0001F600'/>" + tail, "UTF-16LE")},
      {"UTF-16, big-endian, its byte-order mark kept",
       encoded("\uFEFF<?xpacket begin='\uFEFF'?>" + head + "<rdf:Description " + exif_ns + "><exif:GPSLongitude>3,4E</exif:GPSLongitude>"
               "<exif:Flash>1</exif:Flash></rdf:Description>" + tail + "<?xpacket end='w'?>", "UTF-16BE"),
       encoded("\uFEFF<?xpacket begin='\uFEFF'?>" + head + "<rdf:Description " + exif_ns + "><exif:Flash>1</exif:Flash></rdf:Description>" +
               tail + "<?xpacket end='w'?>", "UTF-16BE")},
      {"UTF-32, little-endian",
       encoded(head + "<rdf:Description " + exif_ns + " exif:GPSLatitude='1,2N' exif:Flash='1'/>" + tail, "UTF-32LE"),
       encoded(head + "<rdf:Description " + exif_ns + " exif:Flash='1'/>" + tail, "UTF-32LE")},
      {"UTF-16 without GPS", encoded(head + "<rdf:Description " + exif_ns + " exif:Flash='1'/>" + tail, "UTF-16LE"), std::nullopt},
      {"what follows the trailer is no part of the packet",
       "<?xpacket begin=''?>" + head + "<rdf:Description " + exif_ns + " exif:GPSLatitude='1,2N'/>" + tail + "<?xpacket end='w'?></oops>",
       "<?xpacket begin=''?>" + head + "<rdf:Description " + exif_ns + "/>" + tail + "<?xpacket end='w'?></oops>"},
      {"no XML, and no GPS property named", head + "<rdf:Description " + exif_ns + " dc:description='My GPS was off'></oops>",
       std::nullopt},
      {"no XML, and GPS properties only mentioned in a value, a text, a comment, or under another prefix",
       head + "<rdf:Description " + exif_ns + " xmlns:dc='http://purl.org/dc/elements/1.1/' xmlns:myexif='http://example.com/' "
              "xmlns='http://ns.adobe.com/exif/1.0/' exif:ExposureTime='1/8' dc:description='how to fill exif:GPSLatitude' myexif:GPSLatitude='1'>"
              "<dc:title>a < b</dc:title><dc:subject>set exif:GPSLongitude first, or GPSAltitude</dc:subject><!-- exif:GPSAltitude -->"
              "</rdf:Description>" + tail,
       std::nullopt},
      {"GPS names of other namespaces", head + "<rdf:Description " + exif_ns + " xmlns:my='http://example.com/' my:GPSLatitude='1'><my:GPSLongitude>2</my:GPSLongitude></rdf:Description>" + tail,
       std::nullopt},
      {"no GPS at all", head + "<rdf:Description " + exif_ns + " exif:Flash='1'/>" + tail, std::nullopt},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.what);
    // Two layers of result: the outer one holds a value or an error, the inner one a new packet or
    // nothing. Each row here has to succeed, with or without a cut.
    const auto cut = xmp_without_gps(row.packet);
    ASSERT_TRUE(cut) << cut.error();
    // Compared as optionals, so handing back an unchanged copy fails where the row expects
    // nothing.
    EXPECT_EQ(*cut, row.want);
  }
  // These have to be errors, not "no GPS". Most use a GPS name as an attribute or a tag in text
  // that doesn't parse; the table's rows that only mention such a name in a value or a comment
  // give nothing instead. The last two name no GPS property at all, but can't be decoded, so their
  // content is unknown.
  for (const std::string& bad : {head + "<rdf:Description " + exif_ns + " exif:GPSLatitude='1", head + "<rdf:Description " + exif_ns + "><exif:GPSLatitude>1" + tail,
                                head + "<rdf:Description " + exif_ns + "><!-- <exif:GPSLatitude>1",
                                // Names used as such in a packet that is no XML.
                                head + "<rdf:Description " + exif_ns + " exif:GPSLatitude\n = '1'><dc:title>a < b</dc:title></rdf:Description>" + tail,
                                head + "<rdf:Description " + exif_ns + "> 1</exif:GPSLatitude><dc:title>a < b</dc:title>" + tail,
                                head + "<rdf:Description><GPSAltitude xmlns='http://ns.adobe.com/exif/1.0'>1</rdf:Description>" + tail,
                                head + "<rdf:Description xmlns:d='http://www.dji.com/drone-dji/1.0/' d:Latitude='4' <" + tail,
                                // UTF-16 that is no text: a lone surrogate, a byte left over.
                                encoded(head, "UTF-16LE") + std::string("\x00\xD8", 2) + encoded(tail, "UTF-16LE"),
                                encoded(head + tail, "UTF-16BE") + "x"}) {
    EXPECT_FALSE(xmp_without_gps(bad)) << bad;
  }
}

/// A photo with an EXIF GPS position and `packet` as its XMP (then `more` segments).
std::string photo_with_xmp(const std::string& packet, const std::string& more = "") {
  ExifWriter w(false);
  // Make and model, which have nothing to do with the position; the tests look for D300 afterwards
  // to see that the rest of the EXIF survived.
  w.ifd0 = {w.ascii(0x010F, nul("Nikon")), w.ascii(0x0110, nul("D300"))};
  w.exif = {w.ascii(0x9003, nul("2008:10:22 16:00:00"))};
  // Version, latitude and longitude with their references. 43 degrees 28 minutes is 43.4667 and 11
  // degrees 53 minutes is 11.8833, the same place the XMP packets give. The version needs its
  // explicit length because it contains zero bytes.
  w.gps = {w.bytes(0x0000, std::string("\x02\x03\x00\x00", 4)), w.ascii(0x0001, nul("N")),
           w.rationals(0x0002, {{43, 1}, {28, 1}, {0, 1}}), w.ascii(0x0003, nul("E")),
           w.rationals(0x0004, {{11, 1}, {53, 1}, {0, 1}})};
  // The XMP signature is 28 characters and a closing zero byte, hence the length of 29; without
  // that length the literal would stop before the zero and readers would not recognise the
  // segment.
  return jpeg_with(exif_app1(w.tiff()) + segment(0xE1, std::string("http://ns.adobe.com/xap/1.0/\0", 29) + packet) + more);
}

std::string upper_md5(std::string_view data) {
  // GLib returns lower-case hex in a buffer the caller has to free; extended XMP writes its GUID
  // as 32 upper-case digits.
  gchar* hex = g_compute_checksum_for_data(G_CHECKSUM_MD5, reinterpret_cast<const guchar*>(data.data()), data.size());
  std::string out(hex);
  g_free(hex);
  // The cast to unsigned char comes first because toupper is undefined for negative values.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

/// The segments of an extended packet, cut into parts of `part` bytes.
std::string extended_segments(const std::string& packet, std::size_t part) {
  // Taken over the whole packet before it is cut, so each part carries the same GUID, and the main
  // packet has to name exactly this one.
  const std::string guid = upper_md5(packet);
  // Four bytes, highest first: an offset of 60000 becomes 00 00 EA 60.
  const auto be32 = [](std::size_t v) {
    return std::string{char(v >> 24), char((v >> 16) & 0xFF), char((v >> 8) & 0xFF), char(v & 0xFF)};
  };
  std::string out;
  // Each part carries the signature, the GUID, the full size and its own offset, 75 bytes before
  // the data. A JPEG segment holds at most 65533 bytes, so part may not exceed 65458, and it may
  // not be 0, or the loop would never advance. The last substr is clipped to what remains, and an
  // empty packet gives no segments.
  for (std::size_t at = 0; at < packet.size(); at += part)
    out += segment(0xE1, std::string("http://ns.adobe.com/xmp/extension/\0", 35) + guid + be32(packet.size()) + be32(at) +
                             packet.substr(at, part));
  return out;
}

// A position in the extended part of a packet too large for one segment goes as well: exiftool
// reads the extended packet again under its new GUID, with all but the position.
TEST(StripGpsXmp, TheExtendedPacketToo) {
  TempDir dir;
  // The 70000 letters alone are more than one segment can hold. Cut at 60000 bytes, the packet
  // makes two parts, and the position stands in the first.
  const std::string extended = head + "<rdf:Description rdf:about='' " + exif_ns +
                               " xmlns:dc='http://purl.org/dc/elements/1.1/' exif:GPSLatitude='43,28.0N' exif:GPSLongitude='11,53.0E'>"
                               "<dc:description><rdf:Alt><rdf:li xml:lang='x-default'>" + std::string(70000, 'w') +
                               "</rdf:li></rdf:Alt></dc:description></rdf:Description>" + tail;
  const std::string guid = upper_md5(extended);
  // The main packet holds no position, only the GUID that leads a reader to the extended parts.
  const std::string main = head + "<rdf:Description rdf:about='' xmlns:xmpNote='http://ns.adobe.com/xmp/note/' xmpNote:HasExtendedXMP='" +
                           guid + "'/>" + tail;
  const fs::path file = dir / "extended.jpg";
  write_bytes(file, photo_with_xmp(main, extended_segments(extended, 60000)));
  // Duplicates are shown with their groups, and the validation warnings are included, so one
  // output serves both the tag checks and the warning comparison.
  const auto read = [&] {
    return run_capture({"exiftool", "-a", "-G1", "-s", "-n", "-all", "-validate", "-warning", file.string()}).second;
  };
  // What exiftool reads, without the long description itself: whether it has each text, and its
  // warnings.
  const auto has = [](const std::string& out, std::string_view text) { return out.find(text) != std::string::npos; };
  // A multiset ignores the order of the warnings but still notices when one of them appears more
  // or fewer times.
  const auto warnings = [](const std::string& out) {
    std::multiset<std::string> found;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
      if (line.find("Warning") != std::string::npos) found.insert(line);
    return found;
  };
  // Has to be read before strip_gps, which changes this same file.
  const std::string before = read();
  // Shows that exiftool really reads the extended packet; if it didn't, the missing position
  // further down would prove nothing.
  ASSERT_TRUE(has(before, "[XMP-exif]      GPSLatitude"));
  ASSERT_TRUE(has(before, "[XMP-dc]        Description                     : www"));
  ASSERT_TRUE(strip_gps(file.string()));
  const std::string after = read();
  // Searches the whole output, so a position left in the EXIF, or a warning that mentions GPS,
  // fails as well.
  EXPECT_FALSE(has(after, "GPS"));
  // The description stands in the extended packet too, so finding it shows that the shortened
  // packet is still joined to the main one.
  EXPECT_TRUE(has(after, "[XMP-dc]        Description                     : www"));
  EXPECT_EQ(warnings(after), warnings(before));
  // Cutting the position changes the packet's MD5, so the GUID has to be replaced in the main
  // packet and in the parts; a leftover would point to a packet that is gone.
  EXPECT_EQ(read_file(file).find(guid), std::string::npos) << "the old GUID is gone";
}

// A packet that repeats a property is well-formed XML that exiv2's toolkit refuses: the position
// leaves the EXIF and the XMP alike, the other properties stay. A packet that is no XML and
// names a GPS property goes whole; one without GPS stays as it was.
TEST(StripGpsXmp, NeverRefusesOverThePacket) {
  TempDir dir;
  const std::string repeated = "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?>" + head + "<rdf:Description rdf:about='' " +
                               exif_ns + " xmlns:dc='http://purl.org/dc/elements/1.1/'>"
                               "<exif:GPSLatitude>43,28.0N</exif:GPSLatitude><exif:GPSLongitude>11,53.0E</exif:GPSLongitude>"
                               "<exif:GPSLatitude>43,28.0N</exif:GPSLatitude><dc:format>image/jpeg</dc:format>"
                               "</rdf:Description>" + tail + "<?xpacket end='w'?>";
  // The GPS attribute is complete, but what follows it is no XML, so the attribute can't be cut
  // out by itself.
  const std::string broken_gps = head + "<rdf:Description " + exif_ns + " exif:GPSLatitude='43,28.0N' <<<";
  const std::string broken_plain = "<x:xmpmeta <<< not xml";
  const struct {
    const char* name;
    // A reference to one of the strings above, which have to outlive the table.
    const std::string& packet;
    // Whether an XMP segment is still there afterwards, not whether it is unchanged: repeated.jpg
    // keeps its packet but loses three elements from it.
    bool packet_stays;
  } table[] = {{"repeated.jpg", repeated, true}, {"broken-gps.jpg", broken_gps, false}, {"broken.jpg", broken_plain, true}};
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    const fs::path file = dir / row.name;
    write_bytes(file, photo_with_xmp(row.packet));
    const auto stripped = strip_gps(file.string());
    // Success is required for the broken packets too, since the EXIF position has to go whatever
    // the XMP looks like.
    ASSERT_TRUE(stripped) << stripped.error();
    const auto [status, out] = run_capture({"exiftool", "-a", "-G1", "-s", "-n", "-all", file.string()});
    EXPECT_EQ(status, 0);
    EXPECT_THAT(out, Not(HasSubstr("GPS")));
    EXPECT_THAT(out, HasSubstr("D300"));
    EXPECT_THAT(out, HasSubstr("2008:10:22 16:00:00"));
    const std::string bytes = read_file(file);
    // Looks for the segment's signature, which none of the three packets contains in its own text,
    // so a match means that the segment itself is present.
    EXPECT_EQ(bytes.find("http://ns.adobe.com/xap/1.0/") != std::string::npos, row.packet_stays);
  }
  EXPECT_THAT(run_capture({"exiftool", "-s", "-XMP-dc:Format", (dir / "repeated.jpg").string()}).second, HasSubstr("image/jpeg"));
  // The broken packet without GPS has to be found again in full, byte for byte.
  EXPECT_NE(read_file(dir / "broken.jpg").find(broken_plain), std::string::npos);
}

/// Whether exiftool's tag names a position: GPS…, Latitude, Longitude, under any group.
bool names_a_position(const std::string& key) {
  // Drops the group: "XMP-dc:Format" becomes "Format". Without a colon, find gives npos, and npos
  // + 1 wraps to 0, so the whole key is used.
  std::string name = key.substr(key.find(':') + 1);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Deliberately wide: a tag such as GPSVersionID counts as well, though it holds no coordinates.
  return name.find("gps") != std::string::npos || name.find("latitude") != std::string::npos ||
         name.find("longitude") != std::string::npos;
}

// Every name exiftool reads a position under leaves the packet, in UTF-16 and UTF-32 too, and
// exiftool reads every other tag as before; a packet that is no XML and only mentions a GPS
// property stays byte for byte.
TEST(StripGpsXmp, EveryNameOfThePositionGoes) {
  TempDir dir;
  // Added to each packet in the table, so one tag unrelated to the position can be looked for in
  // every file at the end.
  const std::string dc = " xmlns:dc='http://purl.org/dc/elements/1.1/' dc:format='image/jpeg'";
  const std::string exif_gps = "<rdf:Description rdf:about='' " + exif_ns + dc + " exif:GPSLatitude='43,28.0N' exif:GPSLongitude='11,53.0E' exif:ExposureTime='1/8'/>";
  // The text starts with U+FEFF and repeats it in the begin attribute; encoded turns both into the
  // byte-order mark of the chosen encoding.
  const std::string wrapped = "\uFEFF<?xpacket begin='\uFEFF' id='W5M0MpCehiHzreSzNTczkc9d'?>" + head + exif_gps + tail + "<?xpacket end='w'?>";
  const struct {
    const char* name;
    std::string packet;
    bool in_xmp;  ///< the packet holds a position exiftool reads (else it stays byte for byte)
  } table[] = {
      {"drone.jpg",
       head + "<rdf:Description rdf:about='' xmlns:drone-dji='http://www.dji.com/drone-dji/1.0/'" + dc +
           " drone-dji:Latitude='43.4667' drone-dji:Longitude='11.8833' drone-dji:AbsoluteAltitude='+100.5' drone-dji:FlightYawDegree='3'/>" + tail,
       true},
      {"nikon.jpg",
       head + "<rdf:Description rdf:about='' xmlns:ast='http://ns.nikon.com/asteroid/1.0/'" + dc +
           " ast:version='1'><ast:GPSLatitude>43.4667</ast:GPSLatitude><ast:GPSLongitude>11.8833</ast:GPSLongitude></rdf:Description>" + tail,
       true},
      {"exif-uri-without-slash.jpg",
       head + "<rdf:Description rdf:about='' xmlns:exif='http://ns.adobe.com/exif/1.0'" + dc +
           " exif:GPSLatitude='43,28.0N' exif:GPSLongitude='11,53.0E' exif:ExposureTime='1/8'/>" + tail,
       true},
      {"utf-16le.jpg", encoded(wrapped, "UTF-16LE"), true},
      {"utf-16be.jpg", encoded(wrapped, "UTF-16BE"), true},
      {"utf-32be.jpg", encoded(wrapped, "UTF-32BE"), true},
      {"mentions-only.jpg",
       head + "<rdf:Description rdf:about='' " + exif_ns + dc +
           " exif:ExposureTime='1/8' dc:description='how to fill exif:GPSLatitude'><dc:title>a < b</dc:title></rdf:Description>" + tail,
       false},
  };
  std::vector<fs::path> files;
  for (const auto& row : table) {
    // Every file is written before the first reading, so one exiftool_read call covers the whole
    // table.
    files.push_back(dir / row.name);
    write_bytes(files.back(), photo_with_xmp(row.packet));
  }
  const auto before = exiftool_read(files, false);
  // strip_gps changes the files in place, so their earlier bytes are kept here for the comparison
  // in the second loop.
  std::map<std::string, std::string> bytes_before;
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    const fs::path file = dir / row.name;
    const ToolReading& was = before.at(file.string());
    // Limited to the XMP family, because each photo has an EXIF position and would otherwise match
    // whatever its packet holds.
    const bool xmp_position = std::ranges::any_of(was.tags, [&](const auto& tag) {
      return was.family.at(tag.first) == "XMP" && names_a_position(tag.first);
    });
    // Checks the row's own claim first: if exiftool read no position from the packet, its absence
    // afterwards would say nothing about the removal.
    ASSERT_EQ(xmp_position, row.in_xmp) << "exiftool reads the packet's position";
    bytes_before[row.name] = read_file(file);
    const auto stripped = strip_gps(file.string());
    ASSERT_TRUE(stripped) << stripped.error();
  }
  const auto after = exiftool_read(files, false);
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    const fs::path file = dir / row.name;
    const ToolReading& was = before.at(file.string());
    const ToolReading& now = after.at(file.string());
    // Covers every group, so the EXIF position has to be gone even from mentions-only.jpg, whose
    // packet stays.
    for (const auto& [key, value] : now.tags) EXPECT_FALSE(names_a_position(key)) << key << ": " << value;
    // Position tags are expected to vanish, so the same predicate is passed along; an empty result
    // means that no other tag differs.
    EXPECT_THAT(tag_changes(was, now, names_a_position, true, bytes_before[row.name], read_file(file)), ::testing::IsEmpty());
    EXPECT_THAT(new_warnings(was, now), ::testing::IsEmpty());
    // Rules out a removal that passes by dropping the whole packet.
    EXPECT_TRUE(now.tags.contains("XMP-dc:Format"));
    // The packet has to be found whole exactly when it held no position: mentions-only.jpg has
    // in_xmp false and must still contain it, while drone.jpg must not.
    EXPECT_EQ(read_file(file).find(row.packet) != std::string::npos, !row.in_xmp);
  }
}

}  // namespace
}  // namespace xmp_gps
}  // namespace lumora::test
