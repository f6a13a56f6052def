// convert_one on tiny fixtures of every source kind and every format of the convert tab: the
// container written under each name, the refusals, the frames read back, the staged names, the
// orientation, the fit and the HEIC route's stand-in.
#include <gtest/gtest.h>
#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/task_arena.h>

#include "batch/convert_fixtures.hpp"
#include "media/media.hpp"
#include "metadata/metadata.hpp"

namespace lumora::test {
namespace {

/// The sources, made once for the file.
struct Sources {
  ThumbTempDir dir;
  fs::path p(const std::string& name) const { return dir / name; }
  Sources() {
    for (const char* ext : {"jpg", "png", "bmp", "tiff", "gif", "webp", "heic", "avif"})
      write_still(dir / (std::string("still.") + ext), ext);
    write_apng(dir / "anim.apng", 3);
    write_apng(dir / "animated.png", 3);
    write_one_frame_apng(dir / "single.apng");
    write_bytes(dir / "still-png.apng", file_bytes(dir / "still.png"));
  }
};

const Sources& sources() {
  static const Sources s;
  return s;
}

ConvertOptions opts(const std::string& format, std::uint8_t quality = 85) {
  return ConvertOptions{format, std::nullopt, std::nullopt, quality};
}

struct OutcomeCase {
  const char* source;
  const char* format;
  const char* want;  ///< the container written, or the start of the error text
};

const OutcomeCase kOutcomes[] = {
    {"still.jpg", "auto", "JPEG"}, {"still.jpg", "jpg", "JPEG"}, {"still.jpg", "png", "PNG"},
    {"still.jpg", "webp", "WebP"}, {"still.jpg", "gif", "GIF"},
    {"still.jpg", "apng", "PNG"},
    {"still.png", "auto", "PNG"}, {"still.png", "jpg", "JPEG"}, {"still.png", "webp", "WebP"},
    {"still.png", "gif", "GIF"}, {"still.png", "apng", "PNG"},
    {"animated.png", "auto", "APNG"}, {"animated.png", "jpg", "JPEG"}, {"animated.png", "webp", "WebP"},
    {"animated.png", "gif", "GIF"}, {"animated.png", "apng", "APNG"},
    // The bytes match the name: BMP and TIFF under their own extensions.
    {"still.bmp", "auto", "BMP"}, {"still.bmp", "jpg", "JPEG"}, {"still.bmp", "png", "PNG"},
    {"still.bmp", "gif", "GIF"}, {"still.bmp", "webp", "WebP"}, {"still.tiff", "auto", "TIFF"},
    {"still.tiff", "apng", "PNG"}, {"still.tiff", "webp", "WebP"},
    {"still.tiff", "gif", "GIF"},
    // A still GIF or WebP is a picture like any other.
    {"still.gif", "auto", "GIF"}, {"still.gif", "jpg", "JPEG"},
    {"still.gif", "png", "PNG"}, {"still.webp", "auto", "WebP"}, {"still.webp", "jpg", "JPEG"},
    {"anim.apng", "auto", "APNG"}, {"anim.apng", "png", "APNG"}, {"anim.apng", "webp", "WebP"},
    {"anim.apng", "gif", "GIF"}, {"anim.apng", "apng", "APNG"},
    // An animation is never written under a JPEG name.
    {"anim.apng", "jpg", "jpg には書き出せません: "},
    {"single.apng", "gif", "NOT_APNG: ffmpeg read only 1 frame(s) with -f apng"},
    {"still-png.apng", "webp", "WebP"}, {"still-png.apng", "auto", "NOT_APNG: input has no acTL"},
    // HEIC: libheif stands in for this ffmpeg; the bytes match the name.
    {"still.heic", "auto", "HEIF"}, {"still.heic", "jpg", "JPEG"}, {"still.heic", "png", "PNG"},
    {"still.heic", "webp", "WebP"}, {"still.heic", "gif", "GIF"}, {"still.heic", "apng", "PNG"},
    {"still.avif", "auto", "AVIF"}, {"still.avif", "jpg", "JPEG"}, {"still.avif", "png", "PNG"},
    {"still.avif", "webp", "WebP"}, {"still.avif", "gif", "GIF"}, {"still.avif", "apng", "PNG"},
};

/// One test per source kind, so that each stays short.
class ConvertOutcome : public ::testing::TestWithParam<const char*> {};

TEST_P(ConvertOutcome, ContainerOrRefusalForEveryFormat) {
  const Sources& src = sources();
  ConvertEnv env;
  int n = 0;
  for (const auto& c : kOutcomes) {
    if (std::string(c.source) != GetParam()) continue;
    SCOPED_TRACE(std::string(c.source) + " -> " + c.format);
    const fs::path out = env / ("out" + std::to_string(n++));
    fs::create_directories(out);
    const fs::path source = src.p(c.source);
    const std::string before = file_bytes(source);
    const fs::path dst = out / fs::path(c.source).replace_extension(resolve_target_ext(c.format, source));
    auto result = convert_one(env.app, source, dst, opts(c.format));
    const std::string want = c.want;
    const bool want_file = want.find(':') == std::string::npos && !want.starts_with("NOT_APNG");
    if (want_file) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(container_of(dst), want);
      EXPECT_EQ(names_in(out), std::vector<std::string>{dst.filename().string()});
    } else {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().starts_with(want)) << result.error();
      // No failed or half-written file under the name, nor beside it.
      EXPECT_TRUE(names_in(out).empty());
    }
    EXPECT_EQ(file_bytes(source), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, ConvertOutcome,
                         ::testing::Values("still.jpg", "still.png", "animated.png", "still.bmp", "still.tiff",
                                           "still.gif", "still.webp", "anim.apng", "single.apng", "still-png.apng",
                                           "still.heic", "still.avif"),
                         [](const auto& info) {
                           std::string name;
                           for (char ch : std::string(info.param)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

// A name of up to 255 bytes is valid on every Linux file system: whatever fits as the final
// name converts, the temporary name beside it included, and only the final name is left.
TEST(ConvertOne, NamesOfTheLongestLengthConvert) {
  const Sources& src = sources();
  ConvertEnv env;
  const struct {
    const char* source;
    const char* format;
    const char* ext;
  } cases[] = {{"still.jpg", "png", "jpg"}, {"still.heic", "jpg", "heic"}, {"anim.apng", "webp", "apng"},
               {"still.png", "jpg", "png"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const std::string ext = c.ext;
    // 255 bytes with the source's extension; a Japanese stem is cut only between characters.
    std::string stem = std::string(250 - ext.size() - 9, 'n') + "写真写";
    stem += std::string(255 - 1 - ext.size() - stem.size(), 'x');
    const fs::path in = env / ("in" + std::to_string(n)), out = env / ("out" + std::to_string(n++));
    fs::create_directories(in);
    fs::create_directories(out);
    const fs::path source = in / (stem + "." + ext);
    ASSERT_EQ(source.filename().native().size(), 255u);
    fs::copy_file(src.p(c.source), source);
    const fs::path dst = out / fs::path(source.filename()).replace_extension(resolve_target_ext(c.format, source));
    ASSERT_LE(dst.filename().native().size(), 255u);
    auto result = convert_one(env.app, source, dst, opts(c.format));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(names_in(out), std::vector<std::string>{dst.filename().string()});
  }
}

TEST(ConvertOne, AnimationsKeepTheirFramesAndTheTraceNamesTheDestination) {
  const Sources& src = sources();
  ConvertEnv env;
  for (const char* ext : {"gif", "webp", "png"}) {
    SCOPED_TRACE(ext);
    const fs::path dst = env / (std::string("anim.") + ext);
    ASSERT_TRUE(convert_one(env.app, src.p("anim.apng"), dst, opts(ext == std::string("png") ? "apng" : ext)));
    std::uint32_t frames = 0;
    if (std::string(ext) == "webp") frames = webp_frame_count(dst);
    else if (std::string(ext) == "png") frames = count_apng_frames(env.app, dst).value_or(0);
    else {
      auto [code, out] = run_capture({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                      "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", dst.string()});
      frames = static_cast<std::uint32_t>(std::stoul(out));
    }
    EXPECT_EQ(frames, 3u);
  }
  const std::string log = file_bytes(env.trace_log());
  const std::string dst = (env / "anim.gif").string();
  EXPECT_NE(log.find("[convert] convert_one src=" + src.p("anim.apng").string() + " dst=" + dst +
                     " opt.format=gif target_ext=gif src_ext=apng animated_out_kind=gif route=animated_ffmpeg\n"),
            std::string::npos);
  EXPECT_NE(log.find("[convert] convert_animated_ffmpeg src=" + src.p("anim.apng").string() + " dst=" + dst +
                     " opt.format=gif dst_ext=gif out_kind=gif\n"),
            std::string::npos);
  // The command line shows the arguments as run: the staged name, its extension last.
  const auto cmd = log.find("[convert] ffmpeg_cmd gif: ffmpeg -y -f apng -i " + src.p("anim.apng").string() + " -vf ");
  ASSERT_NE(cmd, std::string::npos);
  const std::string line = log.substr(cmd, log.find('\n', cmd) - cmd);
  EXPECT_NE(line.find(" -loop 0 " + (env / ".anim.lumora-part-").string()), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(".gif")) << line;
  EXPECT_NE(log.find("[convert] verify_magic path=" + dst + " expected=gif is_gif=true is_png=false is_webp=false "
                     "ok=true\n"),
            std::string::npos);
}

// A photo whose XMP repeats the turn: the outputs that keep the XMP say upright there too.
TEST(ConvertOne, TheXmpOrientationIsUprightWithTheExifOne) {
  ConvertEnv env;
  ensure_vips_started();
  save(quadrant_image(40, 20), env / "wide.jpg");
  ASSERT_EQ(run_capture({"exiftool", "-q", "-q", "-overwrite_original", "-IFD0:Orientation#=6", "-XMP-tiff:Orientation#=6",
                         (env / "wide.jpg").string()})
                .first,
            0);
  for (const char* target : {"png", "tiff", "webp"}) {
    const fs::path out = env / fmt::format("up.{}", target);
    ASSERT_TRUE(convert_one(env.app, env / "wide.jpg", out, opts(target))) << target;
    const auto [status, text] = run_capture({"exiftool", "-s3", "-n", "-XMP-tiff:Orientation", "-IFD0:Orientation", out.string()});
    EXPECT_EQ(text, "1\n1\n") << target;
    EXPECT_EQ(vips::VImage::new_from_file(out.c_str()).width(), 20) << target;
  }
}

TEST(ConvertOne, JpegIsTurnedUprightAndFittedOnlyWhenLarger) {
  ConvertEnv env;
  ensure_vips_started();
  save(quadrant_image(40, 20), env / "wide.jpg");
  set_exif_orientation(env / "wide.jpg", 6);
  ASSERT_TRUE(convert_one(env.app, env / "wide.jpg", env / "up.png", opts("png")));
  auto up = vips::VImage::new_from_file((env / "up.png").c_str());
  EXPECT_EQ(up.width(), 20);
  EXPECT_EQ(up.height(), 40);
  // Outputs that keep metadata say the pixels are upright, or a viewer would turn them again.
  ASSERT_TRUE(convert_one(env.app, env / "wide.jpg", env / "up.tiff", opts("tiff")));
  ASSERT_TRUE(convert_one(env.app, env / "wide.jpg", env / "up.webp", opts("webp")));
  for (const char* name : {"up.png", "up.tiff", "up.webp"}) {
    auto out = vips::VImage::new_from_file((env / name).c_str());
    EXPECT_EQ(out.width(), 20) << name;
    if (out.get_typeof(VIPS_META_ORIENTATION) != 0) {
      EXPECT_EQ(out.get_int(VIPS_META_ORIENTATION), 1) << name;
    }
    if (out.get_typeof(VIPS_META_EXIF_NAME) != 0) {
      EXPECT_EQ(get_exif_orientation((env / name).string()), 1) << name;
    }
  }
  // HEIC and AVIF: the decoders hand the picture over as the container turns it, so the EXIF
  // orientation it carries must not travel (a viewer would turn the picture again).
  for (const char* ext : {"heic", "avif"}) {
    const fs::path turned = env / (std::string("turned.") + ext);
    vips::VImage picture = quadrant_image(40, 20).copy();
    picture.set(VIPS_META_ORIENTATION, 6);
    picture.heifsave(turned.c_str(), vips::VImage::option()->set("compression", std::string_view(ext) == "heic"
                                                                                     ? VIPS_FOREIGN_HEIF_COMPRESSION_HEVC
                                                                                     : VIPS_FOREIGN_HEIF_COMPRESSION_AV1));
    ASSERT_EQ(get_exif_orientation(turned.string()), 6) << ext;
    for (const char* target : {"png", "tiff"}) {
      const fs::path out = env / fmt::format("{}-up.{}", ext, target);
      ASSERT_TRUE(convert_one(env.app, turned, out, opts(target))) << ext << " " << target;
      auto image = vips::VImage::new_from_file(out.c_str());
      EXPECT_EQ(image.width(), 40) << ext << " " << target;  // as decoded, not turned a second time
      if (image.get_typeof(VIPS_META_ORIENTATION) != 0) {
        EXPECT_EQ(image.get_int(VIPS_META_ORIENTATION), 1) << ext << " " << target;
      }
      EXPECT_EQ(get_exif_orientation(out.string()), 1) << ext << " " << target;
    }
  }
  // A PNG without an orientation is written as stored.
  save(quadrant_image(40, 20), env / "wide.png");
  ASSERT_TRUE(convert_one(env.app, env / "wide.png", env / "same.jpg", opts("jpg")));
  EXPECT_EQ(vips::VImage::new_from_file((env / "same.jpg").c_str()).width(), 40);
  ConvertOptions bounded = opts("jpg");
  bounded.max_w = 10;
  ASSERT_TRUE(convert_one(env.app, env / "wide.png", env / "fit.jpg", bounded));
  auto fit = vips::VImage::new_from_file((env / "fit.jpg").c_str());
  EXPECT_EQ(fit.width(), 10);
  EXPECT_EQ(fit.height(), 5);
  bounded.max_w = 400;
  ASSERT_TRUE(convert_one(env.app, env / "wide.png", env / "kept.jpg", bounded));
  EXPECT_EQ(vips::VImage::new_from_file((env / "kept.jpg").c_str()).width(), 40);
}

TEST(ConvertOne, QualityIsClampedAndUnknownTargetsAreRefused) {
  ConvertEnv env;
  ensure_vips_started();
  save(noise_image(64, 64), env / "n.png");
  ASSERT_TRUE(convert_one(env.app, env / "n.png", env / "q0.jpg", opts("jpg", 0)));
  ASSERT_TRUE(convert_one(env.app, env / "n.png", env / "q1.jpg", opts("jpg", 1)));
  ASSERT_TRUE(convert_one(env.app, env / "n.png", env / "q255.jpg", opts("jpg", 255)));
  ASSERT_TRUE(convert_one(env.app, env / "n.png", env / "q100.jpg", opts("jpg", 100)));
  EXPECT_EQ(file_bytes(env / "q0.jpg"), file_bytes(env / "q1.jpg"));
  EXPECT_EQ(file_bytes(env / "q255.jpg"), file_bytes(env / "q100.jpg"));
  auto refused = convert_one(env.app, env / "n.png", env / "n.xyz", opts("auto"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "xyz には書き出せません: " + (env / "n.xyz").string());
  EXPECT_FALSE(fs::exists(env / "n.xyz"));
  // A source that does not decode leaves nothing behind.
  write_bytes(env / "broken.jpg", fake_jpeg(2000));
  EXPECT_FALSE(convert_one(env.app, env / "broken.jpg", env / "out" / "broken.jpg", opts("jpg")));
}

TEST(ConvertOne, ADecodedPictureKeepsItsPixelBufferUntilItsLastImageCloses) {
  ConvertEnv env;
  ensure_vips_started();
  const auto plain = [&](const char* name, std::vector<double> rgb) {
    vips::VImage::black(300, 200).new_from_image(rgb).cast(VIPS_FORMAT_UCHAR).pngsave((env / name).c_str());
    return env / name;
  };
  const auto red = plain("red.png", {200, 10, 10}), blue = plain("blue.png", {10, 10, 200});
  const auto mean_of = [](const vips::VImage& image, int band) { return image.extract_band(band).avg(); };

  auto first = decode_to_pixel_buffer(red);
  ASSERT_TRUE(first) << first.error();
  // A buffer handed back to the pool while an image still reads it would be overwritten here.
  const vips::VImage turned = first->rot(VIPS_ANGLE_D90);
  *first = vips::VImage();
  release_idle_pixel_buffers();
  for (int i = 0; i < 3; ++i) {
    auto other = decode_to_pixel_buffer(blue);
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(mean_of(*other, 2), 200);
  }
  EXPECT_EQ(turned.width(), 200);
  EXPECT_EQ(mean_of(turned, 0), 200);
  EXPECT_EQ(mean_of(turned, 2), 10);

  // The texts of a file that cannot be read and of one that does not decode.
  auto missing = decode_to_pixel_buffer(env / "missing.png");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  vips::VImage::black(64, 64).jpegsave((env / "whole.jpg").c_str());
  write_bytes(env / "cut.jpg", file_bytes(env / "whole.jpg").substr(0, 200));
  auto cut = decode_to_pixel_buffer(env / "cut.jpg");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().rfind("VipsJpeg: ", 0), 0u) << cut.error();
  EXPECT_NE(cut.error().back(), '\n');
  // The PNG loader says nothing about a cut file: the text still says what went wrong.
  write_bytes(env / "cut.png", file_bytes(red).substr(0, 60));
  cut = decode_to_pixel_buffer(env / "cut.png");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "画像を読み込めませんでした");
}

TEST(ConvertOne, AParallelBatchGivesTheLibraryItsThreadsBack) {
  ConvertEnv env;
  ensure_vips_started();
  for (int i = 0; i < 6; ++i) save(noise_image(48, 32), env / "in" / ("n" + std::to_string(i) + ".jpg"));
  const int before = vips_concurrency_get();
  ConvertResult<BatchResult> result;
  // Two parallel batches at once: the count comes back only after the later one ends.
  tbb::task_arena arena(3);
  arena.execute([&] {
    tbb::parallel_invoke(
        [&] { result = batch_convert_folder(env.app, (env / "in").string(), (env / "a").string(), opts("png"), env.app); },
        [&] { batch_convert_folder(env.app, (env / "in").string(), (env / "b").string(), opts("jpg"), env.app); });
  });
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->success, 6u);
  EXPECT_EQ(vips_concurrency_get(), before);
}

TEST(ConvertOne, AHolderThatThrowsBreaksTheLockForGood) {
  // In a child process: the lock stays broken for the rest of the process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ConvertEnv env;
        try {
          with_convert_ffmpeg_lock([] { throw std::runtime_error("holder failed"); });
        } catch (const std::runtime_error&) {
        }
        auto run = run_ffmpeg_sidecar(env.app, {"-version"});
        const bool refused =
            !run && run.error() == "ffmpeg ロック取得失敗: poisoned lock: another task failed inside";
        const bool no_count = !count_apng_frames(env.app, sources().p("anim.apng"));
        std::_Exit(refused && no_count ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace lumora::test
