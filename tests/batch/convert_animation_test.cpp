// Animations and stills through run_batch_v2 for every format of the convert tab that can hold
// an animation: an animated PNG, GIF or WebP keeps its frames, its size and roughly its timing;
// a still photo becomes a one-frame GIF, PNG or WebP; the frame check refuses a lost animation.
#include <gtest/gtest.h>

#include "batch/convert_fixtures.hpp"
#include "support/lumora_process.hpp"

namespace lumora::test {
namespace {

using nlohmann::json;

constexpr int kAnimW = 16, kAnimH = 12, kStillW = 24, kStillH = 16;

/// A GIF or WebP of three 16 x 12 frames of 200 ms, made by ffmpeg.
void write_animation(const fs::path& path, const std::vector<std::string>& codec) {
  std::vector<std::string> args{"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                "testsrc=size=16x12:rate=5", "-frames:v", "3", "-loop", "0"};
  args.insert(args.end(), codec.begin(), codec.end());
  args.push_back(path.string());
  if (run_capture(args).first != 0) throw std::runtime_error("ffmpeg could not write " + path.string());
}

/// The source folder: animations under names that do not collide in one output folder, and one
/// still of each photo kind.
void write_sources(const fs::path& in) {
  write_apng(in / "moving.png", 3);
  write_apng(in / "anim.apng", 3);
  write_animation(in / "clip.gif", {});
  write_animation(in / "loop.webp", {"-c:v", "libwebp_anim", "-lossless", "1"});
  write_still(in / "photo.jpg", "jpg");
  write_still(in / "flat.png", "png");
  write_still(in / "scan.tiff", "tiff");
  write_still(in / "paint.bmp", "bmp");
  write_still(in / "phone.heic", "heic");
}

std::uint32_t read32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) v = (v << 8) | static_cast<unsigned char>(b[at + k]);
  return v;
}

/// Each frame's delay in ms from a PNG's fcTL chunks (none for a still PNG).
std::vector<int> apng_delays(const std::string& b) {
  std::vector<int> out;
  for (std::size_t at = 8; at + 12 <= b.size(); at += 12 + read32(b, at)) {
    if (b.compare(at + 4, 4, "fcTL") != 0) continue;
    const auto num = (static_cast<unsigned char>(b[at + 28]) << 8) | static_cast<unsigned char>(b[at + 29]);
    auto den = (static_cast<unsigned char>(b[at + 30]) << 8) | static_cast<unsigned char>(b[at + 31]);
    if (den == 0) den = 100;
    out.push_back(num * 1000 / den);
  }
  return out;
}

/// What a decoder reads back: frames, the size of one frame and the frames' delays.
struct Decoded {
  std::uint32_t frames = 0;
  int width = 0, height = 0;
  std::vector<int> delays;
};

Decoded decode(const fs::path& path) {
  Decoded d;
  const std::string kind = container_of(path);
  auto strip = vips::VImage::new_from_file(path.c_str(), kind == "GIF" || kind == "WebP"
                                                             ? vips::VImage::option()->set("n", -1)
                                                             : nullptr);
  strip.avg();  // every pixel decodes
  d.width = strip.width();
  d.height = strip.get_typeof("page-height") != 0 ? strip.get_int("page-height") : strip.height();
  if (kind == "GIF" || kind == "WebP") {
    d.frames = strip.get_typeof("n-pages") != 0 ? static_cast<std::uint32_t>(strip.get_int("n-pages")) : 1;
    if (d.frames > 1) d.delays = strip.get_array_int("delay");
  } else if (kind == "APNG") {
    // ffprobe decodes every frame of the PNG; libvips reads only the first.
    auto [code, out] = run_capture({"ffprobe", "-v", "error", "-f", "apng", "-count_frames", "-select_streams", "v:0",
                                    "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path.string()});
    d.frames = code == 0 ? static_cast<std::uint32_t>(std::stoul(out)) : 0;
    d.delays = apng_delays(file_bytes(path));
  } else {
    d.frames = 1;
  }
  return d;
}

struct Row {
  const char* source;
  const char* output;     ///< the file written under the output folder
  const char* container;  ///< as container_of reads it
  std::uint32_t frames;
};

struct FormatCase {
  const char* format;
  std::vector<Row> rows;
};

const FormatCase kFormats[] = {
    {"gif",
     {{"moving.png", "moving.gif", "GIF", 3}, {"anim.apng", "anim.gif", "GIF", 3}, {"clip.gif", "clip.gif", "GIF", 3},
      {"loop.webp", "loop.gif", "GIF", 3}, {"photo.jpg", "photo.gif", "GIF", 1}, {"flat.png", "flat.gif", "GIF", 1},
      {"scan.tiff", "scan.gif", "GIF", 1}, {"paint.bmp", "paint.gif", "GIF", 1}, {"phone.heic", "phone.gif", "GIF", 1}}},
    {"apng",
     {{"moving.png", "moving.png", "APNG", 3}, {"anim.apng", "anim.png", "APNG", 3},
      {"clip.gif", "clip.png", "APNG", 3}, {"loop.webp", "loop.png", "APNG", 3}, {"photo.jpg", "photo.png", "PNG", 1},
      {"flat.png", "flat.png", "PNG", 1}, {"scan.tiff", "scan.png", "PNG", 1}, {"paint.bmp", "paint.png", "PNG", 1},
      {"phone.heic", "phone.png", "PNG", 1}}},
    {"webp",
     {{"moving.png", "moving.webp", "WebP", 3}, {"anim.apng", "anim.webp", "WebP", 3},
      {"clip.gif", "clip.webp", "WebP", 3}, {"loop.webp", "loop.webp", "WebP", 3},
      {"photo.jpg", "photo.webp", "WebP", 1}, {"flat.png", "flat.webp", "WebP", 1},
      {"scan.tiff", "scan.webp", "WebP", 1}, {"paint.bmp", "paint.webp", "WebP", 1},
      {"phone.heic", "phone.webp", "WebP", 1}}},
    {"auto",
     {{"moving.png", "moving.png", "APNG", 3}, {"anim.apng", "anim.apng", "APNG", 3},
      {"clip.gif", "clip.gif", "GIF", 3}, {"loop.webp", "loop.webp", "WebP", 3},
      {"photo.jpg", "photo.jpg", "JPEG", 1}, {"flat.png", "flat.png", "PNG", 1},
      {"scan.tiff", "scan.tiff", "TIFF", 1}, {"paint.bmp", "paint.bmp", "BMP", 1},
      {"phone.heic", "phone.heic", "HEIF", 1}}},
};

class AnimatedTargets : public ::testing::TestWithParam<FormatCase> {};

TEST_P(AnimatedTargets, EveryOutputDecodesWithItsFramesSizeAndTiming) {
  const FormatCase& c = GetParam();
  auto process = LumoraProcess::start();
  auto ipc = IpcClient::connect(*process);
  auto current = ipc->invoke("load_settings");
  ASSERT_TRUE(current.ok) << current.error;
  json settings = current.value;
  settings["format"] = c.format;
  settings["threads"] = 2;
  ASSERT_TRUE(ipc->invoke("save_settings", {{"settings", settings}}).ok);

  ThumbTempDir dir;
  const fs::path in = dir / "in", out = dir / "out";
  ensure_vips_started();
  write_sources(in);
  auto answer = ipc->wait(ipc->send("run_batch_v2", {{"input", in.string()}, {"output", out.string()}}), 120s);
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.value, (json{{"total", 9}, {"success", 9}, {"failed", 0}, {"skipped", 0}}));

  std::vector<std::string> expected_names;
  for (const Row& row : c.rows) {
    SCOPED_TRACE(std::string(row.source) + " as " + c.format);
    expected_names.push_back(row.output);
    const fs::path output = out / row.output;
    ASSERT_EQ(container_of(output), row.container);
    const Decoded d = decode(output);
    EXPECT_EQ(d.frames, row.frames);
    const bool animated = row.frames > 1;
    EXPECT_EQ(d.width, animated ? kAnimW : kStillW);
    EXPECT_EQ(d.height, animated ? kAnimH : kStillH);
    if (animated) {
      // The sources show each frame for 200 ms; GIF counts in hundredths.
      ASSERT_EQ(d.delays.size(), 3u);
      for (int ms : d.delays) EXPECT_NEAR(ms, 200, 20);
    }
  }
  std::sort(expected_names.begin(), expected_names.end());
  EXPECT_EQ(names_in(out), expected_names);
}

INSTANTIATE_TEST_SUITE_P(Formats, AnimatedTargets, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.format); });

