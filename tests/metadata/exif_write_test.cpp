// EXIF editing and stripping: what each command removes or changes, what stays byte for byte,
// its error texts with the file untouched, and writes that fail halfway.
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "library/library_fixtures.hpp"
#include "metadata/exif_fixtures.hpp"
#include "metadata/metadata.hpp"

namespace lumora::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;


// The explicit length of 29 keeps the closing NUL: the address is 28 characters, and a string
// built from the literal alone would stop before the zero byte that readers need to recognise an
// XMP segment.
const std::string xmp_prefix("http://ns.adobe.com/xap/1.0/\0", 29);

// The body lands inside the open rdf:Description tag, which the text after it closes, so it must
// be a list of attributes, not elements. Only the exif: and dc: prefixes are declared there.
std::string xmp_packet(const std::string& body) {
  return "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
         "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
         "<rdf:Description rdf:about=\"\" xmlns:exif=\"http://ns.adobe.com/exif/1.0/\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" " +
         body + "/></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";
}

// The position is the one maker_tiff writes: 39 minutes and 31.68 seconds are 39.528 minutes.
// dc:format is there to outlive a GPS strip and show that the packet was edited, not dropped.
const std::string xmp_with_gps =
    xmp_packet("exif:GPSLatitude=\"35,39.528N\" exif:GPSLongitude=\"139,41.5E\" exif:GPSVersionID=\"2.3.0.0\" dc:format=\"image/jpeg\"");

/// A camera block: IFD0 texts, an Exif directory with a maker note, a GPS directory and a
/// thumbnail IFD. exiv2 keeps the maker note of a make it has no reader for as it is.
std::string maker_tiff(bool big, const char* make = "Acme") {
  // The tests search for these values later, so a change here reaches them: orientation 6, the run
  // of 300 'm' as the maker note, the GPS date stamp and the thumbnail directory's compression 6.
  ExifWriter w(big);
  w.ifd0 = {w.ascii(0x010F, nul(make)), w.ascii(0x0110, nul("EOS R")), w.shorts(0x0112, {6}),
            w.ascii(0x013B, nul("Old Artist")), w.ascii(0x8298, nul("(c) someone")), w.rationals(0x011A, {{72, 1}})};
  w.exif = {w.rationals(0x829D, {{28, 10}}), w.shorts(0x8827, {200}), w.ascii(0x9003, nul("2024:01:15 12:30:00")),
            w.bytes(0x927C, std::string(300, 'm'), 7), w.shorts(0x9209, {16})};
  w.gps = {w.bytes(0x0000, std::string("\x02\x03\x00\x00", 4)), w.ascii(0x0001, nul("N")),
           w.rationals(0x0002, {{35, 1}, {39, 1}, {3168, 100}}), w.ascii(0x0003, nul("E")),
           w.rationals(0x0004, {{139, 1}, {41, 1}, {30, 1}}), w.ascii(0x001D, nul("2024:01:15")),
           w.shorts(0x0030, {1})};  // a tag past 0x001F
  w.ifd1 = {w.longs(0x0103, {6})};
  return w.tiff();
}

const std::string& icc = icc_app2();
const std::string comment = segment(0xFE, "a comment");
// It must stay below xmp_prefix and xmp_with_gps: objects at namespace scope are initialised in
// the order of their definitions, and moved above them it would be built from strings not yet
// constructed.
const std::string xmp = segment(0xE1, xmp_prefix + xmp_with_gps);

/// APP0 of the plain JPEG, then EXIF, XMP, ICC and a comment.
std::string camera_jpeg(bool big = false) { return jpeg_with(exif_app1(maker_tiff(big)) + xmp + icc + comment); }

// Gives one "key=value" line per EXIF tag, then per XMP property, so a test can match a whole
// value by ending its search text with the newline. IPTC data is not listed.
std::string exiv2_keys(const fs::path& file) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  auto image = Exiv2::ImageFactory::open(file.string());
#pragma GCC diagnostic pop
  // Opening only settles the image type; the tag lists stay empty until this call. It throws on a
  // file exiv2 cannot read, which fails the calling test.
  image->readMetadata();
  std::string out;
  for (const auto& d : image->exifData()) out += d.key() + "=" + d.toString() + "\n";
  for (const auto& d : image->xmpData()) out += d.key() + "=" + d.toString() + "\n";
  return out;
}

