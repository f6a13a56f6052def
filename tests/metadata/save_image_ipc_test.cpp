// Saving edited images and making blank canvases in the real program over IPC: what reaches the
// disk is our own encoding by extension, a failed save leaves the target byte for byte with no
// temporary file and no event, and canvases never overwrite a file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <exiv2/exiv2.hpp>
#include <vips/vips8>

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>
#include <vector>

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // exiv2 0.27 marks its own open as old

#include "imaging/imaging.hpp"
#include "metadata/exif_fixtures.hpp"
#include "support/lumora_process.hpp"
#include "support/test_files.hpp"

namespace lumora::test {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;

// Sends pictures encoded here by libvips to the real program as base64 and checks the file, the
// answer and the event that come back. `encoded` makes the pixels, `b64` turns them into text, and
// `save` or `canvas` passes them or the canvas settings on over IPC. The process and its profile
// are shared by the whole suite, while each test gets a fresh folder and an emptied event queue.
// Canvases all land in the one Pictures folder of that profile, so tests must tell their own from
// earlier ones.
std::string b64(const std::string& bytes) {
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out = text;
  g_free(text);
  return out;
}

/// An image encoded by libvips: `bands` 3 (RGB) or 4 (RGBA, the left half fully transparent).
std::string encoded(const char* suffix, int width, int height, int bands) {
  // libvips must be initialised before its first operation in this process.
  ensure_vips_started();
  // Builds a constant image of the same size as the black one, with one band per number, so each
  // pixel is (200, 40, 10).
  vips::VImage image = vips::VImage::black(width, height).new_from_image(std::vector<double>{200, 40, 10});
  if (bands == 4) {
    // Band 0 of xyz holds the column number. At width 40 the columns 0 to 19 get alpha 0 and 20 to
    // 39 get 255.
    vips::VImage alpha = (vips::VImage::xyz(width, height).extract_band(0) < width / 2).ifthenelse(0, 255);
    image = image.bandjoin(alpha.cast(VIPS_FORMAT_UCHAR));
  }
  // The constant image takes its interpretation from the one-band black image; marking it sRGB
  // makes the savers treat the bands as colour.
  image = image.cast(VIPS_FORMAT_UCHAR).copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  void* buf = nullptr;
  std::size_t len = 0;
  // The suffix selects the encoder. The buffer belongs to the caller, so it is copied into the
  // string and then freed with g_free.
  image.write_to_buffer(suffix, &buf, &len);
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

// Goes by the leading bytes, never by the file name, so a test can catch an encoding that does not
// match its extension. In WebP the four bytes between "RIFF" and "WEBP" are the length and are
// skipped; the size check comes first because substr throws when it starts past the end.
std::string kind_of(const std::string& bytes) {
  if (bytes.rfind("\xFF\xD8\xFF", 0) == 0) return "jpeg";
  if (bytes.rfind("\x89PNG", 0) == 0) return "png";
  if (bytes.size() > 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") return "webp";
  return "other";
}


// Uses the system clock because the result is compared with a time stamp taken by another process;
// a steady clock need not have a meaning outside its own.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

class SaveImageIpc : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home = std::make_shared<TempHome>();
    // Pictures is where user-dirs.dirs says, not ~/Pictures.
    write_bytes(home->config / "user-dirs.dirs", "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n");
    // Has a name other than ~/Pictures, so a canvas found here proves that the setting was read.
    fs::create_directories(home->home / "Bilder");
    process = LumoraProcess::start({.home = home}).release();
    ipc = IpcClient::connect(*process).release();
    ASSERT_TRUE(ipc->listen("thumb_force_refresh"));
    ASSERT_TRUE(ipc->listen("images_updated"));
  }
  // The client is deleted before the process it is connected to; both were released from their
  // smart pointers in SetUpTestSuite.
  static void TearDownTestSuite() {
    delete ipc;
    delete process;
    home.reset();
  }
  // The counter gives each test an empty folder, which the comparisons of complete file lists rely
  // on. Events still queued from the test before are taken out with no waiting, or the next
  // `next_event` would return one of them.
  void SetUp() override {
    folder = home->root / ("save-" + std::to_string(++counter));
    fs::create_directories(folder);
    while (ipc->next_event("thumb_force_refresh", 0s)) {
    }
    while (ipc->next_event("images_updated", 0s)) {
    }
  }

  static IpcClient::Answer save(const fs::path& path, const std::string& data) {
    return ipc->invoke("save_image_from_base64", {{"path", path.string()}, {"base64Data", data}});
  }
  // Takes any JSON, not just an object, so that positional arrays and malformed values can be sent
  // as well.
  static IpcClient::Answer canvas(const json& params) {
    return ipc->invoke("create_new_canvas_image", {{"params", params}});
  }

  static inline std::shared_ptr<TempHome> home;
  static inline LumoraProcess* process = nullptr;
  static inline IpcClient* ipc = nullptr;
  // Static, as the fixture object is rebuilt for each test and a plain member would start at 0
  // again.
  static inline int counter = 0;
  fs::path folder;
};

TEST_F(SaveImageIpc, WritesOurOwnEncodingChosenByTheExtension) {
  const std::string png = encoded(".png", 40, 30, 4), jpeg = encoded(".jpg", 40, 30, 3);
  struct Case {
    const char* name;
    std::string data;
    const char* kind;
    int bands;
  } cases[] = {
      {"a.jpg", "data:image/png;base64," + b64(png), "jpeg", 3},     // the head's type is not read
      {"b.PNG", "data:image/png;base64," + b64(png), "png", 4},      // upper case
      {"c.png", "data:image/jpeg;base64," + b64(jpeg), "png", 4},    // RGB becomes RGBA
      {"d.webp", "data:image/webp;base64," + b64(png), "webp", 4},   // WebP, alpha kept
      {"e.jpeg", b64(jpeg), "jpeg", 3},                              // no head: the whole text
      {"noext", "data:image/png;base64," + b64(png), "jpeg", 3},     // no extension: JPEG
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = folder / c.name;
    // The target exists beforehand and is no picture, so the save has to replace it whatever it
    // held.
    write_bytes(target, "old");
    const auto answer = save(target, c.data);
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_TRUE(answer.value.is_null());
    const std::string written = read_file(target);
    EXPECT_EQ(kind_of(written), c.kind);
    // The loader is picked from the bytes, independent of the target's name.
    vips::VImage back = vips::VImage::new_from_buffer(written.data(), written.size(), "");
    EXPECT_EQ(back.width(), 40);
    EXPECT_EQ(back.height(), 30);
    // JPEG has no alpha, so four bands become three; PNG always comes out with four, even from the
    // RGB source of "c.png".
    EXPECT_EQ(back.bands(), c.bands);
    // Takes one event per save, so the path compared belongs to this case.
    const auto event = ipc->next_event("thumb_force_refresh");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->at("path"), target.string());
  }
  // Only the targets are in the folder: no temporary file stayed behind.
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"a.jpg", "b.PNG", "c.png", "d.webp", "e.jpeg", "noext"}));
}

