// The photo travel scan and the photo-only folder export through the real program (Asia/Tokyo):
// scan answers, capture and file times, the document, the KML, thumbnails (sizes, orientation,
// the cache copy, undecodable photos), hostile names and the errors.
#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gps/export_fixtures.hpp"
#include "gps/gps.hpp"
#include "support/lumora_process.hpp"
#include "thumbs/thumbs.hpp"
#include "thumbs/thumbs_internal.hpp"

namespace lumora::test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Expected both for a folder without photos and for one whose photos have no position.
constexpr const char* kNoGps = "GPS付き写真が見つかりませんでした。EXIF に位置情報がある写真を選んでください。";

TEST(PhotoTravel, NormalizeExifDate) {
  // The blanks around the text go, and colons become hyphens up to the first blank inside it. With
  // a T in place of the blank the whole text counts as the date, so 10:15:30 turns into 10-15-30.
  // Nothing is validated: zeros pass through and an empty text stays empty.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"2024:05:03 10:15:30", "2024-05-03 10:15:30"},
      {"  2024:05:03 10:15:30 ", "2024-05-03 10:15:30"},
      {"2024:05:03", "2024-05-03"},
      {"2024:05:03T10:15:30", "2024-05-03T10-15-30"},
      {"0000:00:00 00:00:00", "0000-00-00 00:00:00"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_exif_date(c.in), c.out) << c.in;
}

class PhotoTravelIpc : public TokyoProgramSuite<PhotoTravelIpc> {
 protected:
  static IpcClient::Answer scan(const fs::path& folder) {
    return ipc_->invoke("scan_photo_travel_folder", {{"folder", folder.string()}});
  }
  // The client is a parameter so that a test can export through a program other than the suite's.
  // Sending and waiting are separate calls here to allow 60 s, as an export reads photos and
  // writes thumbnails.
  static IpcClient::Answer export_folder(IpcClient& ipc, const fs::path& out, const fs::path& folder) {
    return ipc.wait(ipc.send("export_photo_travel_map", {{"outputDir", out.string()}, {"folder", folder.string()}}), 60s);
  }
};

