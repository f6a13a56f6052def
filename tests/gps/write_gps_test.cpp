// Writing positions into photos: the exact rationals read back by exiv2, which files are written,
// what stays, the logged failures, and the positions against exiftool's geotagging.
#include <sys/stat.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gps/gps.hpp"
#include "gps/gps_fixtures.hpp"
#include "library/library_fixtures.hpp"
#include "metadata/exiftool_reading.hpp"
#include "support/lumora_process.hpp"
#include "support/scoped_env.hpp"
#include "support/test_files.hpp"

namespace lumora::test {
namespace {

using nlohmann::json;

// Builds a result that counts as matched and not skipped, with no time and no elevation.
PhotoGpsResult placed(const fs::path& path, double lat, double lon) { return {path.string(), lat, lon, "", true, false, {}}; }

/// exiv2's "key value" lines of the file's tags (its padding between the two cut to one blank).
std::string exiv2_tags(const fs::path& file, const std::vector<std::string>& grep = {}) {
  // Each grep text becomes its own -g option. With none given, the listing covers all tags.
  std::vector<std::string> args{"exiv2", "-q", "-PEkv"};
  for (const auto& g : grep) args.insert(args.end(), {"-g", g});
  args.push_back(file.string());
  std::string out;
  // Only a blank that follows another blank is dropped. Line breaks stay, so the output can be
  // compared line by line.
  for (char c : run_capture(args).second) {
    if (c != ' ' || out.empty() || out.back() != ' ') out += c;
  }
  return out;
}
// The text is matched as part of the key, so it selects latitude, longitude and their two
// reference tags but not the altitude.
std::string exiv2_gps(const fs::path& file) { return exiv2_tags(file, {"Exif.GPSInfo.GPSL"}); }

// Degrees and minutes are whole numbers and the seconds are cut, not rounded, to a millionth. For
// 35.6812 the minutes are 40.872 and the seconds 52.32, but in floating point the product falls
// just short, which gives 52319999. The sign goes into the reference letter, so -33.8688 becomes S
// with 33/1, and zero counts as N and E.
TEST(GpsWrite, TruncatedRationalsReadBackExactly) {
  TempDir dir;
  const struct {
    double lat, lon;
    const char* want;
  } cases[] = {
      {35.6812, 139.7671,
       "Exif.GPSInfo.GPSLatitudeRef N\nExif.GPSInfo.GPSLatitude 35/1 40/1 52319999/1000000\n"
       "Exif.GPSInfo.GPSLongitudeRef E\nExif.GPSInfo.GPSLongitude 139/1 46/1 1559999/1000000\n"},
      {-33.8688, -151.2093,
       "Exif.GPSInfo.GPSLatitudeRef S\nExif.GPSInfo.GPSLatitude 33/1 52/1 7680000/1000000\n"
       "Exif.GPSInfo.GPSLongitudeRef W\nExif.GPSInfo.GPSLongitude 151/1 12/1 33480000/1000000\n"},
      {0, 0,
       "Exif.GPSInfo.GPSLatitudeRef N\nExif.GPSInfo.GPSLatitude 0/1 0/1 0/1000000\n"
       "Exif.GPSInfo.GPSLongitudeRef E\nExif.GPSInfo.GPSLongitude 0/1 0/1 0/1000000\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path photo = dir / fmt::format("p{}.jpg", n++);
    write_bytes(photo, photo_jpeg("2024:05:03 10:15:30"));
    EXPECT_EQ(write_gps_to_exif({placed(photo, c.lat, c.lon)}), std::vector<std::string>{photo.string()});
    EXPECT_EQ(exiv2_gps(photo), c.want) << c.lat;
  }
}

TEST(GpsWrite, ReplacesOnlyTheFourFieldsAndKeepsTheRest) {
  TempDir dir;
  const fs::path photo = dir / "PHOTO.JPG";
  // The photo starts with a position in the south and west and an altitude below sea level. The
  // write must therefore change both letters, while the altitude and its reference stay as they
  // are.
  const std::string before = photo_jpeg("2024:05:03 10:15:30", GpsTags{{{1, 1}, {2, 1}, {3, 1}}, {{4, 1}, {5, 1}, {6, 1}}, {{1234, 10}}, "S", "W", 1});
  write_bytes(photo, before);
  ::chmod(photo.c_str(), 0640);
  EXPECT_EQ(write_gps_to_exif({placed(photo, 35.5, 139.25)}).size(), 1u);
  const std::string after = read_file(photo);
  EXPECT_EQ(scan_data(after), scan_data(before));  // the image data byte for byte
  // The mode was set to 0640 before the write, so a rewritten file with default permissions would
  // be noticed here.
  EXPECT_EQ(fs::status(photo).permissions() & fs::perms::all, fs::perms(0640));
  const auto out = exiv2_tags(photo);
  EXPECT_THAT(out, ::testing::HasSubstr("Exif.Image.Make Canon"));
  EXPECT_THAT(out, ::testing::HasSubstr("Exif.Photo.DateTimeOriginal 2024:05:03 10:15:30"));
  EXPECT_THAT(out, ::testing::HasSubstr("Exif.GPSInfo.GPSAltitudeRef 1"));
  EXPECT_THAT(out, ::testing::HasSubstr("Exif.GPSInfo.GPSAltitude 1234/10"));
  EXPECT_THAT(out, ::testing::HasSubstr("Exif.GPSInfo.GPSLatitudeRef N"));
  // A quarter of a degree is 15 minutes and no seconds.
  EXPECT_THAT(out, ::testing::HasSubstr("Exif.GPSInfo.GPSLongitude 139/1 15/1 0/1000000"));
  // Both coordinates are exact binary fractions, so the pair can be compared without a tolerance.
  EXPECT_EQ(read_exif_gps_position(photo.string()), std::make_pair(35.5, 139.25));
  // The name keeps its capitals and nothing else is left beside it.
  EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"PHOTO.JPG"});
}

TEST(GpsWrite, WhichResultsAreWrittenAndWhatIsLogged) {
  TempDir dir;
  const auto jpeg = photo_jpeg("2024:05:03 10:15:30");
  // Most of these files get the same valid JPEG bytes, so it is the name that decides, not the
  // content. The last extension counts, which makes photo.jpg.bak a "bak" file, and a name such as
  // ".jpg" has no extension at all.
  const fs::path upper = dir / "a.Jpeg", bak = dir / "photo.jpg.bak", png = dir / "x.png", heic = dir / "x.heic",
                 none = dir / "noext", dotname = dir / ".jpg", no_exif = dir / "plain.jpg", skipped = dir / "skipped.jpg",
                 unplaced = dir / "unplaced.jpg", far = dir / "far.jpg", nan = dir / "nan.jpg",
                 full = dir / "full.jpg", missing = dir / "missing.jpg";
  for (const auto& p : {upper, bak, png, heic, none, dotname, skipped, unplaced, far, nan}) write_bytes(p, jpeg);
  write_bytes(no_exif, plain_jpeg_bytes());
  // An EXIF block that the four fields would make too large for its segment: the write fails late.
  write_bytes(full, photo_jpeg("2024:05:03 10:15:30", std::nullopt, 65400));
  // The snapshot is taken once all the files exist and before the write. The missing file is not
  // in it, so the count at the end also shows that the write did not create it.
  std::map<fs::path, std::string> before;
  for (const auto& e : fs::directory_iterator(dir.path)) before[e.path()] = read_file(e.path());

  // Three ways not to be written: skipped, not matched, and matched but also skipped. None of them
  // is a failure, so none may appear in the log.
  PhotoGpsResult skip = placed(skipped, 1, 2), not_placed = placed(unplaced, 1, 2);
  skip.matched = false, skip.skipped = true;
  not_placed.matched = false;
  PhotoGpsResult both = placed(skipped, 1, 2);
  both.skipped = true;
  const std::vector<PhotoGpsResult> results{placed(upper, 1, 2),     placed(bak, 1, 2),       placed(png, 1, 2),
                                            placed(heic, 1, 2),      placed(none, 1, 2),      placed(dotname, 1, 2),
                                            placed(no_exif, 1, 2),   skip,                    not_placed,
                                            both,                    placed(far, 91, 0),      placed(far, 0, -180.5),
                                            placed(nan, std::nan(""), 2), placed(full, 1, 2), placed(missing, 1, 2)};
  ::testing::internal::CaptureStderr();
  const auto written = write_gps_to_exif(results);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(written, std::vector<std::string>{upper.string()});
  const auto line = [](const fs::path& p, const std::string& why) { return fmt::format("[gps] write failed {}: {}\n", p.string(), why); };
  // The failures are expected in the order of the results. For the files without an extension the
  // message ends after the colon and blank.
  const std::string want = line(bak, "GPS 書き込みは JPEG のみ: bak") + line(png, "GPS 書き込みは JPEG のみ: png") +
                           line(heic, "GPS 書き込みは JPEG のみ: heic") + line(none, "GPS 書き込みは JPEG のみ: ") +
                           line(dotname, "GPS 書き込みは JPEG のみ: ") + line(no_exif, "EXIF読み取り失敗: No EXIF data found!") +
                           line(far, "GPS 座標が範囲外です: 91, 0") + line(far, "GPS 座標が範囲外です: 0, -180.5") +
                           line(nan, "GPS 座標が範囲外です: nan, 2");
  EXPECT_EQ(log.substr(0, want.size()), want);
  // A JPEG segment cannot hold more than 65535 bytes, and the enlarged block runs over that. Only
  // the start of the message is checked, as the rest is the library's own text.
  EXPECT_THAT(log.substr(want.size()), ::testing::StartsWith(fmt::format("[gps] write failed {}: EXIF書き込み失敗: ", full.string())));
  EXPECT_THAT(log, ::testing::HasSubstr(line(missing, "EXIF読み取り失敗: Can't open file - File does not exist!")));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("skipped.jpg")));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("unplaced.jpg")));
  // Every file but the one written is byte for byte as it was, and no temporary file is left.
  for (const auto& [path, bytes] : before) {
    // The one photo that was written is left out of the comparison, since its bytes had to change.
    if (path != upper) {
      EXPECT_EQ(read_file(path), bytes) << path;
    }
  }
  // An equal number of names means that nothing was added and nothing removed.
  EXPECT_EQ(names_in(dir.path).size(), before.size());
}