TEST_F(SaveImageIpc, AlphaToJpegDropsTheChannelAndKeepsTheStoredColour) {
  const fs::path target = folder / "alpha.jpg";
  ASSERT_TRUE(save(target, "data:image/png;base64," + b64(encoded(".png", 40, 30, 4))).ok);
  const std::string written = read_file(target);
  vips::VImage back = vips::VImage::new_from_buffer(written.data(), written.size(), "");
  // The transparent half keeps its stored colour (not blended against black or white).
  const auto left = back.getpoint(5, 15), right = back.getpoint(35, 15);
  // x = 5 lies in the transparent half and x = 35 in the opaque one. Blending at alpha 0 would
  // turn red into 0 on black or 255 on white, both far outside 200 ± 8; the margin only covers the
  // loss of JPEG.
  EXPECT_NEAR(left[0], 200, 8);
  EXPECT_NEAR(right[0], 200, 8);
  EXPECT_NEAR(left[1], 40, 8);
}

TEST_F(SaveImageIpc, AnyFailureLeavesTheTargetByteForByteWithoutTempFileOrEvent) {
  const std::string png = b64(encoded(".png", 8, 8, 3));
  // Cuts the text at its first "=", or drops the last character when there is none. Either way the
  // length is no longer a multiple of four.
  const std::string broken_pad = png.substr(0, png.find('=') == std::string::npos ? png.size() - 1 : png.find('='));
  struct Case {
    const char* what;
    std::string name;
    std::string data;
    const char* error_part;
  } cases[] = {
      {"line break", "a.png", "data:image/png;base64," + png.substr(0, 8) + "\n" + png.substr(8), "base64"},
      {"blank", "a.png", "data:image/png;base64," + png.substr(0, 8) + " " + png.substr(8), "base64"},
      {"missing pad", "a.png", "data:image/png;base64," + broken_pad, "base64"},
      {"second comma", "a.png", "data:image/png;base64,xx," + png, "base64"},
      {"no image", "a.png", "data:text/plain;base64," + b64("just some words, not a picture"), ""},
      {"other extension", "a.gif", "data:image/png;base64," + png, ".webp"},
      {"bmp", "a.bmp", "data:image/png;base64," + png, "png"},
  };
  // JPEG bytes are used even under the names .png, .gif and .bmp: only their survival matters, not
  // their format.
  const std::string original = plain_jpeg_bytes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path target = folder / c.name;
    write_bytes(target, original);
    const auto answer = save(target, c.data);
    ASSERT_FALSE(answer.ok);
    EXPECT_THAT(answer.error, HasSubstr(c.error_part));
    EXPECT_EQ(read_file(target), original);
    // The list must hold the target alone, so a temporary file under any name would show up here.
    EXPECT_EQ(names_in(folder), std::vector<std::string>{c.name});
    // Nothing is expected, so each case waits out the full 200 ms.
    EXPECT_FALSE(ipc->next_event("thumb_force_refresh", 200ms));
    fs::remove(target);
  }
}