// The frame check compares what was written with the source: an animation that came out as one
// frame fails, in each container, and so does an output whose frames cannot be read.
TEST(AnimationFrames, TheCheckRefusesAnOutputThatLostItsFrames) {
  ConvertEnv env;
  ensure_vips_started();
  write_sources(env / "in");
  write_still(env / "one.gif", "gif");
  write_still(env / "one.webp", "webp");
  write_still(env / "one.png", "png");
  write_bytes(env / "broken.gif", "GIF89a");
  const struct {
    const char* source;
    const char* output;
    const char* kind;
    const char* want;  ///< the start of the error, or empty when the check passes
  } cases[] = {
      {"moving.png", "one.png", "apng", "ANIMATION_LOST: output has 1 frame(s), input had 3"},
      {"moving.png", "one.gif", "gif", "ANIMATION_LOST: output has 1 frame(s), input had 3"},
      {"clip.gif", "one.webp", "webp", "ANIMATION_LOST: output has 1 frame(s), input had 3"},
      {"loop.webp", "one.png", "apng", "ANIMATION_LOST: output has 1 frame(s), input had 3"},
      {"clip.gif", "broken.gif", "gif", "ANIMATION_UNVERIFIED: the frame count of the output cannot be read"},
      {"loop.webp", "in/clip.gif", "gif", ""},
      {"clip.gif", "in/moving.png", "apng", ""},
      {"photo.jpg", "one.gif", "gif", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " -> " + c.output);
    auto checked = verify_frames(env.app, env / "in" / c.source, env / c.output, c.kind, env / c.output);
    if (std::string_view(c.want).empty()) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_TRUE(checked.error().starts_with(c.want)) << checked.error();
    }
  }
}

