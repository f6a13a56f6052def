// The EXIF writers on generated blocks with the layouts and types real files use: a maker note
// whose offsets count from the TIFF header and that sits before IFD0, positions stored as
// SRATIONAL, an orientation stored as LONG; what a GPS strip leaves of the position, and the
// editor's overwrite keeping EXIF, IPTC and XMP or refusing before it writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gps/gps.hpp"
#include "library/library_fixtures.hpp"
#include "metadata/exif_fixtures.hpp"
#include "metadata/metadata.hpp"
#include "metadata/metadata_internal.hpp"

namespace lumora::test {
namespace {

using ::testing::HasSubstr;

std::string tool(const fs::path& file, const char* tag) {
  auto [status, out] = run_capture({"exiftool", "-s3", "-n", tag, file.string()});
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

/// Little-endian: header, then at offset 8 a maker note in the form of one directory whose value
/// offsets count from the TIFF header (an ImageType text), then IFD0 (Make, Orientation, the
/// Exif pointer) and the Exif directory holding the MakerNote tag that points back at offset 8.
std::string maker_note_first_block() {
  const ExifWriter w(false);
  const std::string image_type = "IMG:LUMORA TEST JPEG";  // 20 bytes, the NUL added below
  std::string note = w.u16(1) + w.u16(0x0006) + w.u16(2) + w.u32(21) + w.u32(8 + 18) + w.u32(0) + image_type + '\0';
  note.push_back('\0');  // even
  const std::uint32_t ifd0_at = 8 + static_cast<std::uint32_t>(note.size());
  const std::uint32_t make_at = ifd0_at + 2 + 3 * 12 + 4;
  const std::uint32_t exif_at = make_at + 6;
  std::string out = std::string("II*\0", 4) + w.u32(ifd0_at) + note;
  out += w.u16(3) + w.u16(0x010F) + w.u16(2) + w.u32(6) + w.u32(make_at);
  out += w.u16(0x0112) + w.u16(3) + w.u32(1) + w.u16(6) + w.u16(0);
  out += w.u16(0x8769) + w.u16(4) + w.u32(1) + w.u32(exif_at);
  out += w.u32(0) + std::string("Canon\0", 6);
  out += w.u16(2) + w.u16(0x9003) + w.u16(2) + w.u32(20) + w.u32(exif_at + 2 + 24 + 4);
  out += w.u16(0x927C) + w.u16(7) + w.u32(static_cast<std::uint32_t>(note.size())) + w.u32(8);
  out += w.u32(0) + std::string("2024:05:03 10:15:30\0", 20);
  return out;
}

TEST(ExifLayout, AMakerNoteBeforeIfd0StaysWhereItIsThroughEveryWrite) {
  TempDir dir;
  const std::string block = maker_note_first_block();
  const std::string note = block.substr(8, 40);
  const struct {
    const char* name;
    std::function<std::string(const fs::path&)> run;
  } writes[] = {
      {"artist", [](const fs::path& p) { auto r = edit_exif_field(p.string(), "artist", "A"); return r ? "" : r.error(); }},
      {"date", [](const fs::path& p) { auto r = edit_exif_field(p.string(), "dateTimeOriginal", "2025:01:02 03:04:05"); return r ? "" : r.error(); }},
      {"gps", [](const fs::path& p) { return write_gps_to_exif({PhotoGpsResult{p.string(), 1.5, 2.5, "", true, false, {}}}).size() == 1 ? "" : "not written"; }},
      {"strip gps", [](const fs::path& p) { auto r = strip_gps(p.string()); return r ? "" : r.error(); }},
      {"overwrite", [](const fs::path& p) { auto r = save_image_from_base64(detached_test_app(), p.string(), page_jpeg_data_url(8, 4)); return r ? "" : r.error(); }},
  };
  for (const auto& write : writes) {
    SCOPED_TRACE(write.name);
    const fs::path file = dir / fmt::format("{}.jpg", write.name);
    write_bytes(file, jpeg_with(exif_app1(block)));
    ASSERT_EQ(tool(file, "-Canon:CanonImageType"), "IMG:LUMORA TEST JPEG");
    EXPECT_EQ(write.run(file), "");
    const std::string after = tiff_of(file);
    EXPECT_EQ(after.substr(8, note.size()), note);  // the maker note's bytes where they were
    EXPECT_EQ(tool(file, "-Canon:CanonImageType"), "IMG:LUMORA TEST JPEG");
    EXPECT_EQ(tool(file, "-IFD0:Make"), "Canon");
  }
  EXPECT_EQ(tool(dir / "date.jpg", "-ExifIFD:DateTimeOriginal"), "2025:01:02 03:04:05");
  EXPECT_EQ(tool(dir / "overwrite.jpg", "-IFD0:Orientation"), "1");
}

/// A JPEG whose position is stored as SRATIONAL (as some phones write it), 60°8'48.12" N,
/// 24°54'24.48" E, 12.5 m, with Orientation as LONG 6.
std::string odd_types_jpeg(bool big_endian) {
  ExifWriter w(big_endian);
  w.ifd0 = {w.ascii(0x010F, std::string("Phone\0", 6)), w.longs(0x0112, {6})};
  w.exif = {w.ascii(0x9003, std::string("2024:05:03 10:15:30\0", 20)), w.longs(0xA002, {640}), w.longs(0xA003, {480})};
  w.gps = {w.ascii(0x0001, std::string("N\0", 2)), w.rationals(0x0002, {{60, 1}, {8, 1}, {4812, 100}}, 10),
           w.ascii(0x0003, std::string("E\0", 2)), w.rationals(0x0004, {{24, 1}, {54, 1}, {2448, 100}}, 10),
           w.rationals(0x0006, {{125, 10}}, 10)};
  return jpeg_with(exif_app1(w.tiff()));
}

TEST(ExifLayout, SignedRationalPositionsAndLongOrientationRead) {
  TempDir dir;
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    const fs::path file = dir / (big ? "mm.jpg" : "ii.jpg");
    write_bytes(file, odd_types_jpeg(big));
    const double lat = std::stod(tool(file, "-Composite:GPSLatitude")), lon = std::stod(tool(file, "-Composite:GPSLongitude"));
    EXPECT_NEAR(lat, 60.1467, 1e-9);
    const auto list = get_photo_gps_list({file.string()});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_NEAR(list[0].lat, lat, 1e-9);
    EXPECT_NEAR(list[0].lon, lon, 1e-9);
    ASSERT_TRUE(list[0].ele);
    EXPECT_DOUBLE_EQ(*list[0].ele, 12.5);
    const auto detail = get_image_detail(file.string());
    ASSERT_TRUE(detail && detail->gps_lat && detail->gps_lon);
    EXPECT_NEAR(*detail->gps_lat, lat, 1e-9);
    EXPECT_NEAR(*detail->gps_lon, lon, 1e-9);
    const auto fields = get_exif_all(file.string());
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->at("gpsLatitude"), "60 deg 8 min 48.12 sec N");
    EXPECT_EQ(fields->at("gpsLongitude"), "24 deg 54 min 24.48 sec E");
    EXPECT_EQ(fields->at("gpsAltitude"), "12.5 meters above sea level");
    EXPECT_EQ(fields->at("orientation"), "row 0 at right and column 0 at top");
    // The LONG orientation is the one thumbnails, conversions and the detail panel turn by.
    EXPECT_EQ(get_exif_orientation(file.string()), 6);
    EXPECT_EQ(detail->orientation_exif, 6);
    // Matching leaves a photo with a position of its own alone, whatever the type.
    const auto matched = match_photos_to_gps({file.string()}, {}, 0, 1800);
    ASSERT_EQ(matched.size(), 1u);
    EXPECT_TRUE(matched[0].skipped);
  }
}

// Negative SRATIONAL parts under a reference: the reference gives the sign, as exiftool reads it.
TEST(ExifLayout, NegativeSignedRationalsTakeTheirReferencesSign) {
  TempDir dir;
  ExifWriter w(false);
  w.ifd0 = {w.ascii(0x010F, std::string("Phone\0", 6))};
  w.gps = {w.ascii(0x0001, std::string("S\0", 2)), w.rationals(0x0002, {{-33, 1}, {-52, 1}, {-768, 100}}, 10),
           w.ascii(0x0003, std::string("W\0", 2)), w.rationals(0x0004, {{-70, 1}, {-40, 1}, {-12, 1}}, 10),
           w.bytes(0x0005, std::string(1, '\x01')), w.rationals(0x0006, {{-5, 1}}, 10)};
  const fs::path file = dir / "south.jpg";
  write_bytes(file, jpeg_with(exif_app1(w.tiff())));
  const double lat = std::stod(tool(file, "-Composite:GPSLatitude")), lon = std::stod(tool(file, "-Composite:GPSLongitude"));
  ASSERT_LT(lat, 0);
  ASSERT_LT(lon, 0);
  const auto list = get_photo_gps_list({file.string()});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_NEAR(list[0].lat, lat, 1e-9);
  EXPECT_NEAR(list[0].lon, lon, 1e-9);
  ASSERT_TRUE(list[0].ele);
  EXPECT_DOUBLE_EQ(*list[0].ele, std::stod(tool(file, "-Composite:GPSAltitude")));
  EXPECT_DOUBLE_EQ(*list[0].ele, -5.0);
  const auto detail = get_image_detail(file.string());
  ASSERT_TRUE(detail && detail->gps_lat && detail->gps_lon);
  EXPECT_NEAR(*detail->gps_lat, lat, 1e-9);
  EXPECT_NEAR(*detail->gps_lon, lon, 1e-9);
}

TEST(ExifLayout, WritersKeepOddTypesTheyWereNotAskedToChange) {
  TempDir dir;
  const fs::path gps = dir / "gps.jpg", over = dir / "over.jpg";
  write_bytes(gps, odd_types_jpeg(false));
  write_bytes(over, odd_types_jpeg(true));
  // The written position is RATIONAL as the GPS tags are written; the altitude stays SRATIONAL.
  ASSERT_EQ(write_gps_to_exif({PhotoGpsResult{gps.string(), -33.8688, 151.2093, "", true, false, {}}}).size(), 1u);
  EXPECT_EQ(tool(gps, "-GPS:GPSLatitude"), "33.8688");
  EXPECT_EQ(tool(gps, "-GPS:GPSLatitudeRef"), "S");
  EXPECT_EQ(tool(gps, "-GPS:GPSAltitude"), "12.5");
  EXPECT_EQ(get_photo_gps_list({gps.string()}).at(0).lat, -(33 + 52 / 60.0 + 7.68 / 3600.0));
  // The overwrite: Orientation 1 still as LONG, the pixel sizes the new picture's.
  ASSERT_TRUE(save_image_from_base64(detached_test_app(), over.string(), page_jpeg_data_url(30, 20)));
  EXPECT_EQ(tool(over, "-IFD0:Orientation"), "1");
  auto block = TiffBlock::parse(tiff_of(over));
  ASSERT_TRUE(block);
  EXPECT_EQ(block->entry(TiffDir::ifd0, 0x0112)->type, tiff_type::long_);
  EXPECT_EQ(tool(over, "-ExifIFD:ExifImageWidth"), "30");
  EXPECT_EQ(tool(over, "-ExifIFD:ExifImageHeight"), "20");
  EXPECT_EQ(get_exif_all(over.string())->at("gpsLatitude"), "60 deg 8 min 48.12 sec N");
}

// An Orientation some writer stored as BYTE is written back as the standard SHORT, so the
// overwrite adds no "non-standard format" warning.
TEST(ExifLayout, AByteOrientationIsWrittenBackAsShort) {
  TempDir dir;
  ExifWriter w(false);
  w.ifd0 = {w.ascii(0x010F, std::string("Phone\0", 6)), w.bytes(0x0112, std::string(1, '\x06'))};
  const fs::path file = dir / "byte.jpg";
  write_bytes(file, jpeg_with(exif_app1(w.tiff())));
  ASSERT_TRUE(save_image_from_base64(detached_test_app(), file.string(), page_jpeg_data_url(30, 20)));
  auto block = TiffBlock::parse(tiff_of(file));
  ASSERT_TRUE(block);
  EXPECT_EQ(block->entry(TiffDir::ifd0, 0x0112)->type, tiff_type::short_);
  EXPECT_EQ(tool(file, "-IFD0:Orientation"), "1");
  auto [status, warnings] = run_capture({"exiftool", "-validate", "-warning", "-a", "-s3", file.string()});
  EXPECT_THAT(warnings, ::testing::Not(HasSubstr("Orientation")));
}

TEST(ExifLayout, StrippingGpsLeavesNoTraceOfThePosition) {
  TempDir dir;
  for (const bool big : {false, true}) {
    const fs::path file = dir / (big ? "mm.jpg" : "ii.jpg");
    write_bytes(file, odd_types_jpeg(big));
    const ExifWriter w(big);
    const std::string seconds = w.u32(4812) + w.u32(100);
    ASSERT_THAT(read_file(file), HasSubstr(seconds));
    ASSERT_TRUE(strip_gps(file.string()));
    EXPECT_THAT(read_file(file), ::testing::Not(HasSubstr(seconds)));
    EXPECT_EQ(tool(file, "-GPS:all"), "");
    EXPECT_TRUE(get_photo_gps_list({file.string()}).empty());
    EXPECT_EQ(tool(file, "-ExifIFD:DateTimeOriginal"), "2024:05:03 10:15:30");
  }
}

// A text that is replaced or removed leaves nothing of itself in the file, whether the new one
// fits its place, moves after the data, fits in its entry or is no text at all; a position stored
// as SRATIONAL that the GPS write replaces with RATIONAL goes the same way.
TEST(ExifLayout, AReplacedOrRemovedValueLeavesNoTraceOfItself) {
  TempDir dir;
  const std::string old_name = "Old Artist Name";
  ExifWriter w(false);
  w.ifd0 = {w.ascii(0x010F, nul("Cam")), w.ascii(0x013B, nul(old_name.c_str())), w.ascii(0x8298, nul("(c) Someone Else"))};
  w.exif = {w.ascii(0x9003, nul("2024:05:03 10:15:30"))};
  const std::string block = w.tiff();
  for (const char* value : {"New Artist Name", "A much longer name than the old one", "Ann", ""}) {
    SCOPED_TRACE(value);
    const fs::path file = dir / "artist.jpg";
    write_bytes(file, jpeg_with(exif_app1(block)));
    ASSERT_THAT(read_file(file), HasSubstr(old_name));
    ASSERT_TRUE(edit_exif_field(file.string(), "artist", value));
    EXPECT_THAT(read_file(file), ::testing::Not(HasSubstr(old_name)));
    EXPECT_EQ(tool(file, "-IFD0:Artist"), value);
    EXPECT_EQ(tool(file, "-IFD0:Copyright"), "(c) Someone Else");
    EXPECT_EQ(tool(file, "-ExifIFD:DateTimeOriginal"), "2024:05:03 10:15:30");
  }
  for (const bool big : {false, true}) {
    const fs::path file = dir / "gps.jpg";
    write_bytes(file, odd_types_jpeg(big));
    const ExifWriter order(big);
    const std::string seconds = order.u32(4812) + order.u32(100);
    ASSERT_THAT(read_file(file), HasSubstr(seconds));
    ASSERT_EQ(write_gps_to_exif({PhotoGpsResult{file.string(), 35.6812, 139.7671, "", true, false, {}}}).size(), 1u);
    EXPECT_THAT(read_file(file), ::testing::Not(HasSubstr(seconds)));
    EXPECT_NEAR(std::stod(tool(file, "-GPS:GPSLatitude")), 35.6812, 1e-6);
    EXPECT_EQ(tool(file, "-GPS:GPSAltitude"), "12.5");
  }
}

TEST(ExifLayout, OverwriteKeepsIptcAndXmpAndRefusesWhatItCannotKeep) {
  TempDir dir;
  const std::string xmp = std::string(xmp_app1_signature()) +
                          "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
                          "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
                          "<dc:creator><rdf:Seq><rdf:li>Kim</rdf:li></rdf:Seq></dc:creator></rdf:Description></rdf:RDF></x:xmpmeta>";
  // APP13: Photoshop resource 0x0404 holding IPTC 2:120 (caption).
  const std::string caption = "A caption";
  std::string iptc = std::string("\x1C\x02\x78", 3) + char(0) + char(caption.size()) + caption;
  if (iptc.size() % 2) iptc.push_back('\0');
  const std::string app13 = std::string("Photoshop 3.0\0", 14) + "8BIM" + std::string("\x04\x04\0\0", 4) +
                            std::string{char(0), char(0), char(iptc.size() >> 8), char(iptc.size() & 0xFF)} + iptc;
  ExifWriter w(false);
  w.ifd0 = {w.ascii(0x010F, std::string("Cam\0", 4)), w.shorts(0x0112, {8})};
  w.ifd1 = {w.longs(0x0201, {0}), w.longs(0x0202, {0})};
  const fs::path file = dir / "kept.jpg";
  write_bytes(file, jpeg_with(exif_app1(w.tiff()) + segment(0xE1, xmp) + segment(0xED, app13)));
  ASSERT_TRUE(save_image_from_base64(detached_test_app(), file.string(), page_jpeg_data_url(12, 10)));
  EXPECT_EQ(tool(file, "-IPTC:Caption-Abstract"), caption);
  EXPECT_EQ(tool(file, "-XMP-dc:Creator"), "Kim");
  EXPECT_EQ(tool(file, "-IFD0:Make"), "Cam");
  EXPECT_EQ(tool(file, "-IFD0:Orientation"), "1");
  EXPECT_EQ(tool(file, "-File:ImageWidth"), "12");
  EXPECT_EQ(tool(file, "-IFD1:all"), "");

  // An EXIF block whose directories lie outside it cannot be kept: the old file stays.
  std::string broken = w.tiff();
  broken[4] = '\x70';
  broken[5] = '\x70';
  const fs::path bad = dir / "bad.jpg";
  const std::string bad_bytes = jpeg_with(exif_app1(broken));
  write_bytes(bad, bad_bytes);
  const auto refused = save_image_from_base64(detached_test_app(), bad.string(), page_jpeg_data_url(12, 10));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("cannot be kept"));
  EXPECT_EQ(read_file(bad), bad_bytes);
  EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"bad.jpg", "kept.jpg"}));
}

}  // namespace
}  // namespace lumora::test