TEST_F(SaveImageIpc, OverwriteKeepsTheOldExifUprightAndWithoutThumbnail) {
  const fs::path target = folder / "photo.jpg";
  write_bytes(target, encoded(".jpg", 64, 48, 3));
  {
    // The block ends the life of this image object before the program replaces the file.
    auto image = Exiv2::ImageFactory::open(target.string());
    image->readMetadata();
    Exiv2::ExifData data;
    data["Exif.Photo.DateTimeOriginal"] = "2021:03:04 05:06:07";
    data["Exif.Image.Make"] = "TestCam";
    // Exif stores the orientation as an unsigned 16-bit value, and exiv2 derives the stored type
    // from the C++ one. 6 means that viewers turn the picture by 90 degrees.
    data["Exif.Image.Orientation"] = std::uint16_t{6};
    // Writes the thumbnail into `data`, so it must come before setExifData hands the set over to
    // the image.
    Exiv2::ExifThumb(data).setJpegThumbnail(reinterpret_cast<const Exiv2::byte*>(plain_jpeg_bytes().data()),
                                            static_cast<long>(plain_jpeg_bytes().size()));
    image->setExifData(data);
    image->writeMetadata();
  }
  // The new pixels are 48 x 64, the old 64 x 48 already turned, as an editor would send them.
  ASSERT_TRUE(save(target, "data:image/jpeg;base64," + b64(encoded(".jpg", 48, 64, 3))).ok);

  const auto fields = ipc->invoke("get_exif_all", {{"path", target.string()}});
  ASSERT_TRUE(fields.ok) << fields.error;
  EXPECT_EQ(fields.value.value("dateTimeOriginal", ""), "2021-03-04 05:06:07");
  EXPECT_THAT(fields.value.value("make", ""), HasSubstr("TestCam"));
  // Keeping 6 would make viewers turn the upright pixels a second time, so the tag has to be reset
  // while date and make stay.
  EXPECT_EQ(ipc->invoke("get_exif_orientation", {{"path", target.string()}}).value, 1);
  auto image = Exiv2::ImageFactory::open(target.string());
  image->readMetadata();
  // An old thumbnail would go on showing the picture from before the edit.
  EXPECT_EQ(Exiv2::ExifThumbC(image->exifData()).copy().size_, 0);
  // A new file gets no EXIF at all.
  const fs::path fresh = folder / "fresh.jpg";
  ASSERT_TRUE(save(fresh, "data:image/jpeg;base64," + b64(encoded(".jpg", 8, 8, 3))).ok);
  EXPECT_TRUE(ipc->invoke("get_exif_all", {{"path", fresh.string()}}).value.empty());
}