TEST(GpsWrite, OnePhotoUnderTwoSpellingsKeepsTheLastPosition) {
  // Each photo is named by two results: itself and another spelling of its path or another of
  // its names, in both orders. All the first results come before all the second ones, so that
  // the two writes of one photo would run side by side if nothing kept them apart; several
  // rounds, the two positions swapped each time.
  const fs::path camera = fs::path(LUMORA_SOURCE_DIR) / "tests/metadata/makernotes/Canon.jpg";
  ASSERT_TRUE(fs::is_regular_file(camera)) << camera;
  // Each function takes the path of an existing photo and returns a second path to the same data.
  // The first two merely respell the path; the others also create a folder or a link on disk, so
  // each can run just once per folder.
  const struct {
    const char* name;
    fs::path (*other)(const fs::path& photo);
    bool one_entry;  // both names are one directory entry (a hard link is split by the write)
  } spellings[] = {
      {"dot", [](const fs::path& p) { return p.parent_path() / "." / p.filename(); }, true},
      {"double slash", [](const fs::path& p) { return fs::path(p.parent_path().string() + "//" + p.filename().string()); }, true},
      {"dot dot", [](const fs::path& p) {
         // The folder must exist, because the system looks up "a" before it follows the "..".
         fs::create_directory(p.parent_path() / "a");
         return p.parent_path() / "a" / ".." / p.filename();
       }, true},
      {"symlink", [](const fs::path& p) {
         // The link target is a bare file name, which is resolved from the link's own folder.
         fs::create_symlink(p.filename(), p.parent_path() / "link.jpg");
         return p.parent_path() / "link.jpg";
       }, true},
      {"hard link", [](const fs::path& p) {
         fs::create_hard_link(p, p.parent_path() / "hard.jpg");
         return p.parent_path() / "hard.jpg";
       }, false},
  };
  // Here first and last are the paths used by the earlier and the later result, and file is the
  // plain path, whichever of the two it is.
  struct Photo {
    std::string label;
    fs::path first, last, file;
    bool one_entry;
  };
  TempDir dir;
  std::vector<Photo> photos;
  for (const auto& s : spellings) {
    for (const bool camera_file : {false, true}) {
      for (const bool itself_first : {true, false}) {
        // Five spellings, two kinds of photo and two orders make 20 photos. Each has its own
        // folder, kept unique by the running number, so the fixed names link.jpg, hard.jpg and "a"
        // do not collide.
        const fs::path folder = dir / fmt::format("{}-{}-{}", photos.size(), camera_file ? "camera" : "fixture", itself_first);
        fs::create_directory(folder);
        const fs::path photo = folder / "p.jpg";
        if (camera_file) fs::copy_file(camera, photo);
        else write_bytes(photo, photo_jpeg("2024:05:03 10:15:30"));
        // This must follow the creation of the photo, since a hard link needs an existing file.
        const fs::path other = s.other(photo);
        photos.push_back({fmt::format("{} {}", s.name, folder.filename().string()), itself_first ? photo : other,
                          itself_first ? other : photo, photo, s.one_entry});
      }
    }
  }
  // The positions differ in sign on both axes, so a mix of two writes would show in the reference
  // letters. All four values come to whole minutes and seconds, for example 0.125 degrees is 7
  // minutes 30 seconds, and are compared exactly.
  const std::pair<double, double> north{35.5, 139.25}, south{-33.75, -151.125};
  for (int round = 0; round < 8; ++round) {
    // Even rounds end in the south and odd rounds in the north. The position wanted at the end of
    // a round is thus never the one left by the round before, and a write that did nothing would
    // be caught.
    const auto [a, b] = round % 2 == 0 ? std::pair{north, south} : std::pair{south, north};
    std::vector<PhotoGpsResult> results;
    for (const auto& p : photos) results.push_back(placed(p.first, a.first, a.second));
    for (const auto& p : photos) results.push_back(placed(p.last, b.first, b.second));
    std::vector<std::string> want_written;
    // Both results of a photo are reported as written, each under its own spelling and in the
    // order given.
    for (const auto& r : results) want_written.push_back(r.path);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(write_gps_to_exif(results), want_written) << round;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << round;
    for (const auto& p : photos) {
      EXPECT_EQ(read_exif_gps_position(p.last.string()), b) << p.label << ", round " << round;
      // After a hard link is split, the plain path may be a different file from the one written
      // last, so it is checked only where both names lead to one entry.
      if (p.one_entry) {
        EXPECT_EQ(read_exif_gps_position(p.file.string()), b) << p.label << ", round " << round;
      }
    }
  }
  // exiftool reads the last position (round 7's: north) through every last spelling, and the
  // symbolic link is still one.
  std::vector<fs::path> lasts;
  for (const auto& p : photos) lasts.push_back(p.last);
  const auto readings = exiftool_read(lasts, false);
  for (const auto& p : photos) {
    const auto found = readings.find(p.last.string());
    // A path without a reading must stop the test here, before the iterator is used.
    ASSERT_NE(found, readings.end()) << p.label;
    const auto& tags = found->second.tags;
    // A missing tag is turned into an empty text, so it fails the comparison with the photo's
    // label instead of throwing.
    EXPECT_EQ(tags.count("Composite:GPSLatitude") ? tags.at("Composite:GPSLatitude") : "", "35.5") << p.label;
    EXPECT_EQ(tags.count("Composite:GPSLongitude") ? tags.at("Composite:GPSLongitude") : "", "139.25") << p.label;
    // A write through the link must change its target and leave the link in place. In the other
    // cases neither name may have become a link.
    EXPECT_EQ(fs::is_symlink(p.first) || fs::is_symlink(p.last), p.label.starts_with("symlink")) << p.label;
  }
}