TEST_F(PhotoTravelIpc, ScanAnswers) {
  const fs::path folder = *dir_ / "scan";
  write_photo(folder / "b.jpg", 16, 12, photo_exif_tiff("2024:05:03 10:15:30", gps_at(35.5, 139.5, 12.5)));
  write_photo(folder / "a.jpg", 16, 12, photo_exif_tiff("2024:05:03 10:15:30", gps_at(35.6, 139.6)));  // same second: by path
  // The upper-case extension must count as a photo too. Its one date is in DateTime, the last
  // argument.
  write_photo(folder / "c.JPEG", 16, 12, photo_exif_tiff("", gps_at(35.7, 139.7), 0, 0, "2024:05:03 09:00:00"));
  // DateTimeOriginal is present though all zeros, so it is kept and the DateTime of 08:00:00 is
  // not used in its place.
  write_photo(folder / "zero.jpg", 16, 12, photo_exif_tiff("0000:00:00 00:00:00", gps_at(35.8, 139.8), 0, 0, "2024:05:03 08:00:00"));
  write_photo(folder / "undated.jpg", 16, 12, photo_exif_tiff("", gps_at(35.9, 139.9)));
  // 1714698930 is 01:15:30Z, which is 10:15:30 in Tokyo, the same second as a.jpg and b.jpg. The
  // odd nanoseconds show that the file's time is reported with its fraction.
  struct timespec times[2] = {{1714698930, 123456700}, {1714698930, 123456700}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "undated.jpg").c_str(), times, 0), 0);
  write_photo(folder / "no-gps.jpg", 16, 12, photo_exif_tiff("2024:05:03 10:00:00"));
  write_photo(folder / "bad-date.jpg", 16, 12, photo_exif_tiff("2024:05:03 1\xff:00:00", gps_at(36.0, 140.0)));
  write_photo(folder / "x.bmp", 16, 12, photo_exif_tiff("", gps_at(1, 1)));     // not an image extension
  write_photo(folder / "sub" / "d.jpg", 16, 12, photo_exif_tiff("", gps_at(1, 1)));  // subfolders are not entered

  const auto answer = scan(folder);
  ASSERT_TRUE(answer.ok) << answer.error;
  // Seven files count as scanned: the bitmap and the photo in the subfolder do not, while
  // no-gps.jpg does and makes the difference to the six with a position. The raw frame is searched
  // because it keeps the field order.
  EXPECT_THAT(answer.frame, HasSubstr(R"("ok":{"totalScanned":7,"gpsPhotoCount":6,"photos":[)"));
  // A copy, since the first record is erased below; the answer itself stays whole for the segment
  // checks.
  json photos = answer.value["photos"];
  ASSERT_EQ(photos.size(), 6u);
  // Reads the list by reference, so the indices passed after the erase mean the shortened list.
  const auto name = [&](std::size_t i) { return fs::path(photos[i]["path"].get<std::string>()).filename().string(); };
  // A date that is not UTF-8 comes as text with U+FFFD; unreadable, it sorts with 0 seconds.
  EXPECT_EQ(name(0), "bad-date.jpg");
  EXPECT_EQ(photos[0]["time"], "2024-05-03 1\xEF\xBF\xBD:00:00");
  // From here on each index is one lower than in the answer. The next photo, zero.jpg, also sorts
  // with 0 seconds and came second by its path.
  photos.erase(0);
  EXPECT_EQ(name(0), "zero.jpg");
  EXPECT_EQ(photos[0]["time"], "0000-00-00 00:00:00");
  EXPECT_EQ(name(1), "c.JPEG");
  EXPECT_EQ(photos[1]["time"], "2024-05-03T09:00:00+09:00");  // DateTime when DateTimeOriginal is missing
  EXPECT_EQ(name(2), "a.jpg");
  EXPECT_EQ(name(3), "b.jpg");
  EXPECT_EQ(photos[3]["time"], "2024-05-03T10:15:30+09:00");
  EXPECT_EQ(photos[3]["ele"], 12.5);
  EXPECT_EQ(photos[3]["matched"], true);
  EXPECT_EQ(photos[3]["skipped"], false);
  EXPECT_EQ(name(4), "undated.jpg");
  EXPECT_EQ(photos[4]["time"], "2024-05-03T10:15:30.123456700+09:00");  // the file's time
  const json& segment = answer.value["segment"];
  // The bounds are the time texts of the first and the last photo in sorted order, taken over even
  // when such a text is no readable time.
  EXPECT_EQ(segment["startTime"], "2024-05-03 1\xEF\xBF\xBD:00:00");
  EXPECT_EQ(segment["endTime"], "2024-05-03T10:15:30.123456700+09:00");
  ASSERT_EQ(segment["points"].size(), 6u);
  // The segment was not shortened, so b.jpg is point 4 here but photo 3 above.
  EXPECT_EQ(segment["points"][4].dump(), R"({"ele":12.5,"lat":35.5,"lon":139.5,"time":"2024-05-03T10:15:30+09:00"})");

  fs::create_directories(*dir_ / "empty");
  const auto empty = scan(*dir_ / "empty");
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(empty.value.dump(),
            R"({"gpsPhotoCount":0,"photos":[],"segment":{"endTime":"","points":[],"startTime":""},"totalScanned":0})");
  const auto missing = scan(*dir_ / "missing");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error, "No such file or directory (os error 2)");
  // A file given as the folder has to fail with the system's own message, not give an empty scan.
  const auto not_folder = scan(folder / "b.jpg");
  EXPECT_FALSE(not_folder.ok);
  EXPECT_EQ(not_folder.error, "Not a directory (os error 20)");
  EXPECT_THAT(ipc_->invoke("scan_photo_travel_folder", {{"folder", 3}}).error,
              StartsWith("invalid args `folder` for command `scan_photo_travel_folder`"));
}

