// Still and HEIC frames: argument lists, real ffmpeg runs on generated images, the libheif route.
#include <gtest/gtest.h>

#include "media/media.hpp"
#include "media/media_fixtures.hpp"
#include "media/media_internal.hpp"
#include "support/scoped_env.hpp"
#include "imaging/imaging.hpp"

namespace lumora::test {
namespace {

using Args = std::vector<std::string>;

// The filter for a box of 64. min(iw,64) and min(ih,64) keep a smaller picture at its own size,
// and the quotes stop the commas inside min() from ending the filter.
const std::string kFilter64 =
    "format=yuvj420p,scale='min(iw,64)':'min(ih,64)':force_original_aspect_ratio=decrease:flags=lanczos+accurate_"
    "rnd+full_chroma_inp";

TEST(MediaStillArgs, ListsInOrder) {
  const Args tail = {"-vf", kFilter64, "-vframes", "1", "-f", "image2pipe", "-vcodec", "mjpeg", "-q:v", "2", "-an",
                     "-sn", "pipe:1"};
  const Args head = {"-hide_banner", "-loglevel", "error", "-y", "-sws_flags", "lanczos+accurate_rnd+full_chroma_int"};
  // Only the part around -i varies. A seek of 0 gives the same list as no seek, and a positive one
  // stands before -i, where ffmpeg applies it to the input.
  const struct {
    std::optional<std::uint32_t> seek;
    Args middle;
  } cases[] = {
      {std::nullopt, {"-i", "/p/a b.png"}},
      {0u, {"-i", "/p/a b.png"}},
      {1u, {"-ss", "1.000000", "-i", "/p/a b.png"}},
      {90u, {"-ss", "90.000000", "-i", "/p/a b.png"}},
  };
  for (const auto& c : cases) {
    Args want = head;
    want.insert(want.end(), c.middle.begin(), c.middle.end());
    want.insert(want.end(), tail.begin(), tail.end());
    // A size of 0 is clamped to 64, which is why kFilter64 fits. The path with a blank stays a
    // single argument.
    EXPECT_EQ(ffmpeg_image_thumbnail_args("/p/a b.png", clamp_thumb_size(0), c.seek), want);
  }
  // The upper end of the clamp: 100000 becomes 4096.
  EXPECT_EQ(thumb_scale_filter(clamp_thumb_size(100'000)),
            "format=yuvj420p,scale='min(iw,4096)':'min(ih,4096)':force_original_aspect_ratio=decrease:flags="
            "lanczos+accurate_rnd+full_chroma_inp");
}

TEST(MediaStillArgs, HeicDecodeLists) {
  EXPECT_EQ(heic_ffmpeg_args("/in/a.heic", "/t/o.jpg", false),
            (Args{"-hide_banner", "-loglevel", "error", "-y", "-i", "/in/a.heic", "-frames:v", "1", "-update", "1",
                  "-q:v", "3", "-an", "-sn", "/t/o.jpg"}));
  // The flag adds only "-f heif" before -i, which names the input format instead of leaving ffmpeg
  // to detect it.
  EXPECT_EQ(heic_ffmpeg_args("/in/a.heic", "/t/o.jpg", true),
            (Args{"-hide_banner", "-loglevel", "error", "-y", "-f", "heif", "-i", "/in/a.heic", "-frames:v", "1",
                  "-update", "1", "-q:v", "3", "-an", "-sn", "/t/o.jpg"}));
}

// The pictures and the clip are generated once and shared by the tests of this suite, so a test
// must not change or remove them.
class MediaFrames : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new MediaTempDir;
    make_image(*dir_ / "wide.png", 300, 200, 4);  // with alpha
    make_image(*dir_ / "small.webp", 50, 40);
    make_image(*dir_ / "tall.tif", 90, 360);
    make_image(*dir_ / "s100x80.heic", 100, 80);
    make_image(*dir_ / "s400x300.heic", 400, 300);
    make_image(*dir_ / "s400x300.avif", 400, 300);
    // Filler behind a few familiar bytes: the file exists under the right extension, so the
    // failure comes from decoding and not from a missing path.
    write_text(*dir_ / "broken.heic", "ftypheic" + std::string(3000, '\x07'));
    write_text(*dir_ / "broken.png", "\x89PNG\r\n\x1a\n" + std::string(3000, '\x01'));
    make_clip(*dir_ / "CLIP.MP4", 3, 160, 120);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static MediaTempDir* dir_;
};
MediaTempDir* MediaFrames::dir_ = nullptr;

TEST_F(MediaFrames, StillThumbnailsFitWithoutEnlarging) {
  // The expected sides follow from the shape: 300x200 in a box of 100 gives 200 * 100 / 300 =
  // 66.7, so 67, and 90x360 in 64 gives 90 * 64 / 360 = 16.
  const struct {
    const char* file;
    std::uint32_t size;
    int max_w, max_h;  // the box the output must fill along one side
  } cases[] = {
      {"wide.png", 100, 100, 67},
      {"small.webp", 256, 50, 40},  // smaller than the box: unchanged
      {"tall.tif", 0, 16, 64},      // size 0 means 64
      {"s100x80.heic", 256, 100, 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto jpeg = ffmpeg_image_thumbnail(media_test_app(), (*dir_ / c.file).string(), c.size);
    ASSERT_TRUE(jpeg) << jpeg.error();
    ASSERT_TRUE(is_jpeg(*jpeg));
    auto [w, h] = image_size(*jpeg);
    // ffmpeg may round the short side either way
    EXPECT_TRUE((w == c.max_w && std::abs(h - c.max_h) <= 1) || (h == c.max_h && std::abs(w - c.max_w) <= 1))
        << w << "x" << h;
  }
}

// The wording for a damaged picture is left open and need only be non-empty, while a missing file
// must carry the system's own text.
TEST_F(MediaFrames, StillThumbnailErrors) {
  auto broken = ffmpeg_image_thumbnail(media_test_app(), (*dir_ / "broken.png").string(), 128);
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().empty());
  auto missing = ffmpeg_image_thumbnail(media_test_app(), (*dir_ / "missing.png").string(), 128);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();
}

TEST_F(MediaFrames, VideoPathGoesToThePosterRoute) {
  // capital extension counts as a video; the seek is ignored
  auto jpeg = ffmpeg_image_thumbnail(media_test_app(), (*dir_ / "CLIP.MP4").string(), 80, 90u);
  // The clip lasts about 3 seconds, so a seek to 90 that was really applied would lie past its
  // end. 160x120 in a box of 80 gives 80x60.
  ASSERT_TRUE(jpeg) << jpeg.error();
  EXPECT_EQ(image_size(*jpeg), std::make_pair(80, 60));
}

// Unlike the still route, this one scales up: 100x80 in a box of 256 becomes 256 wide and 80 *
// 2.56 = 204.8, so 205 high.
TEST_F(MediaFrames, HeicFitsTheBoxEnlargingSmallPictures) {
  const struct {
    const char* file;
    std::uint32_t size;
    std::pair<int, int> want;
  } cases[] = {
      {"s100x80.heic", 256, {256, 205}},
      {"s400x300.heic", 256, {256, 192}},
      {"s400x300.heic", 0, {64, 48}},
      {"s400x300.avif", 256, {256, 192}},  // this ffmpeg reads AVIF itself
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto jpeg = heic_thumbnail_ffmpeg(media_test_app(), (*dir_ / c.file).string(), c.size);
    ASSERT_TRUE(jpeg) << jpeg.error();
    ASSERT_TRUE(is_jpeg(*jpeg));
    EXPECT_EQ(image_size(*jpeg), c.want);
    EXPECT_EQ(vips::VImage::new_from_buffer(*jpeg, "").bands(), 3);
  }
  // No file with this prefix may stay behind in the media temp directory; the test of failures
  // checks the same after its errors.
  auto dir = media_temp_dir();
  ASSERT_TRUE(dir);
  EXPECT_TRUE(files_starting_with(*dir, "lmheic_").empty());
}

TEST_F(MediaFrames, HeicFailuresKeepTheirTexts) {
  // The choice to skip ffmpeg outlives a single call, so it is reset here; otherwise an earlier
  // test's HEIC could decide which error text appears.
  reset_heif_route_for_tests();
  // Both ffmpeg attempts fail and libheif cannot read the file either: ffmpeg's last error
  // stands, with one "[heif]" line.
  testing::internal::CaptureStderr();
  auto first = heic_thumbnail_ffmpeg(media_test_app(), (*dir_ / "broken.heic").string(), 128);
  std::string printed = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(first);
  EXPECT_FALSE(first.error().empty());
  // This is the text of the libheif route, which must not replace ffmpeg's error when both have
  // failed.
  EXPECT_EQ(first.error().find("heic jpeg decode failed"), std::string::npos) << first.error();
  std::size_t lines = 0;
  for (std::size_t at = printed.find("[heif] ffmpeg cmd="); at != std::string::npos;
       at = printed.find("[heif] ffmpeg cmd=", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << printed;
  // A file that neither decoder can read says nothing about ffmpeg's HEIC support, so it must not
  // switch the route.
  EXPECT_FALSE(heif_route_skips_ffmpeg());

  // A good HEIC that ffmpeg cannot read but libheif can: from then on libheif answers directly.
  auto good = heic_thumbnail_ffmpeg(media_test_app(), (*dir_ / "s100x80.heic").string(), 128);
  ASSERT_TRUE(good) << good.error();
  // Depends on the installed ffmpeg: one that reads the good HEIC itself leaves the route as it
  // was, and the check is passed over.
  if (heif_route_skips_ffmpeg()) {
    auto again = heic_thumbnail_ffmpeg(media_test_app(), (*dir_ / "broken.heic").string(), 128);
    ASSERT_FALSE(again);
    // The same broken file now reports libheif's text, because ffmpeg is no longer tried first.
    EXPECT_EQ(again.error().rfind("heic jpeg decode failed: ", 0), 0u) << again.error();
  }
  auto dir = media_temp_dir();
  ASSERT_TRUE(dir);
  EXPECT_TRUE(files_starting_with(*dir, "lmheic_").empty());
}

TEST_F(MediaFrames, HeicWithoutFfmpegStillDecodes) {
  reset_heif_route_for_tests();
  // The tool lookup is remembered between calls. Without this reset an ffmpeg found earlier would
  // still be used despite the changed PATH.
  reset_media_tool_cells_for_tests();
  MediaTempDir empty;
  {
    ScopedEnv path("PATH", empty.path().string());
    auto jpeg = heic_thumbnail_ffmpeg(media_test_app(), (*dir_ / "s400x300.heic").string(), 100);
    ASSERT_TRUE(jpeg) << jpeg.error();
    EXPECT_EQ(image_size(*jpeg), std::make_pair(100, 75));
    auto broken = heic_thumbnail_ffmpeg(media_test_app(), (*dir_ / "broken.heic").string(), 100);
    ASSERT_FALSE(broken);
    // With both ways closed, the missing tool is reported and not libheif's complaint about the
    // file.
    EXPECT_EQ(broken.error(), media_tool_not_found_text("ffmpeg"));
    // the still route too, fitted without enlarging
    auto still = ffmpeg_image_thumbnail(media_test_app(), (*dir_ / "s400x300.heic").string(), 100);
    ASSERT_TRUE(still) << still.error();
    EXPECT_EQ(image_size(*still), std::make_pair(100, 75));
    // The still route keeps 100x80 in a box of 256, where the HEIC route would enlarge it.
    auto small = ffmpeg_image_thumbnail(media_test_app(), (*dir_ / "s100x80.heic").string(), 256);
    ASSERT_TRUE(small) << small.error();
    EXPECT_EQ(image_size(*small), std::make_pair(100, 80));
    // A PNG gets no libheif fallback, so the missing ffmpeg is an error at once.
    auto png = ffmpeg_image_thumbnail(media_test_app(), (*dir_ / "wide.png").string(), 100);
    ASSERT_FALSE(png);
    EXPECT_EQ(png.error(), media_tool_not_found_text("ffmpeg"));
  }
  // Runs after the block has ended and PATH is back, so later tests look ffmpeg up afresh instead
  // of meeting the remembered failure.
  reset_media_tool_cells_for_tests();
}

TEST_F(MediaFrames, HeifDecodeOwnsItsMetadataAfterTheLoaderIsGone) {
  // libvips's HEIF loader keeps the EXIF blob in its own image's memory; the decoded copy must
  // hold bytes of its own once the operation cache has dropped the loader (a save reads them).
  for (const char* file : {"s400x300.heic", "s400x300.avif"}) {
    SCOPED_TRACE(file);
    std::string before;
    // Declared outside the block so that it outlives the result object it is copied from.
    vips::VImage decoded;
    {
      auto image = decode_heif_file(*dir_ / file);
      ASSERT_TRUE(image) << image.error();
      decoded = *image;
      const void* data = nullptr;
      size_t length = 0;
      ASSERT_EQ(vips_image_get_blob(decoded.get_image(), VIPS_META_EXIF_NAME, &data, &length), 0);
      // vips_image_get_blob hands out a pointer into the image's metadata, not a copy, so the
      // bytes are saved now for the later comparison.
      before.assign(static_cast<const char*>(data), length);
    }
    const int cache_max = vips_cache_get_max();
    vips_cache_set_max(0);  // the cache lets go of every operation, the loader's among them
    vips_cache_set_max(cache_max);
    // Freed memory can keep its old content for a while, and a dangling pointer would then still
    // compare equal. Blocks of the blob's own size filled with another byte make such a mistake
    // likely to show.
    std::vector<std::string> churn(64, std::string(before.size(), '\x5a'));  // reuses freed blocks
    const void* data = nullptr;
    size_t length = 0;
    ASSERT_EQ(vips_image_get_blob(decoded.get_image(), VIPS_META_EXIF_NAME, &data, &length), 0);
    EXPECT_EQ(std::string(static_cast<const char*>(data), length), before);
    // Saving also computes the pixels, so they too must be available without the loader.
    EXPECT_NO_THROW(decoded.pngsave_buffer());
  }
}

}  // namespace
}  // namespace lumora::test
