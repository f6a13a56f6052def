// The EXIF writers on damaged blocks: offsets past the end, directories that loop back onto one
// another, counts whose byte size overflows. A write that would have to patch or follow damaged
// offsets is refused with a text and the file stays as it was; a write that does not touch the
// damage goes through and leaves no new fault for exiftool to find.
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gps/gps.hpp"
#include "library/library_fixtures.hpp"
#include "metadata/corpus_fixtures.hpp"
#include "metadata/exif_fixtures.hpp"
#include "metadata/metadata.hpp"

namespace lumora::test {
namespace {

using ::testing::HasSubstr;

const ExifWriter le(false);

std::uint32_t get32(const std::string& b, std::size_t at) {
  return std::uint32_t{static_cast<unsigned char>(b[at])} | std::uint32_t{static_cast<unsigned char>(b[at + 1])} << 8 |
         std::uint32_t{static_cast<unsigned char>(b[at + 2])} << 16 | std::uint32_t{static_cast<unsigned char>(b[at + 3])} << 24;
}
void put32(std::string& b, std::size_t at, std::uint32_t v) { b.replace(at, 4, le.u32(v)); }

/// Where the 12 bytes of a tag's entry stand in the directory at `dir`.
std::size_t entry_at(const std::string& b, std::size_t dir, std::uint16_t tag) {
  const std::size_t n = static_cast<unsigned char>(b[dir]) | static_cast<unsigned char>(b[dir + 1]) << 8;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t at = dir + 2 + 12 * i;
    if ((static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8) == tag) return at;
  }
  ADD_FAILURE() << "no tag " << tag;
  return 0;
}

/// IFD0 (Make, Artist), an Exif directory with an interoperability pointer, a GPS position.
std::string sound_block() {
  ExifWriter w(false);
  w.ifd0 = {w.ascii(0x010F, nul("Cam")), w.ascii(0x013B, nul("Old Artist Name"))};
  w.exif = {w.ascii(0x9003, nul("2024:05:03 10:15:30")), w.longs(0xA005, {0})};
  w.gps = {w.ascii(0x0001, nul("N")), w.rationals(0x0002, {{60, 1}, {8, 1}, {4812, 100}}), w.ascii(0x0003, nul("E")),
           w.rationals(0x0004, {{24, 1}, {54, 1}, {2448, 100}})};
  std::string b = w.tiff();
  // The interoperability directory: an empty one after the rest.
  const std::size_t exif = get32(b, entry_at(b, 8, 0x8769) + 8);
  put32(b, entry_at(b, exif, 0xA005) + 8, static_cast<std::uint32_t>(b.size()));
  b += le.u16(0) + le.u32(0);
  return b;
}

std::size_t gps_dir(const std::string& b) { return get32(b, entry_at(b, 8, 0x8825) + 8); }
std::size_t exif_dir(const std::string& b) { return get32(b, entry_at(b, 8, 0x8769) + 8); }

struct Damage {
  const char* name;
  std::function<void(std::string&)> apply;
  bool artist_refused, gps_refused, strip_refused;
};

const Damage damages[] = {
    {"IFD0 offset past the end", [](std::string& b) { put32(b, 4, 0xFFFF0000); }, true, true, true},
    {"IFD0 entries run past the end", [](std::string& b) { b[8] = '\x00', b[9] = '\x03'; }, true, true, true},
    {"GPS pointer past the end", [](std::string& b) { put32(b, entry_at(b, 8, 0x8825) + 8, static_cast<std::uint32_t>(b.size() + 64)); },
     true, true, true},
    {"GPS pointer loops back to IFD0", [](std::string& b) { put32(b, entry_at(b, 8, 0x8825) + 8, 8); }, true, true, true},
    {"interoperability pointer loops back to the Exif directory",
     [](std::string& b) { put32(b, entry_at(b, exif_dir(b), 0xA005) + 8, static_cast<std::uint32_t>(exif_dir(b))); }, true, true,
     true},
    {"IFD0's next link loops back to IFD0",
     [](std::string& b) {
       const std::size_t n = static_cast<unsigned char>(b[8]);
       put32(b, 8 + 2 + 12 * n, 8);
     },
     true, true, true},
    // The position's value lies outside: patching it where it stands would write past the block.
    {"GPS latitude offset past the end", [](std::string& b) { put32(b, entry_at(b, gps_dir(b), 0x0002) + 8, 0x7FFFFFF0); }, false,
     true, false},
    // 8 x 0x20000001 is 8 in 32 bits: a reader that overflows would take the next 8 bytes.
    {"GPS latitude count overflows", [](std::string& b) { put32(b, entry_at(b, gps_dir(b), 0x0002) + 4, 0x20000001); }, false, false,
     false},
    {"Artist count overflows", [](std::string& b) { put32(b, entry_at(b, 8, 0x013B) + 4, 0xFFFFFFFF); }, false, false, false},
};

struct Command {
  const char* name;
  std::function<std::string(const fs::path&)> run;  ///< the error text, empty on success
  bool Damage::*refused;
};

const Command commands[] = {
    {"edit_exif_field",
     [](const fs::path& p) {
       auto r = edit_exif_field(p.string(), "artist", "New Artist");
       return r ? std::string() : r.error();
     },
     &Damage::artist_refused},
    {"write_gps_to_exif",
     [](const fs::path& p) {
       ::testing::internal::CaptureStderr();
       const auto written = write_gps_to_exif({PhotoGpsResult{p.string(), -33.8688, 151.2093, "", true, false, {}}});
       const std::string log = ::testing::internal::GetCapturedStderr();
       return written.size() == 1 ? std::string() : log;
     },
     &Damage::gps_refused},
    {"strip_gps",
     [](const fs::path& p) {
       auto r = strip_gps(p.string());
       return r ? std::string() : r.error();
     },
     &Damage::strip_refused},
};

TEST(ExifDamaged, WritesOnDamagedBlocksAreRefusedOrLeaveNoNewFault) {
  TempDir dir;
  std::vector<fs::path> written;
  std::vector<std::pair<fs::path, fs::path>> pairs;  // (damaged original, written copy)
  for (std::size_t d = 0; d < std::size(damages); ++d) {
    std::string block = sound_block();
    damages[d].apply(block);
    const std::string bytes = jpeg_with(exif_app1(block));
    const fs::path original = dir / fmt::format("d{}.jpg", d);
    write_bytes(original, bytes);
    for (std::size_t c = 0; c < std::size(commands); ++c) {
      SCOPED_TRACE(fmt::format("{}, {}", damages[d].name, commands[c].name));
      const fs::path sub = dir / fmt::format("d{}c{}", d, c);
      fs::create_directories(sub);
      const fs::path file = sub / "photo.jpg";
      write_bytes(file, bytes);
      std::string error;
      EXPECT_NO_THROW(error = commands[c].run(file));
      if (damages[d].*commands[c].refused) {
        EXPECT_THAT(error, HasSubstr("EXIF"));
        EXPECT_EQ(read_file(file), bytes) << "a refused write leaves the file as it was";
      } else {
        EXPECT_EQ(error, "");
        pairs.emplace_back(original, file);
        written.push_back(file);
      }
      EXPECT_EQ(names_in(sub), std::vector<std::string>{"photo.jpg"}) << "no temporary file is left";
    }
    written.push_back(original);
  }
  ASSERT_FALSE(pairs.empty());
  const auto read = exiftool_read(written, true);
  for (const auto& [original, file] : pairs) {
    SCOPED_TRACE(file.string());
    const auto& before = read.at(original.string()).warnings;
    const auto& after = read.at(file.string()).warnings;
    std::vector<std::string> fresh;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(fresh));
    EXPECT_THAT(fresh, ::testing::IsEmpty());
    EXPECT_EQ(read.at(file.string()).tags.count("IFD0:Make"), 1u);
  }
}

// A stripped position goes with its bytes, but bytes that another tag also points at stay: they
// are not the position's alone.
TEST(ExifDamaged, AValueSharedWithAnotherTagIsNotZeroedWhenOneOfThemGoes) {
  TempDir dir;
  std::string block = sound_block();
  const std::size_t artist_value = get32(block, entry_at(block, 8, 0x013B) + 8);
  // The latitude's 24 bytes are the artist's first 16 and what follows.
  put32(block, entry_at(block, gps_dir(block), 0x0002) + 8, static_cast<std::uint32_t>(artist_value));
  const fs::path file = dir / "shared.jpg";
  write_bytes(file, jpeg_with(exif_app1(block)));
  ASSERT_TRUE(strip_gps(file.string()));
  auto [status, out] = run_capture({"exiftool", "-s3", "-IFD0:Artist", "-GPS:all", file.string()});
  EXPECT_EQ(out, "Old Artist Name\n");
}

}  // namespace
}  // namespace lumora::test
