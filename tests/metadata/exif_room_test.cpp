// Writes on EXIF blocks that fill their segment, and on blocks whose thumbnail directory is longer
// than IFD0: the artist edit, the GPS write and the GPS strip take the block's zero padding and the
// bytes they release when the block has no room left after its data, are refused (file untouched)
// only when its content cannot fit, and leave every other tag and every warning as exiftool read
// them before, "Short directory size for IFD1" included.
#include <functional>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metadata/exif_fixtures.hpp"
#include "metadata/exiftool_reading.hpp"
#include "metadata/metadata.hpp"
#include "metadata/metadata_internal.hpp"

namespace lumora::test {
namespace exif_room {
namespace {

constexpr std::uint16_t padding_tag = 0xEA1C;

/// A camera block: IFD0 texts, an Exif directory with a maker note of an unknown make (both
/// readers keep it as bytes), an optional GPS directory and IFD1 with its thumbnail after it.
struct Block {
  const char* name;
  bool big_endian = false;
  /// IFD0 of three entries and an uncompressed RGB thumbnail of thirteen, as early cameras wrote
  /// them; else a longer IFD0 and a JPEG thumbnail.
  bool old_camera = false;
  bool gps_version = true;   ///< a GPS directory holding only its version, as a camera without a fix writes it
  std::size_t padding = 0;   ///< bytes of a Padding tag (0xEA1C) in IFD0, zeros after its mark; 0: none
  std::size_t size = 0;      ///< the block's size, the maker note grown to fill it; 0: as it comes
  std::size_t zeros = 0;     ///< of that size, zeros after the thumbnail (one more where the note's size must be even)
};

std::string room_tiff(const Block& b) {
  ExifWriter w(b.big_endian);
  const std::string thumbnail = b.old_camera ? std::string(8 * 6 * 3, '\x7F') : plain_jpeg_bytes();
  const auto layout = [&](std::size_t note, std::uint32_t data_at) {
    w.ifd0 = {w.ascii(0x010F, nul("Acme")), w.ascii(0x0110, nul("Room 7000")), w.shorts(0x0112, {1})};
    if (!b.old_camera) {
      w.ifd0.insert(w.ifd0.end(), {w.rationals(0x011A, {{300, 1}}), w.rationals(0x011B, {{300, 1}}), w.shorts(0x0128, {2}),
                                   w.ascii(0x0131, nul("Ver.1.03")), w.ascii(0x0132, nul("2024:05:03 10:15:30"))});
    }
    if (b.padding > 0) w.ifd0.push_back(w.bytes(padding_tag, std::string("\x1C\xEA\0\0\0\x08", 6) + std::string(b.padding - 6, '\0'), 7));
    w.exif = {w.rationals(0x829A, {{1, 250}}), w.rationals(0x829D, {{56, 10}}), w.ascii(0x9003, nul("2024:05:03 10:15:30")),
              w.bytes(0x927C, std::string(note, 'n'), 7)};
    w.gps.clear();
    if (b.gps_version) w.gps = {w.bytes(0x0000, std::string("\x02\x03\x00\x00", 4))};
    const auto length = static_cast<std::uint32_t>(thumbnail.size());
    if (b.old_camera) {
      w.ifd1 = {w.longs(0x0100, {8}), w.longs(0x0101, {6}), w.shorts(0x0102, {8, 8, 8}), w.shorts(0x0103, {1}),
                w.shorts(0x0106, {2}), w.longs(0x0111, {data_at}), w.shorts(0x0115, {3}), w.longs(0x0116, {6}),
                w.longs(0x0117, {length}), w.rationals(0x011A, {{72, 1}}), w.rationals(0x011B, {{72, 1}}),
                w.shorts(0x011C, {1}), w.shorts(0x0128, {2})};
    } else {
      w.ifd1 = {w.shorts(0x0103, {6}), w.rationals(0x011A, {{72, 1}}), w.rationals(0x011B, {{72, 1}}), w.shorts(0x0128, {2}),
                w.longs(0x0201, {data_at}), w.longs(0x0202, {length})};
    }
    std::string tiff = w.tiff();
    if (tiff.size() % 2 != 0) tiff.push_back('\0');
    return tiff;
  };
  // The maker note takes what the size leaves after the directories, the thumbnail and the zeros.
  const std::size_t base = layout(100, 0).size() - 100 + thumbnail.size();
  const std::size_t note = b.size > 0 ? b.size - b.zeros - base : 100;
  const std::string head = layout(note - note % 2, 0);
  std::string tiff = layout(note - note % 2, static_cast<std::uint32_t>(head.size())) + thumbnail;
  if (b.size > 0) tiff.resize(b.size, '\0');
  return tiff;
}

std::string room_jpeg(const Block& b) { return jpeg_with(exif_app1(room_tiff(b))); }

/// One write: what it runs, what exiftool may read differently afterwards and what it must read.
struct Write {
  const char* name;
  std::function<std::expected<void, std::string>(const fs::path&)> run;
  std::function<bool(const std::string& key)> asked;
  std::function<void(const ToolReading& after)> expect_done;
};

bool starts(const std::string& key, std::initializer_list<const char*> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const char* p) { return key.starts_with(p); });
}

std::string tag_of(const ToolReading& r, const std::string& key) { return r.tags.count(key) ? r.tags.at(key) : "(none)"; }

const std::vector<Write>& writes() {
  static const std::vector<Write> table{
      {"artist", [](const fs::path& p) { return edit_exif_field(p.string(), "artist", "Ana Lumora"); },
       [](const std::string& k) { return k == "IFD0:Artist"; },
       [](const ToolReading& after) { EXPECT_EQ(tag_of(after, "IFD0:Artist"), "Ana Lumora"); }},
      {"gps",
       [](const fs::path& p) {
         const ExifGpsCoordinate lat{'N', {ExifRational{35, 1}, ExifRational{40, 1}, ExifRational{5232, 100}}};
         const ExifGpsCoordinate lon{'E', {ExifRational{139, 1}, ExifRational{46, 1}, ExifRational{156, 100}}};
         return write_exif_gps_position(p.string(), lat, lon);
       },
       [](const std::string& k) {
         return starts(k, {"GPS:GPSVersionID", "GPS:GPSLatitude", "GPS:GPSLongitude", "Composite:GPS"});
       },
       [](const ToolReading& after) {
         EXPECT_EQ(tag_of(after, "GPS:GPSLatitudeRef"), "N");
         EXPECT_EQ(tag_of(after, "GPS:GPSLatitude"), "35.6812");
         EXPECT_EQ(tag_of(after, "GPS:GPSLongitudeRef"), "E");
         EXPECT_EQ(tag_of(after, "GPS:GPSLongitude"), "139.7671");
       }},
      {"strip gps", [](const fs::path& p) { return strip_gps(p.string()); },
       [](const std::string& k) { return starts(k, {"GPS:", "Composite:GPS"}); },
       [](const ToolReading& after) {
         for (const auto& [key, value] : after.tags) EXPECT_FALSE(key.starts_with("GPS:")) << key;
       }},
  };
  return table;
}

std::string image_data(const fs::path& file) {
  auto jpeg = parse_jpeg_segments(read_file(file));
  return jpeg ? jpeg->scan_and_rest : std::string("(no JPEG)");
}

std::optional<std::string> padding_value(const std::string& tiff) {
  auto block = TiffBlock::parse(tiff);
  if (!block) return std::nullopt;
  const auto e = block->entry(TiffDir::ifd0, padding_tag);
  return e ? std::optional(e->value) : std::nullopt;
}

/// A block and the writes it must refuse; it takes the others.
struct Case {
  Block block;
  std::set<std::string_view> refused = {};
};

/// Every write on a copy of every case's file. One it takes keeps exiftool reading what was asked
/// for, every other tag as before and no warning that was not there, and the image data, a full
/// block's size and a Padding tag's bytes as they were; one it refuses answers the size the block
/// would need and leaves the file as it was.
void expect_every_write_kept_the_rest(const std::vector<Case>& cases) {
  TempDir dir;
  std::vector<fs::path> files;
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const Block& block = cases[c].block;
    const fs::path before = dir / fmt::format("{}.jpg", c);
    write_bytes(before, room_jpeg(block));
    files.push_back(before);
    for (std::size_t w = 0; w < writes().size(); ++w) {
      SCOPED_TRACE(fmt::format("{}: {}", block.name, writes()[w].name));
      const fs::path after = dir / fmt::format("{}-{}.jpg", c, w);
      fs::copy_file(before, after);
      const auto written = writes()[w].run(after);
      files.push_back(after);
      if (cases[c].refused.contains(writes()[w].name)) {
        ASSERT_FALSE(written);
        EXPECT_THAT(written.error(), ::testing::MatchesRegex("EXIF書き込み失敗: the EXIF block would be [0-9]+ bytes, "
                                                             "more than a JPEG segment holds"));
        EXPECT_TRUE(read_file(after) == read_file(before));
        continue;
      }
      EXPECT_TRUE(written) << written.error();
      EXPECT_EQ(image_data(after), image_data(before));
      const std::string old_tiff = tiff_of(before), new_tiff = tiff_of(after);
      if (block.size > 0) {
        EXPECT_EQ(new_tiff.size(), old_tiff.size()) << "a full block takes the edit in its own bytes";
      }
      EXPECT_EQ(padding_value(new_tiff), padding_value(old_tiff));
    }
  }
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names_in(dir.path), names) << "a temporary file was left behind";
  const auto read = exiftool_read(files, true);
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const ToolReading& before = read.at((dir / fmt::format("{}.jpg", c)).string());
    ASSERT_EQ(tag_of(before, "IFD0:Make"), "Acme") << cases[c].block.name;
    for (std::size_t w = 0; w < writes().size(); ++w) {
      const Write& write = writes()[w];
      if (cases[c].refused.contains(write.name)) continue;
      SCOPED_TRACE(fmt::format("{}: {}", cases[c].block.name, write.name));
      const ToolReading& after = read.at((dir / fmt::format("{}-{}.jpg", c, w)).string());
      const auto compared = [&](const std::string& key) { return !starts(key, {"System:", "ExifTool:"}) && !write.asked(key); };
      std::vector<std::string> changed;
      for (const auto& [key, value] : before.tags) {
        if (compared(key) && tag_of(after, key) != value) changed.push_back(fmt::format("{}: {} -> {}", key, value, tag_of(after, key)));
      }
      for (const auto& [key, value] : after.tags) {
        if (compared(key) && !before.tags.contains(key)) changed.push_back("new " + key);
      }
      EXPECT_THAT(changed, ::testing::IsEmpty());
      std::vector<std::string> new_warnings;
      std::set_difference(after.warnings.begin(), after.warnings.end(), before.warnings.begin(), before.warnings.end(),
                          std::back_inserter(new_warnings));
      EXPECT_THAT(new_warnings, ::testing::IsEmpty());
      write.expect_done(after);
    }
  }
}

