// Which containers give up their EXIF, and the image detail of each kind of file.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "library/library_fixtures.hpp"
#include "metadata/exif_fixtures.hpp"
#include "metadata/metadata.hpp"

namespace lumora::test {
namespace {


/// A block with a Make, an Orientation of 6 and a GPS position.
std::string camera_tiff(bool big, const char* lat_ref = "N", const char* lon_ref = "E", std::int64_t lon_seconds_den = 1) {
  ExifWriter w(big);
  w.ifd0 = {w.ascii(0x010F, nul("Canon")), w.ascii(0x0110, nul("EOS")), w.shorts(0x0112, {6})};
  w.exif = {w.rationals(0x829D, {{28, 10}}), w.shorts(0x8827, {200}), w.rationals(0x829A, {{1, 250}}),
            w.rationals(0x920A, {{50, 1}}), w.ascii(0x9003, nul("2024:01:15 12:30:00"))};
  // The seconds are 3168/100 = 31.68, so the latitude is 35 + 39/60 + 31.68/3600 = 35.6588
  // degrees. EXIF rationals here are unsigned and the refs carry the sign; a `lon_seconds_den` of
  // 0 spoils the longitude alone.
  w.gps = {w.ascii(0x0001, nul(lat_ref)), w.rationals(0x0002, {{35, 1}, {39, 1}, {3168, 100}}),
           w.ascii(0x0003, nul(lon_ref)), w.rationals(0x0004, {{139, 1}, {41, 1}, {30, lon_seconds_den}})};
  return w.tiff();
}

// The same kind of block is stored in several containers, under matching and misleading names,
// then read back through one table. A file that yields no EXIF is expected to give an empty map
// rather than an error.
TEST(ExifContainers, ReadByContentAndByName) {
  TempDir dir;
  const std::string tiff = camera_tiff(false);
  const std::string png_exif = png_with(png_chunk("eXIf", tiff));
  std::string bad_crc = png_exif;
  // Index 41 skips the 8-byte PNG signature, the 25 bytes of IHDR (4 length, 4 type, 13 data, 4
  // CRC) and the next chunk's length and type. The CRC stored behind the data is not recomputed,
  // so it no longer matches.
  bad_crc[8 + 25 + 8] ^= 0x01;  // a byte inside the eXIf chunk's data
  write_bytes(dir / "a.png", png_exif);
  write_bytes(dir / "b.PNG", png_exif);
  write_bytes(dir / "png-named.jpg", png_exif);
  write_bytes(dir / "crc.png", bad_crc);
  write_bytes(dir / "photo.jpg", jpeg_with(exif_app1(tiff)));
  write_bytes(dir / "jpeg-named.png", jpeg_with(exif_app1(tiff)));
  // A TIFF block is a complete TIFF file by itself, so it needs no container around it. This is
  // also the table's big-endian case.
  write_bytes(dir / "bare.tif", camera_tiff(true));
  save_with_exif(dir / "c.webp", tiff);
  save_with_exif(dir / "d.heic", tiff);
  write_bytes(dir / "e.avif", read_file(dir / "d.heic"));
  // an MP4 whose brands name no image format
  write_bytes(dir / "clip.mp4", std::string("\0\0\0\x18" "ftypisom\0\0\x02\0isomiso2", 24) + std::string(64, '\0'));
  // The text holds the marker words of an EXIF block but no block, so a reader that merely
  // searched for them would be fooled.
  write_bytes(dir / "notes.txt", "Exif II* not an image");
  write_bytes(dir / "plain.png", plain_png_bytes());

  const struct {
    const char* name;
    bool has_make;
  } cases[] = {
      {"a.png", true},        {"b.PNG", true},      {"png-named.jpg", true}, {"crc.png", false},
      {"photo.jpg", true},    {"jpeg-named.png", false},  // a ".png" name reads only the eXIf chunk
      {"bare.tif", true},     {"c.webp", true},     {"d.heic", true},        {"e.avif", true},
      {"clip.mp4", false},    {"notes.txt", false}, {"plain.png", false},    {"missing.png", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fields = get_exif_all((dir / c.name).string());
    ASSERT_TRUE(fields.has_value()) << fields.error();
    if (c.has_make) {
      // Text values come back with their quotation marks as part of the string.
      EXPECT_EQ(fields->at("make"), "\"Canon\"");
      EXPECT_EQ(get_exif_orientation((dir / c.name).string()), 6);
    } else {
      EXPECT_TRUE(fields->empty()) << fields->begin()->first;
    }
  }
  // The name decides what an absent file gives: "missing.png" in the table above yields an empty
  // map, while a ".jpg" name yields the system's error text.
  const auto missing = get_exif_all((dir / "missing.jpg").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(ImageDetail, FactsDimensionsCameraAndPosition) {
  TempDir dir;
  const auto tiff_with_orientation = [](std::uint16_t orientation) {
    ExifWriter w(false);
    w.ifd0 = {w.shorts(0x0112, {orientation})};
    return w.tiff();
  };
  // Orientation 6 is a quarter turn, so the stored 4000 x 3000 must be reported as 3000 x 4000.
  // Orientation 3 is a half turn and leaves the sides as they are.
  write_bytes(dir / "turned.jpg", jpeg_claiming(4000, 3000, exif_app1(tiff_with_orientation(6))));
  write_bytes(dir / "upside.JPG", jpeg_claiming(4000, 3000, exif_app1(tiff_with_orientation(3))));
  write_bytes(dir / "south-west.jpeg", jpeg_with(exif_app1(camera_tiff(true, "S", "W"))));
  write_bytes(dir / "zero-den.jpg", jpeg_with(exif_app1(camera_tiff(false, "N", "E", 0))));
  write_bytes(dir / "plain.png", plain_png_bytes());
  write_bytes(dir / "png-as-jpg.jpg", plain_png_bytes());  // the loader follows the name: no size
  save_with_exif(dir / "photo.heic", camera_tiff(false));
  // A directory with an image's name still gets a detail, with size 0 x 0 and the default
  // orientation 1.
  fs::create_directories(dir / "folder.jpg");
  write_bytes(dir / "old.jpg", plain_jpeg_bytes());
  set_mtime(dir / "old.jpg", -86400 * 365);

  const struct {
    const char* name;
    std::uint32_t width, height;
    std::uint8_t orientation;
    const char* format;
  } sizes[] = {
      {"turned.jpg", 3000, 4000, 6, "jpg"},   {"upside.JPG", 4000, 3000, 3, "jpg"}, {"plain.png", 8, 6, 1, "png"},
      {"png-as-jpg.jpg", 0, 0, 1, "jpg"},     {"photo.heic", 0, 0, 6, "heic"},     {"folder.jpg", 0, 0, 1, "jpg"},
  };
  for (const auto& c : sizes) {
    SCOPED_TRACE(c.name);
    const auto d = get_image_detail((dir / c.name).string());
    ASSERT_TRUE(d.has_value()) << d.error();
    EXPECT_EQ(d->name, c.name);
    EXPECT_EQ(d->path, (dir / c.name).string());
    EXPECT_EQ(d->width, c.width);
    EXPECT_EQ(d->height, c.height);
    EXPECT_EQ(d->orientation_exif, c.orientation);
    // The format is the lower-cased extension, not the content: "upside.JPG" gives "jpg", and so
    // does the PNG named "png-as-jpg.jpg".
    EXPECT_EQ(d->format, c.format);
  }

  const auto sw = get_image_detail((dir / "south-west.jpeg").string());
  ASSERT_TRUE(sw.has_value());
  EXPECT_EQ(sw->make, "\"Canon\"");
  EXPECT_EQ(sw->model, "\"EOS\"");
  EXPECT_EQ(sw->datetime, "2024-01-15 12:30:00");
  EXPECT_EQ(sw->f_number, "f/2.8");
  EXPECT_EQ(sw->iso, "200");
  EXPECT_EQ(sw->shutter_speed, "1/250 s");
  EXPECT_EQ(sw->focal_length, "50 mm");
  ASSERT_TRUE(sw->gps_lat && sw->gps_lon);
  EXPECT_NEAR(*sw->gps_lat, -35.6588, 0.00005);
  // The refs S and W turn both coordinates negative. The expected longitude is computed from the
  // same degrees, minutes and seconds, which allows a far tighter tolerance than the rounded
  // latitude.
  EXPECT_NEAR(*sw->gps_lon, -(139 + 41 / 60.0 + 30 / 3600.0), 1e-9);
  EXPECT_EQ(sw->size_bytes, fs::file_size(dir / "south-west.jpeg"));

  const auto heic = get_image_detail((dir / "photo.heic").string());
  ASSERT_TRUE(heic.has_value());
  EXPECT_EQ(heic->make, "\"Canon\"");
  ASSERT_TRUE(heic->gps_lat);
  EXPECT_NEAR(*heic->gps_lat, 35.6588, 0.00005);

  // a seconds part of x/0: that longitude is not finite and goes out as null, the latitude stays
  const auto zero = get_image_detail((dir / "zero-den.jpg").string());
  ASSERT_TRUE(zero.has_value());
  nlohmann::ordered_json json = *zero;
  EXPECT_TRUE(json["gps_lon"].is_null());
  EXPECT_NEAR(json["gps_lat"].get<double>(), 35.6588, 0.00005);

  const auto plain = get_image_detail((dir / "plain.png").string());
  ASSERT_TRUE(plain.has_value());
  json = *plain;
  std::vector<std::string> keys;
  // An `ordered_json` iterates in insertion order, so the list below pins the order of the fields
  // as well as their names.
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("name", "path", "size_bytes", "modified", "width", "height", "orientation_exif",
                                           "format", "make", "model", "datetime", "f_number", "iso", "shutter_speed",
                                           "focal_length", "gps_lat", "gps_lon"));
  // On a mutable object `json[k]` inserts a null for an absent key, so this loop alone could not
  // tell absent from null; the key list above proves that the fields are there.
  for (const char* k : {"make", "model", "datetime", "f_number", "iso", "shutter_speed", "focal_length", "gps_lat", "gps_lon"})
    EXPECT_TRUE(json[k].is_null()) << k;

  // The time set on this file is negative, 365 days before the epoch, and must come out as 0
  // instead of wrapping to a huge unsigned number.
  EXPECT_EQ(get_image_detail((dir / "old.jpg").string())->modified, 0u);
  const auto missing = get_image_detail((dir / "missing.jpg").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace lumora::test