TEST_F(PhotoTravelIpc, ExportFolderReadBack) {
  const fs::path folder = *dir_ / "trip";
  const fs::path cached = folder / "cached.jpg";
  // The size is 4000 by 750, which scales to 800 by 150 for the thumbnail.
  write_photo(folder / "a&b.jpg", 4000, 3000 / 4, photo_exif_tiff("2024:05:03 10:00:00", gps_at(35.0, 139.0, 120)));
  // 30 s after the first photo and 30 m north of it, near enough to share its spot. At 300 by 400
  // it is smaller than the thumbnail limit and is enlarged to 600 by 800.
  write_photo(folder / "tall.jpg", 300, 400, photo_exif_tiff("2024:05:03 10:00:30", gps_at(35.0 + 30 * kMetre, 139.0, 150)));
  // Orientation 6 swaps the sides, so the 300 by 200 picture stands 200 by 300 upright. With the
  // long side at 800 the width is 200 * 800 / 300, cut to 533.
  write_photo(folder / "turned.jpg", 300, 200, photo_exif_tiff("2024:05:03 10:05:00", gps_at(35.01, 139.0, 150), 0, 6));
  write_photo(cached, 64, 48, photo_exif_tiff("2024:05:03 10:06:00", gps_at(35.02, 139.0)));
  // EXIF, then a scan with no frame before it: nothing a decoder can read.
  write_bytes(folder / "<b>'q\".jpg", "\xFF\xD8" + exif_app1(photo_exif_tiff("2024:05:03 10:07:00", gps_at(35.03, 139.0))) +
                                          std::string("\xFF\xDA\x00\x08", 4) + std::string(400, '\x5a') + "\xFF\xD9");
  write_photo(folder / "plain.jpg", 16, 12, photo_exif_tiff("2024:05:03 10:00:00"));  // no GPS
  // The thumbnail pipeline's 180-pixel file of one photo: copied as it is, whatever it holds.
  const fs::path cache_dir = process_->home().data / "com.user.lumora" / "thumbs";
  const std::string cache_bytes = "\xFF\xD8" + std::string(150, 'c');
  // The cache entry is found by the photo's path and the size, so it has to be in place before the
  // export starts.
  write_bytes(thumb_cache_file_for_key(cache_dir, thumb_identity_key(cached.string()), 180), cache_bytes);

  const fs::path out = *dir_ / "trip-export";
  const auto answer = export_folder(*ipc_, out, folder);
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.value, out.string());

  const std::string text = read_file(out / "map_data.json");
  // The key order is read from the text itself, because json::parse sorts the keys and would hide
  // a change.
  EXPECT_EQ(keys_in_text_order(text), (std::vector<std::string>{"mode", "photoOnlyHighlights", "photos", "replayPath",
                                                                "routeNote", "stats", "tracks"}));
  const json doc = json::parse(text);
  EXPECT_EQ(doc["mode"], "photoOnly");
  EXPECT_EQ(doc["routeNote"], "写真のGPS情報から撮影地点を結んだ推定ルートです。実際の移動経路とは異なる場合があります。");
  const json& stats = doc["stats"];
  EXPECT_EQ(stats["distanceKind"], "estimated");
  // Six files were scanned, and plain.jpg is the one without a position, which leaves five in the
  // other two counts, the track and the replay path.
  EXPECT_EQ(stats["photosScanned"], 6);
  EXPECT_EQ(stats["gpsPhotoCount"], 5);
  EXPECT_EQ(stats["photoCount"], 5);
  // From 10:00:00 to 10:07:00, first photo to last.
  EXPECT_EQ(stats["durationSec"], 420.0);
  EXPECT_FALSE(stats.contains("estimatedSteps"));
  ASSERT_EQ(doc["tracks"].size(), 1u);
  EXPECT_EQ(keys_in_text_order(doc["tracks"][0].dump()), (std::vector<std::string>{"endTime", "estimated", "points", "startTime"}));
  EXPECT_EQ(doc["tracks"][0]["estimated"], true);
  EXPECT_EQ(doc["tracks"][0]["points"].size(), 5u);
  EXPECT_EQ(doc["replayPath"].size(), 5u);
  const json& h = doc["photoOnlyHighlights"];
  EXPECT_EQ(h["mostPhotographed"]["photoCount"], 2);  // a&b and tall, 30 m apart
  EXPECT_EQ(h["firstPhoto"]["time"], "2024-05-03T10:00:00+09:00");
  EXPECT_EQ(h["lastPhoto"]["time"], "2024-05-03T10:07:00+09:00");
  EXPECT_EQ(h["highestPhotoSpot"]["elevationM"], 150.0);
  EXPECT_EQ(h["highestPhotoSpot"]["lat"], 35.01);  // the later of equal altitudes
  // The gaps are 30, 270, 60 and 60 s; the longest runs from tall.jpg at 10:00:30 to turned.jpg at
  // 10:05:00.
  EXPECT_EQ(h["longestPhotoGap"]["durationSec"], 270.0);

  ASSERT_EQ(doc["photos"].size(), 5u);
  const json& first = doc["photos"][0];
  EXPECT_EQ(first.dump(), R"({"ele":120.0,"fileName":"a&b.jpg","lat":35.0,"lon":139.0,"matched":true,"thumb":"thumbs/a&b.jpg",)"
                          R"("time":"2024-05-03T10:00:00+09:00"})");
  const json& hostile = doc["photos"][4];
  EXPECT_EQ(hostile["fileName"], "<b>'q\".jpg");
  // A photo that cannot be decoded stays in the document without a thumb field. The export goes on
  // and reports the failure on stderr.
  EXPECT_FALSE(hostile.contains("thumb"));
  EXPECT_THAT(process_->stderr_text(),
              HasSubstr("[gps] export_photo_travel_map: thumb write failed for " + (folder / "<b>'q\".jpg").string() + "\n"));

  EXPECT_EQ(picture_size(out / "thumbs" / "a&b.jpg"), std::make_pair(800, 150));
  EXPECT_EQ(picture_size(out / "thumbs" / "tall.jpg"), std::make_pair(600, 800));
  EXPECT_EQ(picture_size(out / "thumbs" / "turned.jpg"), std::make_pair(533, 800));  // upright, long side 800
  // The bytes are no real picture, so equality shows that the file was copied; a thumbnail made
  // from the photo would differ.
  EXPECT_EQ(read_file(out / "thumbs" / "cached.jpg"), cache_bytes);
  EXPECT_EQ(entry_names(out / "thumbs"), (std::set<std::string>{"a&b.jpg", "tall.jpg", "turned.jpg", "cached.jpg"}));

  const std::string kml = read_file(out / "track.kml");
  EXPECT_THAT(kml, StartsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kml xmlns=\"http://www.opengis.net/kml/2.2\">\n"
                              "<Document>\n<name>Lumora Photo Travel Map</name>\n<Style id=\"trackStyle\">\n"
                              "  <LineStyle><color>ff00a5ff</color><width>3</width></LineStyle>\n</Style>\n"
                              "<Placemark><name>Estimated route</name><styleUrl>#trackStyle</styleUrl><LineString>"
                              "<tessellate>1</tessellate><coordinates>\n139,35,120\n"));
  // The name is escaped for XML, the coordinates stand as longitude, latitude, altitude, and a
  // photo without an altitude gets 0.
  EXPECT_THAT(kml, HasSubstr("<Placemark><name>&lt;b&gt;&apos;q&quot;.jpg</name><Point><coordinates>139,35.03,0</coordinates>"));
  EXPECT_THAT(kml, ::testing::EndsWith("</Point></Placemark>\n</Document></kml>"));

  const std::string html = read_file(out / "index.html");
  const std::string data = page_data(html);
  // A file name may hold markup, so the page's data must not contain a raw angle bracket. The JSON
  // escape reads back as the same character, which is why the parsed data still equals the
  // document.
  EXPECT_EQ(data.find('<'), std::string::npos);
  EXPECT_THAT(data, HasSubstr(R"("fileName":"\u003cb>'q\".jpg")"));
  EXPECT_EQ(json::parse(data), doc);
}

// With a single photo the export must still succeed: one track point, a distance of 0 and the same
// photo as first and last. Highlights that need more than one photo, the gap and the most
// photographed spot, are left out and not written as zero.
TEST_F(PhotoTravelIpc, OnePhotoTrip) {
  const fs::path folder = *dir_ / "one";
  write_photo(folder / "only.jpg", 16, 12, photo_exif_tiff("2024:05:03 10:00:00", gps_at(35.25, 139.5)));
  const fs::path out = *dir_ / "one-export";
  ASSERT_TRUE(export_folder(*ipc_, out, folder).ok);
  const json doc = json::parse(read_file(out / "map_data.json"));
  EXPECT_EQ(doc["tracks"][0]["points"].size(), 1u);
  EXPECT_EQ(doc["stats"]["totalDistanceM"], 0.0);
  EXPECT_FALSE(doc["stats"].contains("estimatedSteps"));
  const json& h = doc["photoOnlyHighlights"];
  EXPECT_EQ(h["firstPhoto"], h["lastPhoto"]);
  EXPECT_FALSE(h.contains("longestPhotoGap"));
  EXPECT_FALSE(h.contains("mostPhotographed"));
  EXPECT_THAT(read_file(out / "track.kml"), HasSubstr("<coordinates>\n139.5,35.25,0\n</coordinates></LineString>"));
}

TEST_F(PhotoTravelIpc, FailuresWriteNothing) {
  const fs::path no_gps = *dir_ / "no-gps";
  write_photo(no_gps / "a.jpg", 16, 12, photo_exif_tiff("2024:05:03 10:00:00"));
  const struct {
    const char* name;
    fs::path folder;
    std::string error;
  } cases[] = {
      {"no photo with GPS", no_gps, kNoGps},
      {"an empty folder", *dir_ / "empty-export", kNoGps},
      {"a folder that is missing", *dir_ / "missing", "No such file or directory (os error 2)"},
  };
  // Has to exist before the loop runs, or the second case would give the error of the third.
  fs::create_directories(*dir_ / "empty-export");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The parent is missing as well, so the check on it below shows that a failed export does not
    // even create folders.
    const fs::path out = *dir_ / "out-never" / "x";
    const auto answer = export_folder(*ipc_, out, c.folder);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error, c.error);
    EXPECT_FALSE(fs::exists(*dir_ / "out-never"));
  }
  EXPECT_THAT(ipc_->invoke("export_photo_travel_map", {{"outputDir", "/tmp/x"}}).error,
              StartsWith("invalid args `folder` for command `export_photo_travel_map`"));
}