/// Success, or the error text as the failure message.
::testing::AssertionResult succeeded(const std::expected<void, std::string>& result) {
  if (result) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << result.error();
}

/// Both peers read the file without complaint.
void expect_peers_read(const fs::path& file) {
  const auto [exiv2_status, exiv2_out] = run_capture({"exiv2", "-q", "-pa", file.string()});
  EXPECT_EQ(exiv2_status, 0) << exiv2_out;
  // The doubled -q silences exiftool's own messages, while -warning and -error print what it found
  // as ordinary tags. The check below looks for "Error" alone, so a warning passes.
  const auto [tool_status, tool_out] = run_capture({"exiftool", "-q", "-q", "-warning", "-error", "-a", file.string()});
  EXPECT_EQ(tool_status, 0);
  EXPECT_THAT(tool_out, Not(HasSubstr("Error"))) << tool_out;
}

TEST(StripExif, RemovesExactlyTheExifBlocks) {
  TempDir dir;
  const std::string tiff = maker_tiff(false);
  // Two EXIF segments with others between and after them: both must go, and the rest must close up
  // in the same order.
  write_bytes(dir / "two.jpg", jpeg_with(exif_app1(tiff) + xmp + icc + exif_app1(tiff) + comment));
  ASSERT_TRUE(succeeded(strip_exif((dir / "two.jpg").string())));
  EXPECT_EQ(read_file(dir / "two.jpg"), jpeg_with(xmp + icc + comment));
  expect_peers_read(dir / "two.jpg");

  const std::string text = png_chunk("tEXt", std::string("Comment\0hello", 13));
  // Skips the JPEG wrapping to get the bare profile: 4 bytes of marker and length, then 14 of
  // "ICC_PROFILE", its NUL, the sequence number and the count.
  const std::string profile = icc_app2().substr(4 + 14);
  // compressBound gives the worst-case size for the buffer. compress reads packed_size as the room
  // it has and overwrites it with the bytes used, so the string is cut to that afterwards.
  std::string packed(compressBound(profile.size()), '\0');
  uLongf packed_size = packed.size();
  compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(profile.data()), profile.size());
  packed.resize(packed_size);
  // Six bytes come before the compressed profile: the name "srgb", its NUL and the compression
  // method 0, which means zlib in PNG.
  const std::string iccp = png_chunk("iCCP", std::string("srgb\0\0", 6) + packed);
  write_bytes(dir / "a.PNG", png_with(text + png_chunk("eXIf", tiff) + iccp));
  ASSERT_TRUE(succeeded(strip_exif((dir / "a.PNG").string())));
  EXPECT_EQ(read_file(dir / "a.PNG"), png_with(text + iccp));
  expect_peers_read(dir / "a.PNG");

  // without EXIF the file stays as it was
  write_bytes(dir / "plain.jpeg", jpeg_with(icc));
  // For strip_exif a photo without EXIF is a success, whereas edit_exif_field and strip_gps answer
  // "No EXIF data found!" in the error table below.
  EXPECT_TRUE(succeeded(strip_exif((dir / "plain.jpeg").string())));
  EXPECT_EQ(read_file(dir / "plain.jpeg"), jpeg_with(icc));
}

