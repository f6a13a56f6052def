// The metadata writers and readers on real camera files: every corpus JPEG with EXIF takes the
// artist edit, the GPS write, the GPS strip and the editor's overwrite, and afterwards exiftool
// reads the same tags as before but for the ones asked for, finds no new fault, and (but for the
// overwrite) the image data is byte for byte as it was; the readers agree with exiftool.
#include <cmath>
#include <functional>
#include <set>
#include <sstream>

#include <webp/mux.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gps/gps.hpp"
#include "library/library_fixtures.hpp"
#include "metadata/corpus_fixtures.hpp"
#include "metadata/exif_fixtures.hpp"
#include "metadata/metadata.hpp"
#include "metadata/metadata_internal.hpp"

namespace lumora::test {
namespace {

/// Everything from the first start of scan on, as the segment editor cuts it.
std::string image_data(const fs::path& file) {
  // A file the segment editor cannot cut yields a marker text, so comparing it with the data of a
  // sound JPEG fails with a readable message.
  auto jpeg = parse_jpeg_segments(read_file(file));
  return jpeg ? jpeg->scan_and_rest : std::string("(no JPEG)");
}

/// The out-of-line values a write replaces or removes, found once in the old block: after the
/// write none of them may be left in the block.
std::vector<std::string> values_to_go(const std::string& tiff, const std::vector<std::pair<TiffDir, std::uint16_t>>& tags) {
  // A block that does not parse gives an empty list, and the caller then has nothing to look for.
  std::vector<std::string> out;
  auto block = TiffBlock::parse(tiff);
  if (!block) return out;
  for (const auto& [dir, tag] : tags) {
    const auto e = block->entry(dir, tag);
    // A value of up to 4 bytes stands inside its directory entry, not out of line. An all-zero
    // value is skipped too, because zeroed bytes would match it after a correct write.
    if (!e || e->value.size() <= 4 || e->value.find_first_not_of('\0') == std::string::npos) continue;
    // The second search starts one byte after the first hit, so overlapping repeats count as well.
    // A value found twice may belong to another tag and rightly stay, so it proves nothing and is
    // left out.
    if (const auto first = tiff.find(e->value); first != std::string::npos && tiff.find(e->value, first + 1) == std::string::npos)
      out.push_back(e->value);
  }
  return out;
}

// One row of the table of writes: `run` changes a copy of a corpus file, and the other members say
// which differences the comparison afterwards has to accept.
struct Write {
  const char* name;
  std::function<std::string(const fs::path&)> run;  ///< the error text, empty on success
  // Takes a "Group:Tag" key as exiftool names it and tells whether this write may change it;
  // `tag_changes` gets it as its filter.
  std::function<bool(const std::string& key)> asked;
  bool keeps_image_data;
  // A row that leaves this out, as the overwrite does, gets an empty list, so no old bytes are
  // searched for.
  std::vector<std::pair<TiffDir, std::uint16_t>> replaced;  ///< whose old bytes must not stay
};

const std::vector<Write>& writes() {
  static const std::vector<Write> table{
      {"artist",
       [](const fs::path& p) {
         auto r = edit_exif_field(p.string(), "artist", "Ana Lumora");
         return r ? std::string() : r.error();
       },
       [](const std::string& k) { return k == "IFD0:Artist"; }, true, {{TiffDir::ifd0, 0x013B}}},
      {"gps",
       [](const fs::path& p) {
         // The signs matter: 60.1467 must be stored with the ref N and -24.9068 with W, which the
         // test checks after the write.
         const PhotoGpsResult placed{p.string(), 60.1467, -24.9068, "", true, false, {}};
         ::testing::internal::CaptureStderr();
         // This call returns the photos it wrote and puts the reason for a failure on stderr, so
         // the captured log serves as the error text. The capture has to be ended before
         // returning, whatever the result.
         const auto written = write_gps_to_exif({placed});
         const std::string log = ::testing::internal::GetCapturedStderr();
         return written.size() == 1 ? std::string() : log;
       },
       [](const std::string& k) {
         // These are prefixes, so "GPS:GPSLatitude" covers GPSLatitudeRef too. The Composite tags
         // are derived by exiftool from the stored ones and therefore change along with them.
         return starts(k, {"GPS:GPSVersionID", "GPS:GPSLatitude", "GPS:GPSLongitude", "Composite:GPSLatitude", "Composite:GPSLongitude",
                           "Composite:GPSPosition"});
       },
       true, {{TiffDir::gps, 0x0002}, {TiffDir::gps, 0x0004}}},
      {"strip gps",
       [](const fs::path& p) {
         auto r = strip_gps(p.string());
         return r ? std::string() : r.error();
       },
       [](const std::string& k) { return starts(k, {"GPS:", "XMP-exif:GPS", "Composite:GPS"}); }, true,
       {{TiffDir::gps, 0x0002}, {TiffDir::gps, 0x0004}, {TiffDir::gps, 0x0006}, {TiffDir::gps, 0x0007}, {TiffDir::gps, 0x001D}}},
      {"overwrite",
       [](const fs::path& p) {
         auto r = save_image_from_base64(detached_test_app(), p.string(), page_jpeg_data_url(24, 16));
         return r ? std::string() : r.error();
       },
       [](const std::string& k) {
         // The new picture and what describes it; the segments of the old file other than its
         // EXIF, XMP and IPTC (ICC profile, multi-picture and FlashPix data, thermal data,
         // trailers ...) belong to the old picture and are checked by family below.
         return starts(k, {"File:", "JFIF:", "IFD1:", "Composite:"}) || k == "IFD0:Orientation" ||
                k == "ExifIFD:ExifImageWidth" || k == "ExifIFD:ExifImageHeight" || k == "IFD0:ImageWidth" ||
                k == "IFD0:ImageHeight";
       },
       false},
  };
  return table;
}

// Works in two passes. The first copies each corpus file once untouched and once per write, runs
// the write and checks the raw bytes; the second compares exiftool's readings of the untouched and
// written copies. In between, a single `exiftool_read` call covers all the files.
TEST(ExifCorpus, EveryWriteKeepsWhatItWasNotAskedToChange) {
  TempDir dir;
  const std::vector<std::string> with_exif = corpus_jpegs_with_exif();
  // Without a lower bound, an absent or shrunken corpus would let the loops below pass with little
  // or nothing checked.
  ASSERT_GE(with_exif.size(), 30u);
  std::vector<fs::path> all;
  int values_gone = 0;
  for (const auto& name : with_exif) {
    fs::copy_file(corpus_dir() / name, dir / name);
    all.push_back(dir / name);
    for (std::size_t w = 0; w < writes().size(); ++w) {
      const fs::path copy = dir / fmt::format("{}-{}", w, name);
      fs::copy_file(corpus_dir() / name, copy);
      // The copy takes over the source's permissions, and a read-only corpus file would otherwise
      // make the write fail for the wrong reason.
      fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write);
      // The old values have to be collected before `run`, which replaces the block they are taken
      // from.
      const auto to_go = values_to_go(tiff_of(copy), writes()[w].replaced);
      const std::string error = writes()[w].run(copy);
      EXPECT_EQ(error, "") << writes()[w].name << " " << name;
      const std::string tiff = tiff_of(copy);
      for (const auto& old : to_go) {
        EXPECT_EQ(tiff.find(old), std::string::npos) << writes()[w].name << " " << name << ": an old value's bytes stay";
      }
      // Counts pairs of file and write, not files: one photo with a single-occurrence latitude can
      // add to it for both the GPS write and the strip.
      if (!to_go.empty()) ++values_gone;
      if (writes()[w].keeps_image_data) {
        EXPECT_EQ(image_data(copy), image_data(dir / name)) << writes()[w].name << " " << name;
      }
      all.push_back(copy);
    }
  }
  EXPECT_GE(values_gone, 10) << "files whose replaced values were checked";
  const auto read = exiftool_read(all, true);
  for (const auto& name : with_exif) {
    const ToolReading& before = read.at((dir / name).string());
    for (std::size_t w = 0; w < writes().size(); ++w) {
      const Write& write = writes()[w];
      SCOPED_TRACE(fmt::format("{} {}", write.name, name));
      const ToolReading& after = read.at((dir / fmt::format("{}-{}", w, name)).string());
      const std::string file_before = read_file(dir / name), file_after = read_file(dir / fmt::format("{}-{}", w, name));
      EXPECT_THAT(tag_changes(before, after, write.asked, !write.keeps_image_data, file_before, file_after),
                  ::testing::IsEmpty());
      EXPECT_THAT(new_warnings(before, after), ::testing::IsEmpty());
      // What was asked for is there.
      const auto tag = [&](const char* key) { return after.tags.count(key) ? after.tags.at(key) : std::string(); };
      // The names are C strings, so `==` on them would compare pointers; the `string_view` makes
      // it a comparison of text.
      if (std::string_view(write.name) == "artist") {
        EXPECT_EQ(tag("IFD0:Artist"), "Ana Lumora");
      }
      if (std::string_view(write.name) == "gps") {
        EXPECT_EQ(tag("GPS:GPSLatitudeRef"), "N");
        EXPECT_EQ(tag("GPS:GPSLongitudeRef"), "W");
      }
      if (std::string_view(write.name) == "strip gps") {
        for (const auto& [key, value] : after.tags) EXPECT_FALSE(starts(key, {"GPS:", "XMP-exif:GPS"})) << key;
      }
      if (std::string_view(write.name) == "overwrite") {
        EXPECT_EQ(tag("File:ImageWidth"), "24");
        // The new picture is stored upright, so an old value such as 6 would turn it a second
        // time. A file that had no Orientation is not required to gain one.
        if (before.tags.contains("IFD0:Orientation")) {
          EXPECT_EQ(tag("IFD0:Orientation"), "1");
        }
        // IFD1 describes the embedded thumbnail, which would still show the old picture.
        for (const auto& [key, value] : after.tags) EXPECT_FALSE(key.starts_with("IFD1:")) << key;
        if (before.tags.contains("ExifIFD:ExifImageWidth")) {
          EXPECT_EQ(tag("ExifIFD:ExifImageWidth"), "24");
        }
      }
    }
  }
}

// Runs both writers on the corpus JPEGs in which `find_exif` finds no block. Neither may create
// one: each has to report the same reason, and the bytes are compared after both have tried.
TEST(ExifCorpus, JpegsWithoutExifAreRefusedAndLeftAsTheyWere) {
  TempDir dir;
  int checked = 0;
  for (const auto& name : corpus_files(".jpg")) {
    if (find_exif((corpus_dir() / name).string()).block) continue;
    SCOPED_TRACE(name);
    const fs::path copy = dir / name;
    fs::copy_file(corpus_dir() / name, copy);
    fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write);
    const std::string bytes = read_file(copy);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(write_gps_to_exif({PhotoGpsResult{copy.string(), 1, 2, "", true, false, {}}}).empty());
    const std::string log = ::testing::internal::GetCapturedStderr();
    // The log line wraps the reason in a prefix and the path, while `edit_exif_field` returns the
    // bare reason.
    EXPECT_EQ(log, fmt::format("[gps] write failed {}: EXIF読み取り失敗: No EXIF data found!\n", copy.string()));
    EXPECT_EQ(edit_exif_field(copy.string(), "artist", "x").error(), "EXIF読み取り失敗: No EXIF data found!");
    EXPECT_EQ(read_file(copy), bytes);
    ++checked;
  }
  // Guards against a corpus in which the loop skipped nearly everything.
  EXPECT_GE(checked, 5);
}