TEST_F(PhotoTravelIpc, MissingExportAssets) {
  // A copy of the program in a folder without export_assets beside it.
  const fs::path bin = *dir_ / "bare-bin";
  fs::create_directories(bin);
  std::error_code linked;
  // The error_code form does not throw, so a link across file systems falls through to the copy.
  fs::create_hard_link(LUMORA_BIN, bin / "lumora", linked);  // another file system: a copy
  if (linked) fs::copy_file(LUMORA_BIN, bin / "lumora");
  LumoraProcess::Options options;
  options.program = bin / "lumora";
  // This program does not share the suite's environment, so the zone has to be set again.
  options.env["TZ"] = "Asia/Tokyo";
  auto bare = LumoraProcess::start(options);
  auto ipc = IpcClient::connect(*bare);
  const fs::path folder = *dir_ / "assets-trip";
  write_photo(folder / "a.jpg", 16, 12, photo_exif_tiff("2024:05:03 10:00:00", gps_at(35, 139)));
  const fs::path out = *dir_ / "assets-export";
  const auto answer = export_folder(*ipc, out, folder);
  // The program may find the assets in another place than beside itself. The failure cannot be
  // provoked then, and the test is skipped.
  if (answer.ok) GTEST_SKIP() << "the developer folder has export_assets";
  EXPECT_EQ(answer.error, "export_assets が見つかりません。npm run vendor:export-assets を実行してください。");
  // Unlike the failures above, this one comes late: the data, the KML and the thumbnails are
  // written before the assets are looked for, and they stay. The page and the map library are
  // missing.
  EXPECT_TRUE(fs::exists(out / "map_data.json"));
  EXPECT_TRUE(fs::exists(out / "track.kml"));
  EXPECT_TRUE(fs::exists(out / "thumbs" / "a.jpg"));
  EXPECT_FALSE(fs::exists(out / "index.html"));
  EXPECT_FALSE(fs::exists(out / "leaflet"));
}

}  // namespace
}  // namespace lumora::test