TEST(ExifWriteErrors, TextsAndTheFileUntouched) {
  TempDir dir;
  const std::string png = png_with(png_chunk("eXIf", maker_tiff(false)));
  std::string bad_crc = png;
  // Passes the 8-byte signature and the 25-byte IHDR chunk, then the next chunk's length and type
  // (8 bytes), and flips a bit in its second data byte. The stored CRC then no longer matches.
  bad_crc[8 + 25 + 9] ^= 0x01;
  write_bytes(dir / "photo.jpg", camera_jpeg());
  write_bytes(dir / "pic.gif", "GIF89a");
  write_bytes(dir / "noext", camera_jpeg());
  write_bytes(dir / "png.jpg", png);
  write_bytes(dir / "crc.png", bad_crc);
  // The segment claims 0x40 = 64 bytes, its length field included, but only the four letters
  // follow. The literal is split because E is a hex digit and would otherwise be read as part of
  // the \x40 escape.
  write_bytes(dir / "cut.jpg", std::string("\xFF\xD8\xFF\xE1\x00\x40" "Exif", 10));
  write_bytes(dir / "eoi.jpg", std::string("\xFF\xD8\xFF\xD9", 4));
  write_bytes(dir / "short.png", std::string("\x89PN", 3));
  write_bytes(dir / "a.png", png);
  write_bytes(dir / "plain.jpg", plain_jpeg_bytes());

  const auto p = [&](const char* name) { return (dir / name).string(); };
  // Relative paths would mean the working folder: run from the photos' own folder, they still change nothing.
  const struct RestoreCwd {
    // Taken when restore_cwd is built, so before the folder changes below. The destructor also
    // runs when an ASSERT returns early, and, being declared after dir, it leaves the temporary
    // folder before dir is destroyed.
    fs::path old = fs::current_path();
    ~RestoreCwd() { fs::current_path(old); }
  } restore_cwd;
  fs::current_path(dir.path);
  const struct {
    const char* what;
    std::function<std::expected<void, std::string>()> call;
    // Null where the path does not exist; the loop then has no bytes to compare before and after
    // the call.
    const char* file;
    std::string want;
  } cases[] = {
      {"strip gif", [&] { return strip_exif(p("pic.gif")); }, "pic.gif", "EXIF削除は JPEG/PNG のみ対応しています: gif"},
      {"strip no extension", [&] { return strip_exif(p("noext")); }, "noext", "EXIF削除は JPEG/PNG のみ対応しています: "},
      {"strip png named jpg", [&] { return strip_exif(p("png.jpg")); }, "png.jpg",
       "the file signature didn't match the expected signature"},
      {"strip bad crc", [&] { return strip_exif(p("crc.png")); }, "crc.png", "the chunk CRC didn't match the expected calculated CRC"},
      {"strip cut segment", [&] { return strip_exif(p("cut.jpg")); }, "cut.jpg", "a truncated chunk was read"},
      {"strip no scan", [&] { return strip_exif(p("eoi.jpg")); }, "eoi.jpg", "a truncated chunk was read"},
      {"strip short png", [&] { return strip_exif(p("short.png")); }, "short.png", "a truncated chunk was read"},
      {"strip missing", [&] { return strip_exif(p("gone.jpg")); }, nullptr, "No such file or directory (os error 2)"},
      {"edit png", [&] { return edit_exif_field(p("a.png"), "artist", "x"); }, "a.png", "EXIF編集は JPEG のみ対応しています: png"},
      {"gps png", [&] { return strip_gps(p("a.png")); }, "a.png", "GPS削除は JPEG のみ対応しています: png"},
      {"edit missing", [&] { return edit_exif_field(p("gone.jpg"), "artist", "x"); }, nullptr,
       "EXIF読み取り失敗: Can't open file - File does not exist!"},
      {"edit without exif", [&] { return edit_exif_field(p("plain.jpg"), "DateTime", "x"); }, "plain.jpg",
       "EXIF読み取り失敗: No EXIF data found!"},
      {"gps without exif", [&] { return strip_gps(p("plain.jpg")); }, "plain.jpg", "EXIF読み取り失敗: No EXIF data found!"},
      {"wrong case", [&] { return edit_exif_field(p("photo.jpg"), "DateTime", "x"); }, "photo.jpg", "未対応のフィールド: DateTime"},
      {"gps with a value", [&] { return edit_exif_field(p("photo.jpg"), "gps", "x"); }, "photo.jpg",
       "GPS は空文字での削除のみ対応です"},
      {"hyphenated date", [&] { return edit_exif_field(p("photo.jpg"), "dateTimeOriginal", "2024-01-15 12:30:00"); },
       "photo.jpg", "日時は YYYY:MM:DD HH:MM:SS の形式で入力してください (the date must read YYYY:MM:DD HH:MM:SS): 2024-01-15 12:30:00"},
      {"short date", [&] { return edit_exif_field(p("photo.jpg"), "dateTime", "2024:01:15"); }, "photo.jpg",
       "日時は YYYY:MM:DD HH:MM:SS の形式で入力してください (the date must read YYYY:MM:DD HH:MM:SS): 2024:01:15"},
      {"strip relative", [&] { return strip_exif("photo.jpg"); }, "photo.jpg",
       "絶対パスではありません (not an absolute path): photo.jpg"},
      {"edit relative", [&] { return edit_exif_field("./photo.jpg", "artist", "x"); }, "photo.jpg",
       "絶対パスではありません (not an absolute path): ./photo.jpg"},
      {"gps relative", [&] { return strip_gps("../" + dir.path.filename().string() + "/photo.jpg"); }, "photo.jpg",
       "絶対パスではありません (not an absolute path): ../" + dir.path.filename().string() + "/photo.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = c.file ? read_file(dir / c.file) : "";
    const auto result = c.call();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.want);
    if (c.file) {
      EXPECT_EQ(read_file(dir / c.file), before);
    }
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path)) names.push_back(e.path().filename().string());
  // The ten files written above and nothing else. A file added to the setup needs a higher count
  // here; gone.jpg is not among them, since a refused call must not create it.
  EXPECT_EQ(names.size(), 10u) << "a temporary file was left behind";
}