TEST(GpsWrite, OverIpcAndAgainstExiftoolGeotag) {
  TempDir dir;
  const fs::path ours = dir / "ours", peer = dir / "peer";
  // A track of points 2 s apart moving about 0.9 m each; photos between two points, so the
  // nearest point (ours) and the interpolated position (exiftool) differ by under 1 m.
  std::vector<std::tuple<double, double, std::string>> track;
  // The 120 points run from 01:00:00 to 01:03:58 UTC. One step is about 0.89 m north and 0.18 m
  // east.
  for (int i = 0; i < 120; ++i)
    track.emplace_back(35.0 + i * 0.000008, 139.0 + i * 0.000002, fmt::format("2024-05-03T01:{:02}:{:02}Z", i * 2 / 60, i * 2 % 60));
  write_bytes(dir / "track.gpx", gpx_track(track));
  std::vector<std::string> photos;
  for (int i = 0; i < 4; ++i) {
    // The photos are taken at 7, 20, 33 and 46 seconds past 10:00. The even ones fall on a track
    // point and the odd ones halfway between two, where the nearest point is about half a metre
    // from the interpolated position.
    const std::string dto = fmt::format("2024:05:03 10:00:{:02}", 7 + i * 13);  // Tokyo time
    for (const auto& d : {ours, peer}) write_bytes(d / fmt::format("p{}.jpg", i), photo_jpeg(dto));
    photos.push_back((ours / fmt::format("p{}.jpg", i)).string());
  }
  LumoraProcess::Options options;
  // The EXIF date has no time zone, so the process must read it as Tokyo time for 10:00 to meet
  // 01:00 UTC in the track. Read as UTC, the photos would be nine hours off, far outside the 30
  // minutes of tolerance used below.
  options.env["TZ"] = "Asia/Tokyo";
  auto process = LumoraProcess::start(options);
  auto ipc = IpcClient::connect(*process);
  ASSERT_TRUE(ipc);
  // The three calls form a chain: the segments returned here go into the matching, and the matches
  // go unchanged into the write.
  auto segments = ipc->invoke("load_gpx_file", {{"gpxPath", (dir / "track.gpx").string()}});
  ASSERT_TRUE(segments.ok) << segments.error;
  auto matched = ipc->invoke("match_photos_to_gps", {{"photoPaths", photos}, {"segments", segments.value},
                                                     {"offsetSeconds", 0}, {"toleranceMinutes", 30}});
  ASSERT_TRUE(matched.ok) << matched.error;
  auto written = ipc->invoke("write_gps_to_exif", {{"results", matched.value}});
  ASSERT_TRUE(written.ok) << written.error;
  // All four photos must be reported, in the order in which they were passed to the matching.
  EXPECT_EQ(written.value, json(photos));

  // The zone set above applied only to the started process. exiftool is run from this one and
  // needs it as well.
  ScopedEnv tz("TZ", "Asia/Tokyo");
  // The option -overwrite_original keeps exiftool from leaving a backup copy beside each photo.
  const auto [status, out] = run_capture({"exiftool", "-q", "-q", "-overwrite_original", "-geotag", (dir / "track.gpx").string(), peer.string()});
  ASSERT_EQ(status, 0) << out;
  for (int i = 0; i < 4; ++i) {
    const auto a = read_exif_gps_position((ours / fmt::format("p{}.jpg", i)).string());
    const auto b = read_exif_gps_position((peer / fmt::format("p{}.jpg", i)).string());
    // Both positions must be present before they are used, and the index tells which photo failed.
    ASSERT_TRUE(a && b) << i;
    EXPECT_LT(distance_m(a->first, a->second, b->first, b->second), 1.0) << i;
  }
}

}  // namespace
}  // namespace lumora::test