/// exiftool's signed degrees of a GPS tag pair, when it reads both.
std::optional<double> tool_degrees(const ToolReading& r, const char* name) {
  // Composite tags already combine the degrees with their ref into one signed number; an absent or
  // empty one means that exiftool has no position.
  const auto v = r.tags.find(std::string("Composite:") + name);
  if (v == r.tags.end() || v->second.empty()) return std::nullopt;
  try {
    return std::stod(v->second);
  } catch (const std::exception&) {
    // `std::stod` throws on text that does not start with a number. That is recorded as a failure
    // of the test, and the caller goes on as if there were no position.
    ADD_FAILURE() << name << " reads " << v->second;
    return std::nullopt;
  }
}

// Compares four readers with exiftool on the unmodified corpus: the full field map, the photo
// list, the image detail and the timestamp. The counters at the end make sure that enough files
// really had a position or a capture time.
TEST(ExifCorpus, ReadersAgreeWithExiftool) {
  std::vector<fs::path> files;
  for (const char* ext : {".jpg", ".tif", ".png", ".webp", ".heic"}) {
    for (const auto& name : corpus_files(ext)) files.push_back(corpus_dir() / name);
  }
  const auto read = exiftool_read(files, false);
  int positions = 0, times = 0;
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    const ToolReading& tool = read.at(file.string());
    const auto fields = get_exif_all(file.string());
    ASSERT_TRUE(fields);
    const auto field = [&](const char* key) { return fields->count(key) ? fields->at(key) : std::string(); };
    const auto tag = [&](const char* key) { return tool.tags.count(key) ? tool.tags.at(key) : std::string(); };
    // Texts: ours in quotation marks, exiftool's with trailing blanks cut.
    for (const auto& [ours, theirs] : {std::pair{"make", "IFD0:Make"}, std::pair{"model", "IFD0:Model"}}) {
      std::string text = field(ours);
      // Takes off the quotation marks: "Canon" with its quotes is 7 characters, of which 5 are
      // kept from index 1. The guard matters for an absent field, where `size() - 2` would wrap
      // around.
      if (text.size() >= 2) text = text.substr(1, text.size() - 2);
      while (!text.empty() && text.back() == ' ') text.pop_back();
      EXPECT_EQ(text, tag(theirs)) << ours;
    }
    EXPECT_EQ(fields->count("orientation") > 0, !tag("IFD0:Orientation").empty());
    // Positions: the detail panel and the photo list read what exiftool reads.
    const auto lat = tool_degrees(tool, "GPSLatitude"), lon = tool_degrees(tool, "GPSLongitude");
    const auto list = get_photo_gps_list({file.string()});
    const auto detail = get_image_detail(file.string());
    ASSERT_TRUE(detail);
    // One coordinate without the other is no position, so the photo list has to be empty then as
    // well.
    if (lat && lon) {
      ++positions;
      ASSERT_EQ(list.size(), 1u);
      // A millionth of a degree is about 11 cm of latitude, which leaves room for rounding in
      // exiftool's printed numbers.
      EXPECT_NEAR(list[0].lat, *lat, 1e-6);
      EXPECT_NEAR(list[0].lon, *lon, 1e-6);
      ASSERT_TRUE(detail->gps_lat && detail->gps_lon);
      EXPECT_NEAR(*detail->gps_lat, *lat, 1e-6);
      EXPECT_NEAR(*detail->gps_lon, *lon, 1e-6);
      EXPECT_FALSE(field("gpsLatitude").empty());
    } else {
      EXPECT_TRUE(list.empty());
    }
    // Capture times: the same wall-clock text.
    const std::string original = tag("ExifIFD:DateTimeOriginal");
    // Skips values that are too short, blank or have the year 0000, which are no capture time to
    // compare.
    if (original.size() >= 19 && original[4] == ':' && original.substr(0, 4) != "0000") {
      ++times;
      std::string dashed = original.substr(0, 19);
      // Only the two date separators change: "2024:01:15 12:30:00" becomes "2024-01-15 12:30:00",
      // and the colons of the time stay.
      dashed[4] = dashed[7] = '-';
      EXPECT_EQ(field("dateTimeOriginal"), dashed);
      EXPECT_TRUE(read_exif_timestamp(file.string()).has_value());
    }
  }
  EXPECT_GE(positions, 3);
  EXPECT_GE(times, 20);
}