TEST(EditExifField, WritesOneFieldAndKeepsEverythingElse) {
  TempDir dir;
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    const fs::path file = dir / "photo.jpg";
    write_bytes(file, camera_jpeg(big));
    const auto before = get_exif_all(file.string()).value();
    const struct {
      const char* field;
      const char* value;
      const char* key;
      // The text get_exif_all gives after the step, quoted and escaped for strings and with dashes
      // in dates, or nullopt where the field must be gone.
      std::optional<std::string> shown;
    } steps[] = {
        {"artist", "  Ann  Lee ", "artist", "\"  Ann  Lee \""},
        {"imageDescription", "A \"quoted\" view", "imageDescription", "\"A \\\"quoted\\\" view\""},
        {"dateTimeOriginal", "2020:02:02 10:00:00", "dateTimeOriginal", "2020-02-02 10:00:00"},
        {"dateTime", "2021:03:03 11:00:00", "dateTime", "2021-03-03 11:00:00"},
        {"copyright", "", "copyright", std::nullopt},
        {"copyright", "", "copyright", std::nullopt},  // absent already: nothing to remove
    };
    // The steps run one after another on the same file, so the expectation grows with them.
    // Comparing the whole map each time also catches a step that undoes an earlier one or touches
    // another field.
    auto want = before;
    for (const auto& s : steps) {
      SCOPED_TRACE(s.field);
      ASSERT_TRUE(succeeded(edit_exif_field(file.string(), s.field, s.value)));
      if (s.shown) want[s.key] = *s.shown;
      else want.erase(s.key);
      EXPECT_EQ(get_exif_all(file.string()).value(), want);
    }
    const std::string keys = exiv2_keys(file);
    EXPECT_THAT(keys, HasSubstr("Exif.Photo.DateTimeOriginal=2020:02:02 10:00:00\n"));
    // The original date belongs in the Exif directory; a writer that put it in IFD0 would leave a
    // second copy under this key.
    EXPECT_THAT(keys, Not(HasSubstr("Exif.Image.DateTimeOriginal")));
    EXPECT_THAT(keys, HasSubstr("Exif.Photo.MakerNote="));
    EXPECT_THAT(keys, HasSubstr("Exif.GPSInfo.GPSDateStamp=2024:01:15"));
    EXPECT_THAT(keys, HasSubstr("Exif.Thumbnail.Compression=6"));
    // every segment but the EXIF block and the scan are as they were
    const std::string now = read_file(file);
    // Searching for the three segments as one string checks their bytes, their order and that
    // nothing came between them.
    EXPECT_NE(now.find(xmp + icc + comment), std::string::npos);
    // find stops at the first FF DA, so the comparison from the scan to the end of the file holds
    // only while no earlier segment contains that pair of bytes.
    EXPECT_EQ(now.substr(now.find("\xFF\xDA")), plain_jpeg_bytes().substr(plain_jpeg_bytes().find("\xFF\xDA")));
    EXPECT_EQ(get_exif_orientation(file.string()), 6);
    expect_peers_read(file);
  }
}