TEST_F(SaveImageIpc, TheRefreshEventCarriesThePathAsReceivedAndTheTime) {
  // "sub" has to exist, since the system resolves "sub/.." only through a real folder.
  fs::create_directories(folder / "sub");
  const std::string as_sent = (folder / "sub" / ".." / "t.png").string();
  const auto before = now_ms();
  ASSERT_TRUE(save(as_sent, "data:image/png;base64," + b64(encoded(".png", 4, 4, 3))).ok);
  const auto event = ipc->next_event("thumb_force_refresh");
  ASSERT_TRUE(event);
  // The page matches the event by the string it sent, so "sub/../t.png" must not come back
  // shortened to "t.png".
  EXPECT_EQ(event->at("path"), as_sent);
  // The stamp lies between a reading taken before the save and one taken after the event, both in
  // milliseconds.
  EXPECT_GE(event->at("ts").get<std::uint64_t>(), before);
  EXPECT_LE(event->at("ts").get<std::uint64_t>(), now_ms());
}

// ---------------------------------------------------------------------------------------------
// Canvases

TEST_F(SaveImageIpc, CanvasSizesColoursAndFormats) {
  // Sizes are held between 1 and 20000: 0 becomes 1 and 100000 becomes 20000. " ##ff8000\t" loses
  // blanks and hashes and gives 255, 128, 0, while "GG0000" falls back to white. In "+f+f+f" each
  // pair reads as a signed hex number, so it gives 15 three times. The literal with \xC3\xA9 is
  // split because a hex escape would swallow the zeros after it.
  struct Case {
    json params;
    int width, height;
    const char* ext;
    std::vector<double> pixel;
  } cases[] = {
      {{{"width", 0}, {"height", 3}, {"bgHex", " ##ff8000\t"}, {"format", "PNG"}}, 1, 3, "png", {255, 128, 0, 255}},
      {{{"width", 100000}, {"height", 1}, {"bgHex", "fff"}, {"format", "png"}}, 20000, 1, "png", {255, 255, 255, 255}},
      {{{"width", 4}, {"height", 4}, {"bgHex", "GG0000"}, {"format", "Png"}}, 4, 4, "png", {255, 255, 255, 255}},
      {{{"width", 4}, {"height", 4}, {"bgHex", "+f+f+f"}, {"format", "png"}}, 4, 4, "png", {15, 15, 15, 255}},
      {{{"width", 4}, {"height", 4}, {"bgHex", "\xC3\xA9" "0000"}, {"format", "png"}}, 4, 4, "png", {255, 255, 255, 255}},
      {json::array({16, 8, "#0000ff", "jpeg"}), 16, 8, "jpg", {0, 0, 255}},
      {{{"width", 16}, {"height", 8}, {"bgHex", "00ff00"}, {"format", ""}, {"extra", 1}}, 16, 8, "jpg", {0, 255, 0}},
  };
  const fs::path canvases = home->home / "Bilder" / "Lumora" / "Canvases";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    const auto answer = canvas(c.params);
    ASSERT_TRUE(answer.ok) << answer.error;
    const fs::path made = answer.value.get<std::string>();
    EXPECT_EQ(made.parent_path(), canvases);
    EXPECT_EQ(made.extension(), std::string(".") + c.ext);
    EXPECT_THAT(made.filename().string(), ::testing::StartsWith("canvas_"));
    vips::VImage back = vips::VImage::new_from_file(made.c_str());
    EXPECT_EQ(back.width(), c.width);
    EXPECT_EQ(back.height(), c.height);
    const auto pixel = back.getpoint(0, 0);
    // Checked with ASSERT because the loop below indexes both vectors by the same count: four
    // values for PNG, three for JPEG.
    ASSERT_EQ(pixel.size(), c.pixel.size());
    for (std::size_t i = 0; i < pixel.size(); ++i) EXPECT_NEAR(pixel[i], c.pixel[i], 3) << i;
  }
}