// A camera that writes its EXIF segment at the largest size, the rest of it zeros after the
// thumbnail (65,534 bytes, as Nikon's do, or one more); the edits go into the zeros and the bytes
// they release, and the block keeps its size.
TEST(ExifRoom, AFullSegmentTakesEveryWriteInItsPadding) {
  expect_every_write_kept_the_rest({
      {{.name = "segment of 65,534 bytes", .size = max_app1_tiff - 1, .zeros = 20000}},
      {{.name = "the largest segment, big-endian", .big_endian = true, .size = max_app1_tiff, .zeros = 20000}},
      {{.name = "uncompressed thumbnail, no GPS", .old_camera = true, .gps_version = false, .size = max_app1_tiff - 1, .zeros = 20000}},
      // The zeros of a Padding tag are its value and stay; the zeros after the data are taken.
      {{.name = "a Padding tag besides", .padding = 2060, .size = max_app1_tiff - 1, .zeros = 20000}},
  });
}

// An IFD1 with more entries than IFD0 (an uncompressed thumbnail) reads as cut short to exiftool
// when a rewritten IFD0 ends the block: it takes IFD1's room from IFD0's.
TEST(ExifRoom, NoWriteMakesIfd1ReadAsCutShort) {
  expect_every_write_kept_the_rest({
      {{.name = "uncompressed thumbnail", .old_camera = true}},
      {{.name = "uncompressed thumbnail, big-endian, no GPS", .big_endian = true, .old_camera = true, .gps_version = false}},
  });
}

// Content that cannot fit is refused and nothing is written: a maker note that fills the segment,
// zeros that lie only inside a Padding tag, or a new IFD0 that the zeros after the thumbnail hold
// but not with room for IFD1's table after it. The GPS strip only gives room back, and a GPS
// directory written anew is no next directory's room.
TEST(ExifRoom, ContentThatCannotFitIsRefusedAndTheFileLeftAsItWas) {
  expect_every_write_kept_the_rest({
      {{.name = "maker note up to the limit", .size = max_app1_tiff - 1}, {"artist", "gps"}},
      {{.name = "zeros only in a Padding tag", .padding = 20000, .size = max_app1_tiff - 1}, {"artist", "gps"}},
      {{.name = "uncompressed thumbnail, 120 zeros after it", .old_camera = true, .size = max_app1_tiff - 1, .zeros = 120}, {"artist"}},
  });
}

}  // namespace
}  // namespace exif_room
}  // namespace lumora::test
