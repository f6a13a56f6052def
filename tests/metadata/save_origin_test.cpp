// The editor's saves take the edited photo's metadata, whatever file they replace: a save under a
// new name, over another photo and over the photo itself, on every corpus JPEG with EXIF, read
// back with exiftool; the same across JPEG, PNG, WebP and HEIC; and the refusals.
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "library/library_fixtures.hpp"
#include "metadata/corpus_fixtures.hpp"
#include "metadata/exif_fixtures.hpp"
#include "metadata/metadata.hpp"
#include "metadata/metadata_internal.hpp"

namespace lumora::test {
namespace {

/// What a save may change: the new picture and what describes it (its size, its upright
/// orientation, its thumbnail, which is dropped).
bool describes_the_new_picture(const std::string& k) {
  return starts(k, {"File:", "JFIF:", "IFD1:", "Composite:", "PNG:", "RIFF:"}) || k == "IFD0:Orientation" ||
         k == "ExifIFD:ExifImageWidth" || k == "ExifIFD:ExifImageHeight" || k == "IFD0:ImageWidth" ||
         k == "IFD0:ImageHeight" || k == "XMP-tiff:Orientation";
}

std::string save(const fs::path& target, const fs::path& source) {
  auto r = save_image_from_base64(detached_test_app(), target.string(), page_jpeg_data_url(24, 16), source.string());
  return r ? std::string() : r.error();
}

/// One save and what to compare: the reading of `source` before it, the reading of `result` after.
struct SavedCase {
  std::string label;
  fs::path source_before, result;
};

void expect_carried(const std::map<std::string, ToolReading>& read, const SavedCase& c) {
  SCOPED_TRACE(c.label);
  const ToolReading& before = read.at(c.source_before.string());
  const ToolReading& after = read.at(c.result.string());
  EXPECT_THAT(tag_changes(before, after, describes_the_new_picture, true, read_file(c.source_before), read_file(c.result)),
              ::testing::IsEmpty());
  EXPECT_THAT(new_warnings(before, after), ::testing::IsEmpty());
  const auto tag = [&](const char* key) { return after.tags.count(key) ? after.tags.at(key) : std::string(); };
  EXPECT_EQ(tag("File:ImageWidth") + tag("PNG:ImageWidth") + tag("RIFF:ImageWidth"), "24");
  if (before.tags.contains("IFD0:Orientation")) {
    EXPECT_EQ(tag("IFD0:Orientation"), "1");
  }
  for (const auto& [key, value] : after.tags) EXPECT_FALSE(key.starts_with("IFD1:")) << key;
}

// Every corpus JPEG with EXIF, saved under a new name, over a photo of another camera and over
// itself: the result reads the edited photo's tags (its camera, date and place), never the
// replaced photo's, and no warning exiftool did not give before.
TEST(SaveOrigin, EverySaveCarriesTheEditedPhotosMetadata) {
  TempDir dir;
  const std::vector<std::string> with_exif = corpus_jpegs_with_exif();
  ASSERT_GE(with_exif.size(), 30u);
  std::vector<fs::path> files;
  std::vector<SavedCase> cases;
  std::map<fs::path, std::string> make_of;
  for (std::size_t i = 0; i < with_exif.size(); ++i) {
    const std::string& name = with_exif[i];
    // The photo replaced: the next one of the list, another camera's.
    const std::string& other = with_exif[(i + 1) % with_exif.size()];
    const fs::path before = dir / ("before-" + name), edited = dir / ("edited-" + name);
    const fs::path fresh = dir / ("new-" + name), over = dir / ("over-" + name);
    fs::copy_file(corpus_dir() / name, before);
    fs::copy_file(corpus_dir() / name, edited);
    fs::copy_file(corpus_dir() / other, over);
    for (const auto& [label, target] : {std::pair{"new name", fresh}, std::pair{"over another photo", over}}) {
      EXPECT_EQ(save(target, edited), "") << label << " " << name;
      cases.push_back({fmt::format("{} {} (source {})", label, name, name), before, target});
    }
    EXPECT_EQ(read_file(edited), read_file(before)) << "the edited photo stays as it was: " << name;
    const fs::path itself = dir / ("itself-" + name);
    fs::copy_file(corpus_dir() / name, itself);
    EXPECT_EQ(save(itself, itself), "") << "over itself " << name;
    cases.push_back({"over itself " + name, before, itself});
    files.insert(files.end(), {before, fresh, over, itself});
  }
  const auto read = exiftool_read(files, true);
  for (const auto& c : cases) expect_carried(read, c);
}

/// A corpus photo's pixels and metadata in another container, written by libvips (its pixels
/// alone with `strip`).
fs::path converted(const fs::path& dir, const char* name, const char* ext, bool strip = false) {
  ensure_vips_started();
  const fs::path out = dir / fmt::format("{}.{}", fs::path(name).stem().string(), ext);
  vips::VImage::new_from_file((corpus_dir() / name).c_str()).write_to_file((out.string() + (strip ? "[strip]" : "")).c_str());
  return out;
}

// Across containers: a JPEG saved as PNG or WebP, a PNG, a WebP or a HEIC (an iPhone's photo)
// saved as JPEG; each new file reads the edited photo's EXIF (maker note included) and XMP.
TEST(SaveOrigin, CarriesAcrossContainers) {
  TempDir dir;
  const fs::path heic = converted(dir.path, "Canon.jpg", "heic");
  const fs::path heic_xmp = converted(dir.path, "XMP.jpg", "heic");
  // A PNG with IPTC where other tools keep it (a raw profile text chunk).
  const fs::path png_iptc = converted(dir.path, "GPS.jpg", "png", true);
  ASSERT_EQ(run_capture({"exiftool", "-q", "-q", "-overwrite_original", "-tagsfromfile", (corpus_dir() / "GPS.jpg").string(),
                         "-EXIF:all", "-IPTC:all", png_iptc.string()})
                .first,
            0);
  const struct {
    fs::path source;
    const char* target;
  } table[] = {
      {corpus_dir() / "Canon.jpg", "canon.png"}, {corpus_dir() / "NikonD70.jpg", "nikon.webp"},
      {corpus_dir() / "PNG.png", "png.jpg"},     {corpus_dir() / "RIFF.webp", "webp.jpg"},
      {heic, "heic.jpg"},                        {corpus_dir() / "XMP.jpg", "xmp.png"},
      {heic_xmp, "heic-xmp.png"},                {corpus_dir() / "GPS.jpg", "iptc.png"},
      {png_iptc, "iptc.jpg"},                    {png_iptc, "iptc-again.png"},
  };
  std::vector<fs::path> files;
  std::vector<SavedCase> cases;
  for (const auto& row : table) {
    const fs::path source = dir / ("src-" + row.source.filename().string());
    fs::copy_file(row.source, source, fs::copy_options::skip_existing);
    const fs::path target = dir / row.target;
    EXPECT_EQ(save(target, source), "") << row.target;
    cases.push_back({fmt::format("{} -> {}", row.source.filename().string(), row.target), source, target});
    // A source of two rows is read once: exiftool's reading of a file named twice would hold
    // every tag twice.
    if (std::find(files.begin(), files.end(), source) == files.end()) files.push_back(source);
    files.push_back(target);
  }
  const auto read = exiftool_read(files, true);
  for (const auto& c : cases) expect_carried(read, c);
  // Something was carried in each: the camera, or the XMP of the files without one.
  for (const auto& c : cases) {
    const ToolReading& after = read.at(c.result.string());
    const bool some = std::any_of(after.tags.begin(), after.tags.end(), [&](const auto& t) {
      return after.family.at(t.first) == "EXIF" || after.family.at(t.first) == "XMP";
    });
    EXPECT_TRUE(some) << c.label;
  }
  const auto tag = [&](const char* file, const char* key) {
    const auto& tags = read.at((dir / file).string()).tags;
    return tags.count(key) ? tags.at(key) : std::string("(none)");
  };
  EXPECT_EQ(tag("heic.jpg", "IFD0:Make"), "Canon");
  for (const char* file : {"iptc.png", "iptc.jpg", "iptc-again.png"}) EXPECT_EQ(tag(file, "IPTC:By-line"), tag("src-GPS.jpg", "IPTC:By-line")) << file;
  EXPECT_NE(tag("src-GPS.jpg", "IPTC:By-line"), "(none)");
}

// A JPEG's extended XMP (the part of a packet too large for one segment) joins the main packet
// in a PNG or WebP, which have room for it, and travels as its segments into a JPEG.
TEST(SaveOrigin, ExtendedXmpArrivesWhole) {
  TempDir dir;
  const fs::path source = dir / "extended.jpg";
  fs::copy_file(corpus_dir() / "ExtendedXMP.jpg", source);
  std::vector<fs::path> files{source};
  for (const char* target : {"extended.png", "extended.webp", "extended-new.jpg"}) {
    EXPECT_EQ(save(dir / target, source), "") << target;
    files.push_back(dir / target);
  }
  const auto read = exiftool_read(files, true);
  const ToolReading& before = read.at(source.string());
  ASSERT_TRUE(before.tags.contains("XMP-xmpNote:HasExtendedXMP"));
  std::size_t xmp_tags = 0;
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    const ToolReading& after = read.at(file.string());
    EXPECT_THAT(new_warnings(before, after), ::testing::IsEmpty());
    for (const auto& [key, value] : before.tags) {
      if (!key.starts_with("XMP-") || key == "XMP-xmpNote:HasExtendedXMP") continue;
      ++xmp_tags;
      EXPECT_EQ(after.tags.count(key) ? after.tags.at(key) : "(none)", value) << key;
    }
    // The packet holds it all: it names no extension that a PNG or WebP could not hold.
    EXPECT_EQ(after.tags.contains("XMP-xmpNote:HasExtendedXMP"), file.extension() == ".jpg");
  }
  EXPECT_GE(xmp_tags, 4 * 6u);
}

/// A JPEG with a main XMP packet naming `guid` (padded with `padding` blanks) and its extension
/// holding dc:rights, the extension's namespace declared on its x:xmpmeta with `extra` after it.
std::string jpeg_with_extension(const std::string& guid, std::size_t padding, const std::string& extra) {
  const std::string main = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
                           "<rdf:Description rdf:about='' xmlns:xmpNote='http://ns.adobe.com/xmp/note/' xmlns:dc='http://purl.org/dc/elements/1.1/'"
                           " xmpNote:HasExtendedXMP='" + guid + "'><dc:format>image/jpeg</dc:format></rdf:Description></rdf:RDF></x:xmpmeta>" +
                           std::string(padding, ' ');
  const std::string ext = "<x:xmpmeta xmlns:x='adobe:ns:meta/' xmlns:dc='http://purl.org/dc/elements/1.1/'" + extra +
                          "><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description rdf:about=''>"
                          "<dc:rights><rdf:Alt><rdf:li xml:lang='x-default'>Ann Example</rdf:li></rdf:Alt></dc:rights>"
                          "</rdf:Description></rdf:RDF></x:xmpmeta>";
  std::string upper = guid;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string sizes;
  for (const std::uint32_t v : {static_cast<std::uint32_t>(ext.size()), 0u})
    for (int shift = 24; shift >= 0; shift -= 8) sizes.push_back(static_cast<char>((v >> shift) & 0xFF));
  return jpeg_with(segment(0xE1, nul("http://ns.adobe.com/xap/1.0/") + main) +
                   segment(0xE1, nul("http://ns.adobe.com/xmp/extension/") + upper + sizes + ext));
}

// Generated extensions: long padding in the main packet, a long namespace value in the
// extension, a GUID in lower case where the segments hold it in upper case.
TEST(SaveOrigin, ExtendedXmpOfOddShapes) {
  TempDir dir;
  const std::string guid = "0123456789abcdef0123456789abcdef";
  const struct {
    const char* name;
    std::size_t padding;
    std::string extra;
  } table[] = {
      {"padded", 60000, ""},
      {"long-namespace", 0, " xmlns:big='http://example.com/" + std::string(60000, 'a') + "/'"},
      {"plain", 2000, ""},
  };
  std::vector<fs::path> files;
  for (const auto& row : table) {
    const fs::path source = dir / (std::string(row.name) + ".jpg");
    write_bytes(source, jpeg_with_extension(guid, row.padding, row.extra));
    for (const char* ext : {".png", ".webp"}) {
      const fs::path target = dir / (std::string(row.name) + ext);
      EXPECT_EQ(save(target, source), "") << target;
      files.push_back(target);
    }
  }
  const auto read = exiftool_read(files, true);
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    const auto& tags = read.at(file.string()).tags;
    EXPECT_EQ(tags.count("XMP-dc:Rights") ? tags.at("XMP-dc:Rights") : "(none)", "Ann Example");
    EXPECT_EQ(tags.count("XMP-dc:Format") ? tags.at("XMP-dc:Format") : "(none)", "image/jpeg");
    EXPECT_FALSE(tags.contains("XMP-xmpNote:HasExtendedXMP"));
    EXPECT_THAT(read.at(file.string()).warnings, ::testing::IsEmpty());
  }
}