TEST(EditExifField, FailsRatherThanDropTagsToFit) {
  TempDir dir;
  ExifWriter w(false);
  w.ifd0 = {w.ascii(0x010F, nul("Canon"))};
  // A segment's length field reaches 65,535, less 2 bytes for itself and 6 for the Exif mark:
  // 65,527 for the block. This value leaves 227 for all the rest, too little for an artist of 400
  // letters but enough for "A".
  w.exif = {w.bytes(0x9999, std::string(65300, 'z'), 7)};  // an unknown tag the block can just hold
  const fs::path file = dir / "big.jpg";
  write_bytes(file, jpeg_with(exif_app1(w.tiff())));
  const std::string before = read_file(file);
  const auto result = edit_exif_field(file.string(), "artist", std::string(400, 'a'));
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error(), HasSubstr("EXIF書き込み失敗: "));
  EXPECT_EQ(read_file(file), before);
  // a small change still fits
  EXPECT_TRUE(succeeded(edit_exif_field(file.string(), "artist", "A")));
  EXPECT_THAT(exiv2_keys(file), HasSubstr("Exif.Photo.0x9999="));

  // A maker note that exiv2 reads as a Canon one (and could not write again) stays byte for byte
  // where it was, with every tag exiv2 reads of it.
  const fs::path canon = dir / "canon.jpg";
  write_bytes(canon, jpeg_with(exif_app1(maker_tiff(false, "Canon"))));
  const std::string canon_before = read_file(canon);
  const std::string note(300, 'm');
  const auto note_at = canon_before.find(note);
  ASSERT_TRUE(succeeded(edit_exif_field(canon.string(), "dateTimeOriginal", "2020:02:02 10:00:00")));
  const std::string canon_after = read_file(canon);
  // The offset must match as well as the bytes, because maker notes may hold offsets counted from
  // the start of the block and would break if moved. The new date is as long as the old one, 19
  // characters.
  EXPECT_EQ(canon_after.find(note), note_at);
  EXPECT_THAT(exiv2_keys(canon), HasSubstr("Exif.Photo.DateTimeOriginal=2020:02:02 10:00:00"));
  EXPECT_THAT(exiv2_keys(canon), HasSubstr("Exif.Photo.MakerNote="));
}

TEST(StripGps, LeavesNoGpsInExifOrXmp) {
  TempDir dir;
  const fs::path file = dir / "trip.JPG";
  write_bytes(file, camera_jpeg(true));
  auto want = get_exif_all(file.string()).value();
  ASSERT_TRUE(succeeded(strip_gps(file.string())));
  want.erase("gpsLatitude");
  want.erase("gpsLongitude");
  EXPECT_EQ(get_exif_all(file.string()).value(), want);
  const std::string keys = exiv2_keys(file);
  // One search covers the GPS directory's tags, the XMP properties and the pointer to the
  // directory in IFD0, which exiv2 lists as GPSTag.
  EXPECT_THAT(keys, Not(HasSubstr("GPS")));
  EXPECT_THAT(keys, HasSubstr("Xmp.dc.format=image/jpeg"));
  EXPECT_THAT(keys, HasSubstr("Exif.Photo.MakerNote="));
  const std::string now = read_file(file);
  // The XMP segment is left out of this search since its packet was rewritten; the segments after
  // it must be unchanged.
  EXPECT_NE(now.find(icc + comment), std::string::npos);
  const auto [status, tool_out] = run_capture({"exiftool", "-a", "-G", "-gps:all", "-xmp:all", file.string()});
  EXPECT_EQ(status, 0);
  EXPECT_THAT(tool_out, Not(HasSubstr("GPS")));
  expect_peers_read(file);
  // "gps" through edit_exif_field is the same removal, and a second one finds nothing to drop
  EXPECT_TRUE(succeeded(edit_exif_field(file.string(), "gps", "")));
  // The second removal succeeds because the photo still has EXIF, only no GPS in it.
  EXPECT_EQ(get_exif_all(file.string()).value(), want);
}

