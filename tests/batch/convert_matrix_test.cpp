// convert_one over a table of real and generated still sources (JPEG, PNG, TIFF, BMP and HEIC
// with orientations 1, 3, 6 and 8, pictures with a Display P3 or Adobe RGB profile, the corpus's
// cameras) and every still container the convert tab writes: each output decodes, stands upright
// at the right size, holds one frame and renders like a colour-managed decode of its source;
// "WebP (smallest)" is lossy for a lossy source and lossless otherwise. Then the writers' colours
// one by one, and failure texts that speak only of their own file.
#include <gtest/gtest.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <fmt/format.h>

#include "batch/convert_fixtures.hpp"
#include "media/media.hpp"
#include "metadata/metadata.hpp"

namespace lumora::test {
namespace {

using vips::VImage;

/// Real cameras' and phones' files (the metadata tests' corpus).
const fs::path kCorpus = fs::path(LUMORA_SOURCE_DIR) / "tests" / "metadata" / "makernotes";

/// A 64 x 48 picture of four flat colours, none of them at a channel's end, so that a profile
/// that is lost or applied twice shows in every quadrant.
VImage matrix_picture() {
  std::vector<std::array<std::uint8_t, 3>> pixels;
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) {
      const bool right = x >= 32, bottom = y >= 24;
      pixels.push_back(!bottom ? (!right ? std::array<std::uint8_t, 3>{200, 60, 40} : std::array<std::uint8_t, 3>{40, 170, 70})
                               : (!right ? std::array<std::uint8_t, 3>{50, 80, 200} : std::array<std::uint8_t, 3>{230, 220, 80}));
    }
  return rgb_image(64, 48, pixels);
}

/// The stored pixels of a file whose orientation `o` turns them into `upright` (the inverse turn).
VImage stored_for(const VImage& upright, int o) {
  switch (o) {
    case 3: return upright.rot(VIPS_ANGLE_D180);
    case 6: return upright.rot(VIPS_ANGLE_D270);
    case 8: return upright.rot(VIPS_ANGLE_D90);
    default: return upright;
  }
}

/// The image in 8-bit sRGB as a colour-managed viewer shows it: through its profile when it has
/// one, grey made RGB, alpha dropped.
VImage rendered(const VImage& image) {
  VImage out = image;
  if (out.get_typeof(VIPS_META_ICC_NAME) != 0)
    out = out.icc_transform("srgb", VImage::option()->set("embedded", true)->set("intent", VIPS_INTENT_RELATIVE));
  if (out.has_alpha()) out = out.extract_band(0, VImage::option()->set("n", out.bands() - 1));
  if (out.bands() < 3 || out.format() != VIPS_FORMAT_UCHAR) out = out.colourspace(VIPS_INTERPRETATION_sRGB);
  return out.cast(VIPS_FORMAT_UCHAR);
}

/// The largest of the three channels' mean differences between two renderings of one size,
/// each first shrunk to an eighth (so a lossy codec's edges count little and a wrong turn much).
double colour_difference(const VImage& a, const VImage& b) {
  const auto small = [](const VImage& image) {
    return rendered(image).resize(1.0 / 8, VImage::option()->set("kernel", VIPS_KERNEL_LINEAR));
  };
  const VImage diff = (small(a).cast(VIPS_FORMAT_FLOAT) - small(b).cast(VIPS_FORMAT_FLOAT)).abs();
  double worst = 0;
  for (int band = 0; band < 3; ++band) worst = std::max(worst, diff.extract_band(band).avg());
  return worst;
}

void exiftool_orientation(const fs::path& path, int o) {
  const auto [code, text] = run_capture({"exiftool", "-q", "-q", "-overwrite_original",
                                         fmt::format("-IFD0:Orientation#={}", o), path.string()});
  if (code != 0) throw std::runtime_error("exiftool could not set the orientation: " + text);
}

struct MatrixSource {
  std::string name;
  VImage upright;  ///< as the library shows the source: turned by libvips's reading of its orientation
};

/// The sources, written once for the file; corpus files are copied in.
struct MatrixSources {
  ThumbTempDir dir;
  std::vector<MatrixSource> all;