/// An IPTC dataset of record 2 as stored: tag marker, record, dataset, 16-bit length, data.
std::string iim(std::uint8_t dataset, const std::string& data) {
  return std::string{'\x1C', '\x02', static_cast<char>(dataset), static_cast<char>(data.size() >> 8),
                     static_cast<char>(data.size() & 0xFF)} + data;
}

/// A PNG whose raw IPTC profile text chunk states `stated` bytes and holds `data` in hexadecimal.
std::string png_with_raw_iptc(const std::string& data, std::size_t stated) {
  std::string text = fmt::format("\nIPTC profile\n{:8}\n", stated);
  for (unsigned char c : data) text += fmt::format("{:02x}", c);
  return png_with(png_chunk("tEXt", nul("Raw profile type iptc") + text + "\n"));
}

/// The Photoshop resource block holding `records` as its IPTC (resource 0x0404).
std::string iptc_resource(const std::string& records) {
  std::string r("8BIM\x04\x04\0\0", 8);
  for (int shift = 24; shift >= 0; shift -= 8) r.push_back(static_cast<char>((records.size() >> shift) & 0xFF));
  return r + records + (records.size() % 2 ? std::string(1, '\0') : std::string());
}

// The IPTC travels as Photoshop resources other tools read: bare records of a PNG become the
// IPTC resource, the old picture's Photoshop thumbnail stays behind, an IPTC spanning two APP13
// segments arrives whole; a damaged profile refuses a save over the photo and is left behind
// (and logged) by a save under another name.
TEST(SaveOrigin, IptcAsOtherToolsReadIt) {
  TempDir dir;
  const fs::path bare = dir / "bare.png", thumb = dir / "thumb.jpg", big = dir / "big.jpg";
  write_bytes(bare, png_with_raw_iptc(iim(80, "Ann Example") + iim(120, "A caption"), 30));
  fs::copy_file(corpus_dir() / "GPS.jpg", thumb);
  const fs::path small = dir / "small.jpg";
  write_bytes(small, plain_jpeg_bytes());
  ASSERT_EQ(run_capture({"exiftool", "-q", "-q", "-overwrite_original", "-PhotoshopThumbnail<=" + small.string(), thumb.string()}).first, 0);
  std::string keywords;
  for (int i = 0; i < 1100; ++i) keywords += iim(25, fmt::format("keyword {:04} {}", i, std::string(48, 'k')));
  const std::string resources = iptc_resource(keywords);
  ASSERT_GT(resources.size(), 65533u);
  const std::string sig("Photoshop 3.0\0", 14);
  write_bytes(big, jpeg_with(segment(0xED, sig + resources.substr(0, 60000)) + segment(0xED, sig + resources.substr(60000))));

  const struct {
    fs::path source;
    const char* target;
  } table[] = {{bare, "bare.jpg"},   {bare, "bare-again.png"}, {thumb, "thumb-new.jpg"},
               {thumb, "thumb.png"}, {big, "big-new.jpg"},     {big, "big.png"}};
  std::vector<fs::path> files{bare, thumb, big};
  for (const auto& row : table) {
    EXPECT_EQ(save(dir / row.target, row.source), "") << row.target;
    files.push_back(dir / row.target);
  }
  const auto read = exiftool_read(files, true);
  const auto tag = [&](const fs::path& file, const char* key) {
    const auto& tags = read.at(file.string()).tags;
    return tags.count(key) ? tags.at(key) : std::string("(none)");
  };
  ASSERT_EQ(tag(bare, "IPTC:By-line"), "Ann Example");
  ASSERT_NE(tag(thumb, "Photoshop:PhotoshopThumbnail"), "(none)");
  ASSERT_NE(tag(big, "IPTC:Keywords"), "(none)");
  for (const auto& row : table) {
    SCOPED_TRACE(row.target);
    const fs::path out = dir / row.target;
    EXPECT_THAT(new_warnings(read.at(row.source.string()), read.at(out.string())), ::testing::IsEmpty());
    for (const char* key : {"IPTC:By-line", "IPTC:Caption-Abstract", "IPTC:Keywords"})
      EXPECT_EQ(tag(out, key), tag(row.source, key)) << key;
    EXPECT_EQ(tag(out, "Photoshop:PhotoshopThumbnail"), "(none)");
  }

  // Damaged: inflating fails, or the profile states more bytes than it holds.
  const struct {
    const char* name;
    std::string bytes;
  } damaged[] = {
      {"truncated.png", png_with(png_chunk("zTXt", nul("Raw profile type iptc") + std::string("\0x\x9c\xe3\x02", 5)))},
      {"short.png", png_with_raw_iptc(iim(80, "Ann Example"), 26)},
  };
  for (const auto& d : damaged) {
    SCOPED_TRACE(d.name);
    const fs::path photo = dir / d.name;
    write_bytes(photo, d.bytes);
    const auto r = save_image_from_base64(detached_test_app(), photo.string(), page_jpeg_data_url(8, 8), photo.string());
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), ::testing::HasSubstr("IPTC profile"));
    EXPECT_EQ(read_file(photo), d.bytes);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(save(dir / (std::string("copy-") + d.name), photo), "");
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::HasSubstr("the IPTC of " + photo.string() + " is not carried"));
    EXPECT_EQ(read_file(dir / (std::string("copy-") + d.name)).find("Raw profile type iptc"), std::string::npos);
  }
}