TEST_F(SaveImageIpc, CanvasParamsAreCheckedAsTheRecord) {
  // An array must have exactly the four fields in order, an object must name them all, and -1 is
  // refused as no unsigned number, unlike the 0 and 100000 that are brought into range.
  const std::pair<json, const char*> bad[] = {
      {json::array({1, 2, "fff"}), "invalid length 3, expected struct NewCanvasParams with 4 elements"},
      {{{"width", 1}, {"height", 2}, {"bgHex", "fff"}}, "missing field `format`"},
      {"square", "expected struct NewCanvasParams"},
      {{{"width", -1}, {"height", 2}, {"bgHex", "fff"}, {"format", "png"}}, "expected u32"},
      {{{"width", 1}, {"height", 2}, {"bgHex", 7}, {"format", "png"}}, "expected a string"},
  };
  for (const auto& [params, text] : bad) {
    SCOPED_TRACE(params.dump());
    const auto answer = canvas(params);
    ASSERT_FALSE(answer.ok);
    EXPECT_THAT(answer.error, HasSubstr(text));
  }
}

TEST_F(SaveImageIpc, ABurstOfCanvasesGetsTenFilesTenEntriesAndTheEvent) {
  std::vector<std::uint64_t> ids;
  // `send` does not wait for an answer, so all ten requests may be in progress together and
  // compete for the same file name.
  for (int i = 0; i < 10; ++i)
    ids.push_back(ipc->send("create_new_canvas_image", {{"params", json::array({2, 2, "123456", "png"})}}));
  std::set<std::string> made;
  for (auto id : ids) {
    const auto answer = ipc->wait(id);
    ASSERT_TRUE(answer.ok) << answer.error;
    made.insert(answer.value.get<std::string>());
  }
  // The set drops duplicates, so ten entries mean that no two canvases were given the same path.
  EXPECT_EQ(made.size(), 10u);
  for (const auto& path : made) EXPECT_TRUE(fs::exists(path)) << path;
  // One event per canvas: a burst is not merged into fewer, and nothing is reported as removed.
  for (int i = 0; i < 10; ++i) {
    const auto event = ipc->next_event("images_updated");
    ASSERT_TRUE(event);
    EXPECT_EQ(*event, json({{"removed_paths", json::array()}}));
  }
  const auto all = ipc->invoke("get_all_images");
  ASSERT_TRUE(all.ok);
  std::size_t listed = 0;
  for (const auto& entry : all.value) {
    // The profile is shared, so canvases from an earlier test can be in the list as well; only
    // this burst's are counted.
    if (!made.contains(entry.at("path").get<std::string>())) continue;
    ++listed;
    EXPECT_EQ(entry.at("size").get<std::uint64_t>(), fs::file_size(entry.at("path").get<std::string>()));
    // For a new canvas the place in the timeline is its modification time.
    EXPECT_EQ(entry.at("timeline_sort_ts"), entry.at("modified"));
  }
  // Without this count the checks in the loop would also pass if the list held none of the new
  // files.
  EXPECT_EQ(listed, 10u);
  // Nothing but the canvases themselves: no temporary file is left in the folder.
  for (const auto& name : names_in(fs::path(*made.begin()).parent_path()))
    EXPECT_THAT(name, ::testing::StartsWith("canvas_"));
}

}  // namespace
}  // namespace lumora::test