TEST(ExifWrites, ReplaceTheFileWholeOrNotAtAll) {
  TempDir dir;
  const fs::path real = dir / "real.jpg";
  write_bytes(real, camera_jpeg());
  ::chmod(real.c_str(), 0640);
  fs::create_symlink("real.jpg", dir / "link.jpg");
  ASSERT_TRUE(succeeded(edit_exif_field((dir / "link.jpg").string(), "artist", "Via link")));
  // A new file renamed over the given path would replace the link with a regular file, so the
  // write has to reach the link's target.
  EXPECT_TRUE(fs::is_symlink(dir / "link.jpg"));
  EXPECT_EQ(get_exif_all(real.string())->at("artist"), "\"Via link\"");
  struct stat st {};
  ::stat(real.c_str(), &st);
  // The mask drops the file type bits. The mode set above must survive the replacement, not fall
  // back to that of a newly created file.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // A size limit below the new file's size makes every write fail halfway.
  const std::string before = read_file(real);
  struct rlimit old_limit {};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  // By default SIGXFSZ ends the process when a write passes the limit; ignored, it lets the write
  // fail with an error the writers can report.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Only the soft limit drops, so the old one can be restored without privileges. It binds the
  // whole process, test output to files included, so the three results are kept and checked only
  // after it is lifted.
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto edited = edit_exif_field(real.string(), "artist", "Never written");
  const auto stripped = strip_exif(real.string());
  const auto gps = strip_gps(real.string());
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(edited.has_value());
  EXPECT_THAT(edited.error(), HasSubstr("EXIF書き込み失敗: cannot write "));
  ASSERT_FALSE(stripped.has_value());
  ASSERT_FALSE(gps.has_value());
  EXPECT_EQ(read_file(real), before);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ::testing::ElementsAre("link.jpg", "real.jpg"));
}

// The writers read a photo only up to its scan and copy the image data from the file: whatever
// the size of the segments before the scan (a few bytes to far more than one read step), the new
// file holds the new head and every byte of the old image data; a file that ends inside its
// segments is refused as before, untouched.
TEST(ExifWrites, TheImageDataIsCopiedWholeWhateverTheHeadsSize) {
  TempDir dir;
  ExifWriter w(false);
  w.ifd0 = {w.ascii(0x010F, nul("Cam"))};
  const std::string exif = exif_app1(w.tiff());
  std::string big_head;
  // Each segment has its own letter, so one lost, repeated or swapped would show. Seven of 65,004
  // bytes make 455,028.
  for (int i = 0; i < 7; ++i) big_head += segment(0xE2, std::string(65000, static_cast<char>('a' + i)));  // 455 kB
  std::string image_data = std::string("\xFF\xDA", 2);
  // The remainder stays within 0 to 250, so no FF byte can look like a marker before the closing
  // FF D9. The pattern repeats only every 251 bytes, which exposes a copy that starts at a
  // slightly wrong place. The largest product, about 2.38 billion, fits in 32 bits.
  for (std::uint32_t i = 0; i < 300000; ++i) image_data.push_back(static_cast<char>((i * 7919u) % 251u));
  image_data += "\xFF\xD9";
  for (const auto& [name, head] : {std::pair{"small", std::string()}, std::pair{"large", big_head}}) {
    SCOPED_TRACE(name);
    const fs::path file = dir / fmt::format("{}.jpg", name);
    const std::string before = plain_jpeg_bytes().substr(0, 2) + exif + head + image_data;
    write_bytes(file, before);
    ASSERT_TRUE(edit_exif_field(file.string(), "artist", "Someone"));
    const std::string after = read_file(file);
    // Guards the subtraction in the next check, which would wrap around for a file shorter than
    // the image data.
    ASSERT_GE(after.size(), image_data.size());
    // Compared inside EXPECT_TRUE so that a failure prints the size, not 300 kB of bytes.
    EXPECT_TRUE(after.substr(after.size() - image_data.size()) == image_data) << after.size() << " bytes";
    EXPECT_TRUE(after.find(head) != std::string::npos);
    // Cut inside the segments: the same refusal, the file as it was.
    const std::string cut = before.substr(0, before.size() - image_data.size() - 10);
    write_bytes(file, cut);
    const auto refused = strip_gps(file.string());
    ASSERT_FALSE(refused);
    // strip_gps puts its read prefix before this text, while strip_exif gives the same text bare,
    // as the table of errors above expects.
    EXPECT_EQ(refused.error(), "EXIF読み取り失敗: a truncated chunk was read");
    EXPECT_TRUE(read_file(file) == cut);
  }
}

}  // namespace
}  // namespace lumora::test