// Refusals leave the target as it was: relative paths (the program's working folder is no
// place of the user's), and an edited photo whose EXIF cannot be carried. A photo that is gone
// leaves nothing to carry: the save still keeps the edit.
TEST(SaveOrigin, RefusalsAndAMissingPhoto) {
  TempDir dir;
  const fs::path target = dir / "target.jpg", damaged = dir / "damaged.jpg";
  fs::copy_file(corpus_dir() / "Nikon.jpg", target);
  const std::string target_bytes = read_file(target);
  // An EXIF segment whose IFD0 lies outside the block.
  write_bytes(damaged, jpeg_with(exif_app1(std::string("II*\0\xF0\xFF\0\0", 8))));
  const struct {
    const char* label;
    std::string path, source;
    const char* error_part;
  } table[] = {
      {"relative target", "target.jpg", target.string(), "not an absolute path"},
      {"relative photo", target.string(), "photo.jpg", "not an absolute path"},
      {"damaged photo over itself", damaged.string(), damaged.string(), "the old file's EXIF, IPTC and XMP cannot be kept"},
  };
  const std::string damaged_bytes = read_file(damaged);
  for (const auto& row : table) {
    SCOPED_TRACE(row.label);
    const auto r = save_image_from_base64(detached_test_app(), row.path, page_jpeg_data_url(8, 8), row.source);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), ::testing::HasSubstr(row.error_part));
    EXPECT_EQ(read_file(target), target_bytes);
    EXPECT_EQ(read_file(damaged), damaged_bytes);
  }
  EXPECT_FALSE(fs::exists("target.jpg"));

  // Saved under another name, a photo whose EXIF cannot be read leaves it behind: the edit is
  // kept, and the new file has none of the replaced photo's metadata either.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(save(target, damaged), "");
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::HasSubstr("is not carried: the EXIF block cannot be decoded"));
  EXPECT_FALSE(find_exif(target.string()).block);

  const fs::path fresh = dir / "fresh.jpg";
  EXPECT_EQ(save(fresh, dir / "gone.jpg"), "");
  EXPECT_FALSE(find_exif(fresh.string()).block);
}

}  // namespace
}  // namespace lumora::test
