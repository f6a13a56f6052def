// EXIF reading through the public helpers: display texts of every form from blocks written
// byte by byte in both byte orders, the orientation, capture times and the date parser.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "library/library_fixtures.hpp"
#include "metadata/exif_fixtures.hpp"
#include "metadata/metadata.hpp"
#include "metadata/metadata_internal.hpp"

namespace lumora::test {
namespace {

using ::testing::IsEmpty;

// Names the ExifWriter list an entry belongs to, so a case table can hold one flat list of pairs
// instead of four vectors. The pointers from IFD0 to the Exif and GPS directories need no entry of
// their own: ExifWriter::tiff() adds them as soon as those lists are non-empty.
enum class Dir { ifd0, exif, gps, ifd1 };

/// One block: entries by directory.
struct Block {
  std::vector<std::pair<Dir, ExifEntry>> entries;
};

// The reverse of the fixture overload that takes a path: this one builds a TIFF block from
// entries, that one cuts a block out of a JPEG. The entries' bytes are already encoded, so `w`
// must have the byte order of the writer that made them, or header and values would disagree.
std::string tiff_of(const ExifWriter& w, const std::vector<std::pair<Dir, ExifEntry>>& entries) {
  // Filling a copy leaves the caller's writer empty, so one writer serves a whole table without
  // entries of one case leaking into the next.
  ExifWriter copy = w;
  // The order of the pairs does not matter, because the writer sorts each directory by tag; the
  // latitude cases list 0x0002 before its reference 0x0001.
  for (const auto& [dir, e] : entries) {
    (dir == Dir::ifd0 ? copy.ifd0 : dir == Dir::exif ? copy.exif : dir == Dir::gps ? copy.gps : copy.ifd1).push_back(e);
  }
  return copy.tiff();
}

/// Writes a JPEG carrying the entries and answers get_exif_all of it.
ExifFieldMap fields_of(const TempDir& dir, const ExifWriter& w, const std::vector<std::pair<Dir, ExifEntry>>& entries) {
  // The name is fixed, so each call replaces the photo of the one before, and a test can open the
  // last one again as photo.jpg in the same directory.
  const fs::path file = dir / "photo.jpg";
  write_bytes(file, jpeg_with(exif_app1(tiff_of(w, entries))));
  auto fields = get_exif_all(file.string());
  // EXPECT rather than ASSERT, since ASSERT macros need a function returning void. The streamed
  // error() is evaluated only when the check fails.
  EXPECT_TRUE(fields.has_value()) << fields.error();
  // After a failed read the caller gets an empty map, and its own lookup or comparison then fails
  // as well.
  return fields.value_or(ExifFieldMap{});
}

// Ends the text with two NULs, both counted in the entry: "Canon" becomes 7 bytes and is stored
// after the directory, "N" becomes 3 and stays inside its entry. The expected display texts show
// neither NUL.
std::string two_nul(const char* s) { return std::string(s) + std::string(2, '\0'); }

// Writes each case into a JPEG, reads it back through get_exif_all and compares one field's text.
// Both byte orders must give the same text, except for the unknown type, whose raw value field is
// printed as a number: the bytes of 0x0102 padded to four read as 0x01020000 in big-endian and as
// 0x00000102 in little-endian.
TEST(ExifDisplayTexts, EveryFormInBothByteOrders) {
  TempDir dir;
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    const ExifWriter w(big);
    // The table is built inside the loop because `w` encodes the entries in the byte order of this
    // round.
    const struct {
      const char* what;
      // Tag 0x8827 carries many of the plain type cases because its text gets no unit: a SHORT 200
      // reads "200", while 4000 under 0x0100 reads "4000 pixels". Signed types are given as bit
      // patterns, so 0xFFFE as SSHORT (8) is -2 and 0xFFFFFFFF as SLONG (9) is -1.
      std::vector<std::pair<Dir, ExifEntry>> entries;
      // The expected flash texts follow the value's bits. 0x59 is 0101 1001: bit 0 set is fired,
      // bits 1-2 zero is no return detection, bits 3-4 both set is auto, bit 6 is red-eye
      // reduction. Exposure times below one second become 1/x, so 3/10 gives 10/3 =
      // 3.3333333333333335, while 3/2 is written as 1.5; a zero denominator must yield "inf" or
      // "NaN" and not an error.
      const char* key;
      std::string want;
    } cases[] = {
        // general form by type
        {"ascii", {{Dir::ifd0, w.ascii(0x010F, two_nul("Canon"))}}, "make", "\"Canon\""},
        {"ascii escapes", {{Dir::ifd0, w.ascii(0x0110, std::string("a\"b\\c\x01\xE9", 7) + '\0')}}, "model",
         "\"a\\\"b\\\\c\\x01\\xe9\""},
        {"ascii without NUL", {{Dir::ifd0, w.ascii(0x0131, "GIMP")}}, "software", "\"GIMP\""},
        {"ascii padded with NULs", {{Dir::ifd0, w.ascii(0x013B, std::string("Ann\0\0\0\0\0", 8))}}, "artist", "\"Ann\""},
        {"ascii two strings", {{Dir::ifd0, w.ascii(0x8298, std::string("A\0B\0", 4))}}, "copyright", "\"A\", \"B\""},
        {"short", {{Dir::exif, w.shorts(0x8827, {200})}}, "photographicSensitivity", "200"},
        {"two shorts", {{Dir::exif, w.shorts(0x8833, {100, 400})}}, "isoSpeed", "100, 400"},
        {"long", {{Dir::ifd0, w.longs(0x0100, {4000})}}, "width", "4000 pixels"},
        {"sshort", {{Dir::ifd0, w.shorts(0x0101, {0xFFFE}, 8)}}, "height", "-2 pixels"},
        {"slong", {{Dir::exif, w.longs(0x8827, {0xFFFFFFFF}, 9)}}, "photographicSensitivity", "-1"},
        {"byte", {{Dir::exif, w.bytes(0x8827, "\x05\x06")}}, "photographicSensitivity", "5, 6"},
        {"sbyte", {{Dir::exif, w.bytes(0x8827, "\xFF", 6)}}, "photographicSensitivity", "-1"},
        {"undefined", {{Dir::exif, w.bytes(0x8827, "\x01\xAB", 7)}}, "photographicSensitivity", "0x01ab"},
        {"rational", {{Dir::exif, w.rationals(0x8827, {{72, 1}})}}, "photographicSensitivity", "72/1"},
        {"srational", {{Dir::exif, w.rationals(0x8827, {{-3, 10}}, 10)}}, "photographicSensitivity", "-3/10"},
        // date-time
        {"date", {{Dir::exif, w.ascii(0x9003, two_nul("2024:01:15 12:30:00"))}}, "dateTimeOriginal", "2024-01-15 12:30:00"},
        {"date with more", {{Dir::ifd0, w.ascii(0x0132, "2024:01:15 12:30:00.123")}}, "dateTime", "2024-01-15 12:30:00"},
        {"blank date", {{Dir::exif, w.ascii(0x9004, std::string(19, ' ') + '\0')}}, "dateTimeDigitized", "unknown"},
        {"blank date with colons", {{Dir::exif, w.ascii(0x9004, "    :  :     :  :  ")}}, "dateTimeDigitized", "unknown"},
        {"short date", {{Dir::exif, w.ascii(0x9003, two_nul("2024:01:15"))}}, "dateTimeOriginal", "\"2024:01:15\""},
        {"malformed date", {{Dir::exif, w.ascii(0x9003, "2024-01-15 12:30:00")}}, "dateTimeOriginal", "\"2024-01-15 12:30:00\""},
        {"date not ascii", {{Dir::exif, w.shorts(0x9003, {7})}}, "dateTimeOriginal", "7"},
        // exposure
        {"1/250", {{Dir::exif, w.rationals(0x829A, {{1, 250}})}}, "exposureTime", "1/250 s"},
        {"3/10", {{Dir::exif, w.rationals(0x829A, {{3, 10}})}}, "exposureTime", "1/3.3333333333333335 s"},
        {"0/1", {{Dir::exif, w.rationals(0x829A, {{0, 1}})}}, "exposureTime", "0/1 s"},
        {"10/1", {{Dir::exif, w.rationals(0x829A, {{10, 1}})}}, "exposureTime", "10 s"},
        {"3/2", {{Dir::exif, w.rationals(0x829A, {{3, 2}})}}, "exposureTime", "1.5 s"},
        {"1/0", {{Dir::exif, w.rationals(0x829A, {{1, 0}})}}, "exposureTime", "inf s"},
        {"0/0", {{Dir::exif, w.rationals(0x829A, {{0, 0}})}}, "exposureTime", "NaN s"},
        {"exposure srational", {{Dir::exif, w.rationals(0x829A, {{1, 4}}, 10)}}, "exposureTime", "1/4 s"},
        // decimal
        {"f/2.8", {{Dir::exif, w.rationals(0x829D, {{28, 10}})}}, "fNumber", "f/2.8"},
        {"50 mm", {{Dir::exif, w.rationals(0x920A, {{50, 1}})}}, "focalLength", "50 mm"},
        {"0.0125", {{Dir::exif, w.rationals(0x920A, {{1, 80}})}}, "focalLength", "0.0125 mm"},
        {"decimal srational", {{Dir::exif, w.rationals(0x920A, {{-5, 2}}, 10)}}, "focalLength", "-2.5 mm"},
        {"decimal of a short", {{Dir::exif, w.shorts(0x920A, {35})}}, "focalLength", "35 mm"},
        {"tiny real", {{Dir::exif, w.rationals(0x920A, {{1, 4000000000u}})}}, "focalLength", "0.00000000025 mm"},
        {"resolution default unit", {{Dir::ifd0, w.rationals(0x011A, {{72, 1}})}}, "xResolution", "72 pixels per inch"},
        {"resolution cm",
         {{Dir::ifd0, w.rationals(0x011B, {{300, 1}})}, {Dir::ifd0, w.shorts(0x0128, {3})}},
         "yResolution",
         "300 pixels per cm"},
        {"resolution reserved unit",
         {{Dir::ifd0, w.rationals(0x011A, {{1, 1}})}, {Dir::ifd0, w.shorts(0x0128, {9})}},
         "xResolution",
         "1 pixels per [reserved resolution unit 9]"},
        // orientation
        {"orientation 6", {{Dir::ifd0, w.shorts(0x0112, {6})}}, "orientation", "row 0 at right and column 0 at top"},
        {"orientation long", {{Dir::ifd0, w.longs(0x0112, {3})}}, "orientation", "row 0 at bottom and column 0 at right"},
        {"orientation 0", {{Dir::ifd0, w.shorts(0x0112, {0})}}, "orientation", "[reserved orientation 0]"},
        {"orientation 9", {{Dir::ifd0, w.shorts(0x0112, {9})}}, "orientation", "[reserved orientation 9]"},
        {"orientation ascii", {{Dir::ifd0, w.ascii(0x0112, "1")}}, "orientation", "[reserved orientation \"1\"]"},
        // flash and white balance
        {"flash 16", {{Dir::exif, w.shorts(0x9209, {16})}}, "flash", "not fired, no return light detection function, suppressed"},
        {"flash 0x59", {{Dir::exif, w.shorts(0x9209, {0x59})}}, "flash",
         "fired, no return light detection function, auto, red-eye reduction"},
        {"flash 0xA7", {{Dir::exif, w.shorts(0x9209, {0xA7})}}, "flash",
         "fired, return light detected, auto mode 0 (unknown), no function present, unknown MSB bits"},
        {"flash 0x0A", {{Dir::exif, w.shorts(0x9209, {0x0A})}}, "flash", "not fired, return light status 1 (reserved), forced"},
        {"flash rational", {{Dir::exif, w.rationals(0x9209, {{1, 1}})}}, "flash", "1/1"},
        {"white balance", {{Dir::exif, w.shorts(0xA403, {1})}}, "whiteBalance", "manual white balance"},
        {"white balance reserved", {{Dir::exif, w.shorts(0xA403, {2})}}, "whiteBalance", "[reserved white balance mode 2]"},
        // GPS
        {"latitude",
         {{Dir::gps, w.rationals(0x0002, {{35, 1}, {39, 1}, {3168, 100}})}, {Dir::gps, w.ascii(0x0001, two_nul("N"))}},
         "gpsLatitude",
         "35 deg 39 min 31.68 sec N"},
        {"latitude without reference",
         {{Dir::gps, w.rationals(0x0002, {{35, 1}, {39, 1}, {3168, 100}})}},
         "gpsLatitude",
         "35 deg 39 min 31.68 sec [GPSLatitudeRef missing]"},
        {"longitude odd reference",
         {{Dir::gps, w.rationals(0x0004, {{139, 1}, {0, 1}, {0, 1}})}, {Dir::gps, w.ascii(0x0003, two_nul("e"))}},
         "gpsLongitude",
         "139 deg 0 min 0 sec \"e\""},
        {"latitude of two components", {{Dir::gps, w.rationals(0x0002, {{35, 1}, {39, 1}})}, {Dir::gps, w.ascii(0x0001, "S")}},
         "gpsLatitude", "35/1, 39/1 S"},
        {"altitude default reference", {{Dir::gps, w.rationals(0x0006, {{1234, 10}})}}, "gpsAltitude",
         "123.4 meters above sea level"},
        {"altitude below", {{Dir::gps, w.rationals(0x0006, {{5, 1}})}, {Dir::gps, w.bytes(0x0005, "\x01")}}, "gpsAltitude",
         "5 meters below sea level"},
        {"altitude reserved", {{Dir::gps, w.rationals(0x0006, {{5, 1}})}, {Dir::gps, w.bytes(0x0005, "\x07")}}, "gpsAltitude",
         "5 meters [reserved GPS altitude ref 7]"},
        // a type outside the table, its value inline
        {"unknown type", {{Dir::exif, ExifEntry{0x8827, 99, 2, w.u16(0x0102)}}}, "photographicSensitivity",
         big ? "unknown value (type=99, count=2, offset=0x1020000)" : "unknown value (type=99, count=2, offset=0x102)"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      const auto fields = fields_of(dir, w, c.entries);
      const auto it = fields.find(c.key);
      // Stops here when the key is missing, since the next line dereferences the iterator. This
      // ends the whole test, so later cases do not run.
      ASSERT_NE(it, fields.end());
      EXPECT_EQ(it->second, c.want);
    }
  }
}

TEST(ExifDisplayTexts, AValueExivCouldNotPlaceHasNoBytes) {
  // Found by the exif_display fuzz target: DateTime of an unknown type (514) whose value lies past
  // the block's end; its display text read its value bytes from no buffer at all.
  const std::string tiff("II*\0\x08\0\0\0\x01\0\x32\x01\x02\x02\x14\0\0\0\x1a\0\0\0\0\0\0\0", 26);
  // The block holds one IFD0 entry at offset 8: tag 0x0132, type 0x0202 = 514, count 0x14 = 20,
  // value offset 0x1a = 26. The block is itself 26 bytes long, so the value would begin exactly at
  // its end. It is decoded directly, with no JPEG around it.
  const auto block = decode_tiff_bytes(tiff);
  ASSERT_TRUE(block);
  const auto text = field_display_text(*block, "dateTime");
  ASSERT_TRUE(text);
  // The text shows count 0 and offset 0x0, not the 20 and 0x1a that the entry stores.
  EXPECT_EQ(*text, "unknown value (type=514, count=0, offset=0x0)");
}

TEST(ExifDisplayTexts, OnlyThePrimaryImageCounts) {
  TempDir dir;
  const ExifWriter w(false);
  // IFD1 (the thumbnail's) has a Make and an Orientation; DateTimeOriginal in IFD0 is no Exif tag.
  const auto fields = fields_of(dir, w,
                                {{Dir::ifd1, w.ascii(0x010F, two_nul("Thumb"))},
                                 {Dir::ifd1, w.shorts(0x0112, {6})},
                                 {Dir::ifd0, w.ascii(0x9003, two_nul("2024:01:15 12:30:00"))},
                                 {Dir::ifd0, w.ascii(0x0110, two_nul("Main"))}});
  // Comparing the whole map also proves that nothing extra came through: a Make from IFD1 or a
  // date from IFD0 would appear as a further key.
  EXPECT_EQ(fields, (ExifFieldMap{{"model", "\"Main\""}}));
  // Reads the file that fields_of left behind. The 6 in IFD1 is ignored, and without an
  // Orientation in IFD0 the answer is 1.
  EXPECT_EQ(get_exif_orientation((dir / "photo.jpg").string()), 1);
}

// Values outside 1 to 8 are pulled to the nearer end: 0 gives 1, while 9, 255 and 70000 give 8.
// That differs from the display text, which reports 0 and 9 as reserved. A BYTE does not count and
// gives 1, and of several values the first is taken.
TEST(ExifOrientation, ShortsAndLongsCount) {
  TempDir dir;
  for (const bool big : {false, true}) {
    const ExifWriter w(big);
    const struct {
      ExifEntry entry;
      std::uint8_t want;
    } cases[] = {
        {w.shorts(0x0112, {6}), 6}, {w.shorts(0x0112, {0}), 1},   {w.shorts(0x0112, {8}), 8},
        {w.shorts(0x0112, {9}), 8}, {w.shorts(0x0112, {255}), 8}, {w.longs(0x0112, {6}), 6},
        {w.longs(0x0112, {0}), 1},  {w.longs(0x0112, {70000}), 8},
        {w.bytes(0x0112, "\x06"), 1}, {w.shorts(0x0112, {3, 6}), 3},
    };
    for (const auto& c : cases) {
      // The cast makes the number readable, as a std::uint8_t would be streamed as a character.
      SCOPED_TRACE(testing::Message() << big << " type " << c.entry.type << " " << int(c.want));
      // A fresh copy per case keeps the block at exactly one Orientation entry.
      ExifWriter block = w;
      block.ifd0.push_back(c.entry);
      write_bytes(dir / "o.jpg", jpeg_with(exif_app1(block.tiff())));
      EXPECT_EQ(get_exif_orientation((dir / "o.jpg").string()), c.want);
    }
  }
  // Neither a JPEG without EXIF nor a file that does not exist is an error here; both answer 1.
  write_bytes(dir / "plain.jpg", plain_jpeg_bytes());
  EXPECT_EQ(get_exif_orientation((dir / "plain.jpg").string()), 1);
  EXPECT_EQ(get_exif_orientation((dir / "missing.jpg").string()), 1);
}

// The text carries no zone, so the result depends on TZ. Tokyo is nine hours ahead of UTC:
// 1970-01-01 09:00:00 is 0, and 08:00:00 would be -3600 but is clamped to 0. New York in July is
// four hours behind, so 05:06:07 there is 09:06:07 UTC.
TEST(ExifDates, ParsedInTheLocalZone) {
  const struct {
    const char* zone;
    const char* text;
    // No value means the text was rejected, which is distinct from 0, a valid time. February 29
    // shows the calendar check: accepted for 2020, rejected for 2021.
    std::optional<std::int64_t> want;
  } cases[] = {
      {"Asia/Tokyo", "1970-01-01 09:00:00", 0},
      {"Asia/Tokyo", "1970-01-01 08:00:00", 0},  // clamped
      {"Asia/Tokyo", "1970-01-01 09:00:01", 1},
      {"Asia/Tokyo", "1970:01:01 09:00:01", 1},
      {"Asia/Tokyo", "  2021:03:04 05:06:07\n", utc_seconds(2021, 3, 3, 20, 6, 7)},
      {"Asia/Tokyo", "2020:02:29 23:59:59", utc_seconds(2020, 2, 29, 14, 59, 59)},
      {"America/New_York", "2021:07:04 05:06:07", utc_seconds(2021, 7, 4, 9, 6, 7)},
      {"UTC", "2021:03:04 05:06:07", utc_seconds(2021, 3, 4, 5, 6, 7)},
      {"Asia/Tokyo", "2021:03:04", std::nullopt},  // no space
      {"Asia/Tokyo", "2021:03:04 05:06", std::nullopt},
      {"Asia/Tokyo", "2021:03:04 05:06:07x", std::nullopt},
      {"Asia/Tokyo", "2021:13:04 05:06:07", std::nullopt},
      {"Asia/Tokyo", "2021:02:29 05:06:07", std::nullopt},
      {"Asia/Tokyo", "    :  :     :  :  ", std::nullopt},
      {"Asia/Tokyo", "unknown", std::nullopt},
      {"Asia/Tokyo", "", std::nullopt},
  };
  for (const auto& c : cases) {
    // Must be set before the parse and stay in scope during it, as each case brings its own zone.
    ScopedEnv tz("TZ", c.zone);
    EXPECT_EQ(parse_exif_datetime(c.text), c.want) << c.zone << " " << c.text;
  }
}

// Contrasts two readers of the same file. read_exif_timestamp moves on when a field does not
// parse; read_exif_capture_time gives up if the first field present is unusable. With a blank
// DateTimeOriginal and a digitized time of 2018:01:02 03:04:05 in Tokyo, the former gives
// 2018-01-01 18:04:05 UTC and the latter nothing.
TEST(ExifDates, TimestampTakesTheFirstFieldThatParses) {
  ScopedEnv tz("TZ", "Asia/Tokyo");
  TempDir dir;
  const ExifWriter w(true);
  const struct {
    const char* what;
    std::vector<std::pair<Dir, ExifEntry>> entries;
    // What read_exif_timestamp must answer, trying original, then digitized, then DateTime.
    std::optional<std::int64_t> timestamp;
    std::optional<std::uint64_t> capture_time;  ///< the timeline's rule: only the first present one
  } cases[] = {
      {"original",
       {{Dir::exif, w.ascii(0x9003, two_nul("2021:03:04 05:06:07"))}, {Dir::ifd0, w.ascii(0x0132, two_nul("2022:01:01 00:00:00"))}},
       utc_seconds(2021, 3, 3, 20, 6, 7), utc_seconds(2021, 3, 3, 20, 6, 7)},
      {"blank original, then digitized",
       {{Dir::exif, w.ascii(0x9003, std::string(19, ' ') + '\0')}, {Dir::exif, w.ascii(0x9004, two_nul("2018:01:02 03:04:05"))}},
       utc_seconds(2018, 1, 1, 18, 4, 5), std::nullopt},
      {"short original, then datetime",
       {{Dir::exif, w.ascii(0x9003, two_nul("2021:03"))}, {Dir::ifd0, w.ascii(0x0132, two_nul("2019:05:06 07:08:09"))}},
       utc_seconds(2019, 5, 5, 22, 8, 9), std::nullopt},
      {"none", {{Dir::ifd0, w.ascii(0x010F, two_nul("X"))}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_bytes(dir / "t.jpg", jpeg_with(exif_app1(tiff_of(w, c.entries))));
    EXPECT_EQ(read_exif_timestamp((dir / "t.jpg").string()), c.timestamp);
    EXPECT_EQ(read_exif_capture_time(dir / "t.jpg"), c.capture_time);
  }
  // A file without EXIF and a missing file both give no value, so a caller cannot tell them apart
  // by the result.
  write_bytes(dir / "plain.jpg", plain_jpeg_bytes());
  EXPECT_EQ(read_exif_timestamp((dir / "plain.jpg").string()), std::nullopt);
  EXPECT_EQ(read_exif_timestamp((dir / "missing.jpg").string()), std::nullopt);
}

}  // namespace
}  // namespace lumora::test