/// The corpus JPEG's pixels as PNG or WebP, its TIFF block as stored in the format's EXIF chunk.
std::string with_stored_exif(const fs::path& jpeg, const char* format) {
  ensure_vips_started();
  const vips::VImage image = vips::VImage::new_from_file(jpeg.c_str());
  void* buf = nullptr;
  std::size_t len = 0;
  // `strip` drops the metadata on saving, so the block inserted below is the one EXIF block in the
  // result.
  image.write_to_buffer(fmt::format(".{}[strip]", format).c_str(), &buf, &len);
  const std::string plain(static_cast<const char*>(buf), len);
  // The buffer was allocated by libvips for the caller, and its bytes have already been copied
  // into `plain`.
  g_free(buf);
  const std::string tiff = tiff_of(jpeg);
  if (std::string_view(format) == "png") {
    // The signature takes 8 bytes and IHDR takes 12 bytes of framing plus 13 of data, 33 in all.
    // IHDR must stay the first chunk, so the new one goes right behind it.
    const std::size_t after_ihdr = 8 + 12 + 13;
    return plain.substr(0, after_ihdr) + png_chunk("eXIf", tiff) + plain.substr(after_ihdr);
  }
  const WebPData in{reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()};
  // With 0 as the second argument the mux refers to the bytes of `plain` instead of copying them,
  // so `plain` has to outlive it.
  WebPMux* mux = WebPMuxCreate(&in, 0);
  const WebPData exif{reinterpret_cast<const std::uint8_t*>(tiff.data()), tiff.size()};
  WebPData out{};
  EXPECT_EQ(WebPMuxSetChunk(mux, "EXIF", &exif, 1), WEBP_MUX_OK);
  EXPECT_EQ(WebPMuxAssemble(mux, &out), WEBP_MUX_OK);
  WebPMuxDelete(mux);
  // The assembled file has its own memory, which is why the mux can be deleted first; it is copied
  // here before `WebPDataClear` frees it.
  std::string bytes(reinterpret_cast<const char*>(out.bytes), out.size);
  WebPDataClear(&out);
  return bytes;
}