  /// A source written in the folder, shown upright by libvips's own turn (a HEIF as libheif
  /// decodes it, through the decoder that keeps its profile).
  void add(const std::string& name) {
    const fs::path path = dir / name;
    if (name.ends_with(".heic")) {
      auto image = decode_heif_file(path);
      if (!image) throw std::runtime_error(image.error());
      all.push_back({name, *image});
      return;
    }
    all.push_back({name, VImage::new_from_file(path.c_str()).autorot().copy_memory()});
  }

  MatrixSources() {
    ensure_vips_started();
    const VImage picture = matrix_picture();
    for (int o : {1, 3, 6, 8}) {
      const VImage stored = stored_for(picture, o);
      const std::string jpg = fmt::format("o{}.jpg", o), png = fmt::format("o{}.png", o),
                        tiff = fmt::format("o{}.tiff", o);
      save(stored, dir / jpg, "[Q=95]");
      if (o != 1) set_exif_orientation(dir / jpg, static_cast<std::uint16_t>(o));
      save(stored, dir / png);
      save(stored, dir / tiff);
      if (o != 1) {
        exiftool_orientation(dir / png, o);
        exiftool_orientation(dir / tiff, o);
      }
      for (const auto& name : {jpg, png, tiff}) {
        add(name);
        // The generated turn and libvips's reading of it agree.
        if (all.back().upright.width() != picture.width()) throw std::runtime_error(name + " is not turned upright");
      }
    }
    save(picture, dir / "plain.bmp");
    add("plain.bmp");
    // A HEIF's EXIF orientation is not the container's: the decoder turns by the container only,
    // so the library shows the stored pixels, and so must every output.
    for (int o : {1, 6}) {
      VImage stored = stored_for(picture, o).copy();
      if (o != 1) stored.set(VIPS_META_ORIENTATION, o);
      const std::string name = fmt::format("o{}.heic", o);
      stored.heifsave((dir / name).c_str(),
                      VImage::option()->set("Q", 95)->set("compression", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC));
      add(name);
    }
    // Display P3: the same picture's colours in P3 numbers, with the profile that says so.
    const VImage p3 = picture.icc_transform("p3", VImage::option()->set("input_profile", "srgb"));
    for (const char* ext : {"jpg", "png", "tiff", "heic"}) {
      const std::string name = std::string("p3.") + ext;
      if (std::string_view(ext) == "heic")
        p3.heifsave((dir / name).c_str(),
                    VImage::option()->set("Q", 95)->set("compression", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC));
      else
        save(p3, dir / name, std::string_view(ext) == "jpg" ? "[Q=95]" : "");
      add(name);
    }
    // A photo-like JPEG (smooth shades with grain), where a lossless WebP grows several times.
    const auto noise = [](double sigma) {
      return VImage::gaussnoise(160, 120, VImage::option()->set("mean", 0.0)->set("sigma", sigma));
    };
    const VImage xy = VImage::xyz(160, 120);
    const VImage grain =
        (xy[0] + 40 + noise(6)).bandjoin({xy[1] * 1.5 + 30 + noise(6), noise(10) + 120}).cast(VIPS_FORMAT_UCHAR);
    save(grain, dir / "grain.jpg", "[Q=85]");
    add("grain.jpg");
    // Real cameras and phones: an Adobe RGB profile, orientations, a grey PNG, a TIFF with a
    // profile (the corpus's HEIC holds no picture: the failure texts' test takes it).
    for (const char* name : {"ExifTool.jpg", "Canon.jpg", "NikonD70.jpg", "GPS.jpg", "Apple.jpg", "ExifTool.tif",
                             "PNG.png"}) {
      fs::copy_file(kCorpus / name, dir / name);
      add(name);
    }
  }
};

const MatrixSources& matrix_sources() {
  static const MatrixSources s;
  return s;
}

/// The containers of every still format the tab writes (GIF from a still picture is the HEIF
/// route's here; the writer itself is in the table below).
const char* const kStillTargets[] = {"jpg", "png", "webp", "tiff", "bmp", "gif", "heic", "avif"};

bool is_lossy_target(std::string_view t) { return t == "jpg" || t == "heic" || t == "avif" || t == "webp"; }

class ConvertMatrix : public ::testing::TestWithParam<const char*> {};

TEST_P(ConvertMatrix, EveryOutputDecodesUprightInItsColours) {
  const MatrixSources& src = matrix_sources();
  ConvertEnv env;
  const std::string target = GetParam();
  for (const MatrixSource& s : src.all) {
    SCOPED_TRACE(s.name + " -> " + target);
    const fs::path source = src.dir / s.name;
    // Each source its own destination ("o1.png.jpg" beside "o1.jpg.jpg"): the batch never writes
    // over a file that is already there.
    const fs::path dst = env / (s.name + "." + target);
    ConvertOptions options{target == "webp" ? "webp" : "auto", std::nullopt, std::nullopt, 85};
    // One source is fitted into bounds on the way.
    const bool large = s.name == "GPS.jpg";
    if (large) options.max_w = options.max_h = 60;
    auto result = convert_one(env.app, source, dst, options);
    ASSERT_TRUE(result) << result.error();
    const VImage out = VImage::new_from_file(dst.c_str()).copy_memory();
    VImage want = s.upright;
    if (large) want = fit_into_bounds(want, options.max_w, options.max_h);
    ASSERT_EQ(out.width(), want.width());
    ASSERT_EQ(out.height(), want.height());
    if (out.get_typeof(VIPS_META_N_PAGES) != 0) EXPECT_EQ(out.get_int(VIPS_META_N_PAGES), 1);
    // Nothing in the file turns the upright pixels again.
    if (out.get_typeof(VIPS_META_ORIENTATION) != 0) EXPECT_EQ(out.get_int(VIPS_META_ORIENTATION), 1);
    EXPECT_EQ(get_exif_orientation(dst.string()), 1);
    // The corpus's 8 x 8 pictures lose most to a lossy codec's blocks.
    const double tolerance = !is_lossy_target(target) ? 2.0 : s.upright.width() < 16 ? 12.0 : 6.0;
    EXPECT_LE(colour_difference(out, want), tolerance);
    if (target == "webp") {
      // "WebP (smallest)": lossy for a lossy source, and then no larger than a JPEG source.
      const bool lossy = s.name.ends_with(".jpg") || s.name.ends_with(".heic");
      EXPECT_EQ(lossy_source(dst), lossy);
      if (s.name.ends_with(".jpg")) EXPECT_LE(fs::file_size(dst), fs::file_size(source));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, ConvertMatrix, ::testing::ValuesIn(kStillTargets));

// Every writer, GIF included, on a P3 picture with and without alpha and a 16-bit one: the output
// renders like the source; the ones that keep the profile keep the pixels too.
TEST(ConvertMatrixWriters, EveryWriterRendersTheProfilesColours) {
  ConvertEnv env;
  ensure_vips_started();
  const VImage p3 = matrix_picture().icc_transform("p3", VImage::option()->set("input_profile", "srgb"));
  const VImage p3_alpha = p3.bandjoin_const({255}).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  const VImage p3_deep =
      matrix_picture().icc_transform("p3", VImage::option()->set("input_profile", "srgb")->set("depth", 16));
  const struct {
    const char* name;
    VImage image;
  } pictures[] = {{"rgb", p3}, {"rgba", p3_alpha}, {"deep", p3_deep}};
  for (const auto& picture : pictures) {
    for (const char* target : {"jpg", "png", "webp", "tiff", "bmp", "gif", "heic", "avif"}) {
      SCOPED_TRACE(fmt::format("{} -> {}", picture.name, target));
      const fs::path out = env / fmt::format("{}.{}", picture.name, target);
      auto saved = save_by_extension(out, out, target, picture.image, 90, false);
      ASSERT_TRUE(saved) << saved.error();
      const VImage back = VImage::new_from_file(out.c_str()).copy_memory();
      EXPECT_LE(colour_difference(back, picture.image), is_lossy_target(target) ? 6.0 : 2.0);
      const std::string_view t = target;
      const bool keeps = t == "png" || t == "webp" || t == "tiff";
      EXPECT_EQ(back.get_typeof(VIPS_META_ICC_NAME) != 0, keeps);
      if (keeps && (t != "webp" || picture.image.format() == VIPS_FORMAT_UCHAR)) {
        // The source's profile over the source's numbers (a WebP holds 8 bits only).
        std::size_t a = 0, b = 0;
        const auto* mine = static_cast<const char*>(back.get_blob(VIPS_META_ICC_NAME, &a));
        const auto* theirs = static_cast<const char*>(picture.image.get_blob(VIPS_META_ICC_NAME, &b));
        EXPECT_EQ(std::string_view(mine, a), std::string_view(theirs, b));
        const auto colours = [](const VImage& image) {
          return image.extract_band(0, VImage::option()->set("n", 3)).cast(VIPS_FORMAT_FLOAT);
        };
        EXPECT_EQ((colours(back) - colours(picture.image)).abs().max(), 0.0);
      }
    }
  }
}

// "WebP (smallest)" by the source's bytes, not its name: a JPEG and a HEIF are lossy, a lossy and a
// lossless WebP are told apart, a PNG is not lossy.
TEST(ConvertMatrixWriters, LossySourcesAreToldByTheirBytes) {
  ConvertEnv env;
  ensure_vips_started();
  const VImage picture = matrix_picture();
  save(picture, env / "a.jpg");
  save(picture, env / "a.png");
  save(picture, env / "lossy.webp", "[Q=80]");
  save(picture, env / "lossless.webp", "[lossless]");
  // An extended WebP: the profile's chunk comes before the picture's.
  save(picture.icc_transform("p3", VImage::option()->set("input_profile", "srgb")), env / "p3.webp", "[Q=80]");
  write_still(env / "a.heic", "heic");
  fs::copy_file(env / "a.jpg", env / "jpeg-named.png");
  EXPECT_TRUE(lossy_source(env / "a.jpg"));
  EXPECT_TRUE(lossy_source(env / "jpeg-named.png"));
  EXPECT_TRUE(lossy_source(env / "a.heic"));
  EXPECT_TRUE(lossy_source(env / "lossy.webp"));
  EXPECT_TRUE(lossy_source(env / "p3.webp"));
  EXPECT_FALSE(lossy_source(env / "lossless.webp"));
  EXPECT_FALSE(lossy_source(env / "a.png"));
  EXPECT_FALSE(lossy_source(env / "missing.jpg"));
}

/// A JPEG cut after its first 400 bytes: the decoder fails on it with its own words.
fs::path cut_jpeg(const fs::path& path) {
  save(noise_image(96, 64), path.parent_path() / "whole.jpg");
  write_bytes(path, file_bytes(path.parent_path() / "whole.jpg").substr(0, 400));
  return path;
}

// A failure text holds only what its own file's conversion said: not the warnings that the
// decoder of a converted iPhone HEIC leaves behind ("bad seek"), not an earlier failure's lines,
// and not those of files converted at the same time on other threads.
TEST(ConvertMatrixWriters, EachFailureSpeaksOfItsOwnFile) {
  ConvertEnv env;
  ensure_vips_started();
  // Every HEIF this libheif reads leaves a "bad seek" line in the library's buffer; the corpus's
  // iPhone HEIC holds no picture data and fails.
  write_still(env / "phone.heic", "heic");
  fs::copy_file(kCorpus / "QuickTime.heic", env / "empty.heic");
  const fs::path cut = cut_jpeg(env / "cut.jpg");
  ConvertOptions options{"png", 120, 120, 85};
  auto alone = convert_one(env.app, cut, env / "alone.png", options);
  ASSERT_FALSE(alone);
  ASSERT_FALSE(alone.error().empty());

  // One after the other: a HEIC that converts, one that fails, then the cut file; twice.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(convert_one(env.app, env / "phone.heic", env / fmt::format("phone{}.png", round), options));
    auto empty = convert_one(env.app, env / "empty.heic", env / fmt::format("empty{}.png", round), options);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "heic の変換に失敗しました（ffmpeg / libheif）");
    auto failed = convert_one(env.app, cut, env / fmt::format("cut{}.png", round), options);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), alone.error());
  }
  // At the same time: HEICs and cut files on four threads.
  std::vector<std::string> texts(16);
  tbb::task_arena arena(4);
  arena.execute([&] {
    tbb::parallel_for(0, 16, [&](int i) {
      const fs::path dst = env / fmt::format("par{}.png", i);
      if (i % 2 == 0) {
        auto ok = convert_one(env.app, env / "phone.heic", dst, options);
        texts[i] = ok ? "" : ok.error();
      } else {
        auto failed = convert_one(env.app, cut, dst, options);
        texts[i] = failed ? "converted" : failed.error();
      }
    });
  });
  for (int i = 0; i < 16; ++i) EXPECT_EQ(texts[i], i % 2 == 0 ? std::string() : alone.error()) << i;
  EXPECT_EQ(alone.error().find("bad seek"), std::string::npos) << alone.error();
}

}  // namespace
}  // namespace lumora::test