// Which files are animations, read by content: the name does not decide.
TEST(AnimationFrames, AnimatedSourcesAreFoundByContent) {
  ConvertEnv env;
  ensure_vips_started();
  write_sources(env / "in");
  write_still(env / "still.gif", "gif");
  write_still(env / "still.webp", "webp");
  write_bytes(env / "gif-named.png", file_bytes(env / "in" / "clip.gif"));
  write_bytes(env / "cut.png", file_bytes(env / "in" / "moving.png").substr(0, 40));
  for (const auto& [name, want] : std::vector<std::pair<fs::path, bool>>{
           {env / "in" / "moving.png", true}, {env / "in" / "anim.apng", true}, {env / "in" / "clip.gif", true},
           {env / "in" / "loop.webp", true}, {env / "gif-named.png", true}, {env / "in" / "flat.png", false},
           {env / "still.gif", false}, {env / "still.webp", false}, {env / "in" / "photo.jpg", false},
           {env / "cut.png", false}, {env / "missing.gif", false}})
    EXPECT_EQ(is_animated_source(name), want) << name;
}

// An animated WebP keeps the kind of its frames: lossy frames stay lossy at the batch's quality
// (a lossless copy of them was several times larger), lossless ones lossless.
TEST(AnimationFrames, AnimatedWebpKeepsLossyOrLosslessFrames) {
  ConvertEnv env;
  ensure_vips_started();
  write_sources(env / "in");
  write_animation(env / "lossy.webp", {"-c:v", "libwebp_anim", "-lossless", "0", "-quality", "60"});
  ASSERT_TRUE(lossy_source(env / "lossy.webp")) << "an animation's frames are read for their kind";
  ASSERT_FALSE(lossy_source(env / "in" / "loop.webp"));
  for (const auto& [name, lossy] : std::vector<std::pair<std::string, bool>>{{"lossy.webp", true}}) {
    SCOPED_TRACE(name);
    const fs::path source = env / name;
    const fs::path dst = env / "out" / name;
    fs::create_directories(dst.parent_path());
    auto done = convert_one(env.app, source, dst, ConvertOptions{"webp", std::nullopt, std::nullopt, 60});
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(lossy_source(dst), lossy);
    EXPECT_EQ(decode(dst).frames, 3);
    EXPECT_LE(fs::file_size(dst), fs::file_size(source) * 2);
  }
  const fs::path kept = env / "out" / "loop.webp";
  auto done = convert_one(env.app, env / "in" / "loop.webp", kept, ConvertOptions{"webp", std::nullopt, std::nullopt, 60});
  ASSERT_TRUE(done) << done.error();
  EXPECT_FALSE(lossy_source(kept));
}

}  // namespace
}  // namespace lumora::test