// The editor's overwrite of a PNG or WebP carries the old EXIF block through the same block
// editor as a JPEG's: the maker note reads back whole, Orientation is 1, the thumbnail is gone.
TEST(ExifCorpus, OverwritingAPngOrWebpKeepsTheMakerNote) {
  TempDir dir;
  std::vector<fs::path> files;
  const char* makers[] = {"Canon.jpg", "Nikon.jpg", "Apple.jpg", "NikonD70.jpg"};
  for (const char* name : makers) {
    for (const char* format : {"png", "webp"}) {
      const fs::path before = dir / fmt::format("before-{}.{}", name, format), after = dir / fmt::format("after-{}.{}", name, format);
      const std::string bytes = with_stored_exif(corpus_dir() / name, format);
      write_bytes(before, bytes);
      write_bytes(after, bytes);
      const auto saved = save_image_from_base64(detached_test_app(), after.string(), page_jpeg_data_url(24, 16));
      EXPECT_TRUE(saved) << name << " " << format << ": " << (saved ? "" : saved.error());
      // Files are pushed as before and after in turn, and the loop below steps by two and depends
      // on that order.
      files.push_back(before);
      files.push_back(after);
    }
  }
  const auto read = exiftool_read(files, true);
  for (std::size_t i = 0; i < files.size(); i += 2) {
    SCOPED_TRACE(files[i + 1].filename().string());
    const ToolReading& before = read.at(files[i].string());
    const ToolReading& after = read.at(files[i + 1].string());
    int notes = 0;
    std::vector<std::string> changed;
    for (const auto& [key, value] : before.tags) {
      if (before.family.at(key) != "MakerNotes") continue;
      ++notes;
      const auto it = after.tags.find(key);
      // The test for a missing key comes first, because `it->second` may not be read at the end of
      // the map.
      if (it == after.tags.end() ||
          !same_or_moved_with_its_header(key, value, it->second, read_file(files[i]), read_file(files[i + 1])))
        changed.push_back(key);
    }
    // If the note did not read in the first place, the empty list of changes below would mean
    // nothing.
    EXPECT_GE(notes, 10) << "the maker note reads before the overwrite";
    EXPECT_THAT(changed, ::testing::IsEmpty());
    const auto tag = [&](const char* key) { return after.tags.count(key) ? after.tags.at(key) : std::string(); };
    // The page sends a JPEG, but the file keeps the container of its name, so exiftool reports the
    // new width under the PNG or RIFF group.
    EXPECT_EQ(tag(files[i].extension() == ".png" ? "PNG:ImageWidth" : "RIFF:ImageWidth"), "24");
    if (before.tags.contains("IFD0:Orientation")) {
      EXPECT_EQ(tag("IFD0:Orientation"), "1");
    }
    EXPECT_EQ(tag("IFD0:Make"), before.tags.at("IFD0:Make"));
    for (const auto& [key, value] : after.tags) EXPECT_FALSE(key.starts_with("IFD1:")) << key;
    EXPECT_THAT(new_warnings(before, after), ::testing::IsEmpty());
  }
}

}  // namespace
// The overwrite carries the old file's XMP too: a PNG's iTXt packet and a WebP's "XMP " chunk read
// back as before, and an XMP orientation is set upright with the EXIF one, in every container.
TEST(ExifCorpus, OverwritingKeepsTheXmpWithItsOrientationUpright) {
  // Has two parts: the corpus PNG and WebP, whose own XMP must read back unchanged, and four files
  // given a turned orientation first, which must end up as 1.
  TempDir dir;
  std::vector<fs::path> files;
  for (const char* name : {"PNG.png", "RIFF.webp"}) {
    const fs::path before = dir / fmt::format("before-{}", name), after = dir / fmt::format("after-{}", name);
    fs::copy_file(corpus_dir() / name, before);
    fs::copy_file(corpus_dir() / name, after);
    const auto saved = save_image_from_base64(detached_test_app(), after.string(), page_jpeg_data_url(24, 16));
    EXPECT_TRUE(saved) << name << ": " << (saved ? "" : saved.error());
    files.push_back(before);
    files.push_back(after);
  }
  // A turned photo whose XMP says so too, as attribute in one file and as element in another.
  const std::string attribute =
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
      "<rdf:Description rdf:about='' xmlns:tiff='http://ns.adobe.com/tiff/1.0/' tiff:Orientation='6'/>"
      "</rdf:RDF></x:xmpmeta>";
  // The prefix here is `t` rather than `tiff`, bound to the same namespace, so an editor that
  // looked for the literal text "tiff:Orientation" would miss it.
  const std::string element =
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
      "<rdf:Description rdf:about='' xmlns:t='http://ns.adobe.com/tiff/1.0/'><t:Orientation>8</t:Orientation>"
      "</rdf:Description></rdf:RDF></x:xmpmeta>";
  std::vector<fs::path> turned;
  const struct {
    const char* name;
    const char* source;
    const std::string& packet;
    const char* stored;
  } cases[] = {{"attr.jpg", "Canon.jpg", attribute, "6\n"},
               {"elem.jpg", "Canon.jpg", element, "8\n"},
               {"attr.png", "PNG.png", attribute, "6\n"},
               {"elem.webp", "RIFF.webp", element, "8\n"}};
  for (const auto& c : cases) {
    const fs::path file = dir / c.name, xmp = dir / (std::string(c.name) + ".xmp");
    fs::copy_file(corpus_dir() / c.source, file);
    write_bytes(xmp, c.packet);
    // The existing XMP is cleared before the packet is copied in, so that the orientation read
    // back can only come from the packet.
    ASSERT_EQ(run_capture({"exiftool", "-q", "-q", "-overwrite_original", "-XMP:all=", "-tagsfromfile", xmp.string(),
                           "-XMP:all", file.string()})
                  .first,
              0);
    // Confirms the starting point: unless the file really reads 6 or 8 now, finding 1 after the
    // overwrite would prove nothing.
    ASSERT_EQ(run_capture({"exiftool", "-s3", "-n", "-XMP-tiff:Orientation", file.string()}).second, c.stored);
    const auto saved = save_image_from_base64(detached_test_app(), file.string(), page_jpeg_data_url(24, 16));
    EXPECT_TRUE(saved) << c.name << ": " << (saved ? "" : saved.error());
    turned.push_back(file);
  }
  // The lambda joins both lists in place so that exiftool is asked once for all the files.
  const auto read = exiftool_read([&] {
    auto all = files;
    all.insert(all.end(), turned.begin(), turned.end());
    return all;
  }(), true);
  for (std::size_t i = 0; i < files.size(); i += 2) {
    SCOPED_TRACE(files[i + 1].filename().string());
    const ToolReading& before = read.at(files[i].string());
    const ToolReading& after = read.at(files[i + 1].string());
    int xmp = 0;
    for (const auto& [key, value] : before.tags) {
      if (before.family.at(key) != "XMP") continue;
      ++xmp;
      // The placeholder makes a lost tag fail the comparison with a readable text, where `at`
      // would throw.
      EXPECT_EQ(after.tags.count(key) ? after.tags.at(key) : "(gone)", value) << key;
    }
    EXPECT_GE(xmp, 2) << "the file's XMP reads before the overwrite";
  }
  for (const auto& file : turned) {
    SCOPED_TRACE(file.filename().string());
    const ToolReading& after = read.at(file.string());
    EXPECT_EQ(after.tags.count("XMP-tiff:Orientation") ? after.tags.at("XMP-tiff:Orientation") : "(gone)", "1");
    // No reading was taken before these overwrites, so the check is for no warnings at all instead
    // of no new ones.
    EXPECT_THAT(after.warnings, ::testing::IsEmpty());
  }
}

}  // namespace lumora::test
