// The pure helpers of batch conversion: target extensions, animated kinds, the walk's filter, the
// acTL walk, the "frame=" reader and the signature checks.
#include <gtest/gtest.h>

#include "batch/convert_fixtures.hpp"

namespace lumora::test {
namespace {

// A format is trimmed and case-folded before it is matched, so " JPG " names jpg. The named "apng"
// gives png, yet an .apng source under "auto" keeps apng. "avif" is not among the named targets
// here, so a.png stays png. The source's extension follows path rules: ".png" is a name without
// one, and the dot in "dir.d/a" belongs to the folder, so both fall back to jpg.
TEST(ConvertNames, ResolveTargetExt) {
  struct Case {
    const char* format;
    const char* source;
    const char* want;
  } cases[] = {
      // Formats that name a target.
      {"jpg", "a.png", "jpg"}, {" JPG ", "a.png", "jpg"}, {"JPEG", "a.heic", "jpg"}, {"png", "a.jpg", "png"},
      {"apng", "a.apng", "png"}, {"gif", "a.jpg", "gif"}, {"WebP", "a.bmp", "webp"},
      // Any other format keeps the source's kind.
      {"auto", "a.jpe", "jpg"}, {"auto", "a.JPEG", "jpg"}, {"auto", "a.tif", "tiff"}, {"auto", "a.TIFF", "tiff"},
      {"auto", "a.bmp", "bmp"}, {"auto", "a.heif", "heif"}, {"auto", "a.avif", "avif"}, {"auto", "a.apng", "apng"},
      {"", "a.gif", "gif"}, {"avif", "a.png", "png"},
      // Unknown or missing extensions fall back to jpg.
      {"auto", "a", "jpg"}, {"auto", ".png", "jpg"}, {"auto", "a.xyz", "jpg"}, {"auto", "dir.d/a", "jpg"},
      {"auto", "a.\xff\xfe", "jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + c.source);
    EXPECT_EQ(resolve_target_ext(c.format, c.source), c.want);
  }
}

// The two arguments are treated differently: " GIF " is trimmed and folded, while the extension
// "GIF" matches nothing and ends as apng. A format that is no animated kind, such as " JPG ",
// leaves the choice to the extension.
TEST(ConvertNames, AnimatedOutputKind) {
  struct Case {
    const char* format;
    const char* ext;
    const char* want;
  } cases[] = {
      {" GIF ", "png", "gif"}, {"apng", "gif", "apng"}, {"webp", "jpg", "webp"},
      // The extension decides otherwise, compared as it is.
      {" JPG ", "gif", "gif"}, {"auto", "webp", "webp"}, {"jpg", "png", "apng"}, {"auto", "tif", "apng"},
      {"auto", "", "apng"}, {"auto", "GIF", "apng"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + c.ext);
    EXPECT_EQ(animated_output_kind(c.format, c.ext), c.want);
  }
}

// The extension check ignores case but tells spellings apart: b.TIFF is kept and c.tif is not. The
// folder h.jpg and the link i.jpg are dropped despite their names, the link even though it leads
// to a regular file. The name ending in byte 0xFF must be passed over without an exception.
TEST(ConvertNames, BatchInputFilterKeepsRegularFilesOfTheListedKinds) {
  ThumbTempDir dir;
  for (const char* name : {"a.jpg", "b.TIFF", "c.tif", "d", "e.apng", "f.txt", "g.\xff"}) write_bytes(dir / name, "x");
  fs::create_directory(dir / "h.jpg");
  fs::create_symlink(dir / "a.jpg", dir / "i.jpg");
  std::vector<std::string> kept;
  for (const auto& entry : fs::directory_iterator(dir.path))
    if (batch_input_filter(entry)) kept.push_back(entry.path().filename().string());
  // Directory iteration has no specified order, so the names are sorted before they are compared.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"a.jpg", "b.TIFF", "e.apng"}));
}

// Builds one PNG chunk: length, type, data, CRC. The length counts the data alone, so an acTL with
// 8 data bytes takes 4 + 4 + 8 + 4 = 20 bytes.
std::string chunk(std::string_view type, std::string_view data) {
  std::string out;
  const auto n = static_cast<std::uint32_t>(data.size());
  // PNG lengths are big-endian: 13 is written as 0, 0, 0, 13.
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>((n >> shift) & 0xFF);
  out += type;
  out += data;
  out += std::string(4, '\0');  // the CRC is not checked
  return out;
}

// An acTL counts on either side of IDAT. Cut to 11 bytes it is not seen, but 12 bytes are enough
// although half of its data is absent, so the walk does not ask for a complete chunk.
TEST(ConvertNames, ActlWalk) {
  const std::string sig("\x89PNG\r\n\x1a\n", 8);
  const std::string ihdr = chunk("IHDR", std::string(13, '\0'));
  const std::string idat = chunk("IDAT", "abc");
  const std::string actl = chunk("acTL", std::string(8, '\0'));
  std::string runaway = sig + ihdr;
  runaway += std::string("\xFF\xFF\xFF\xF0", 4) + "IDAT";  // a length past the end
  struct Case {
    const char* what;
    std::string bytes;
    bool want;
  } cases[] = {
      {"before IDAT", sig + ihdr + actl + idat, true},
      {"after IDAT", sig + ihdr + idat + actl + chunk("IEND", ""), true},
      {"none", sig + ihdr + idat + chunk("IEND", ""), false},
      {"truncated acTL head", sig + ihdr + idat + actl.substr(0, 11), false},
      {"acTL without room for its CRC", sig + ihdr + actl.substr(0, 12), true},
      {"length past the end", runaway, false},
      {"no signature", ihdr + actl, false},
      {"signature only", sig, false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(has_actl_chunk(c.bytes), c.want);
  }
}

// Both carriage return and line feed end a report, and the largest number wins, not the last: 4
// then 2 gives 4. 99999999999 exceeds the 32-bit maximum of 4294967295, so that line is skipped
// and the reading goes on. Zero also stands for no usable report.
TEST(ConvertNames, FrameReportReader) {
  struct Case {
    const char* what;
    std::string text;
    std::uint32_t want;
  } cases[] = {
      {"largest line wins", "frame=3\nframe=   12 fps=0\n", 12},
      {"carriage-return reports", "frame=    1 fps=0.0\rframe=    2 fps=0.0\rframe=    5 q=-1\r\n", 5},
      {"CR LF", "frame=4\r\nframe=2\r\n", 4},
      {"frame= alone", "frame=   \n", 0},
      {"plus sign", "frame=+12\n", 12},
      {"not a number skipped", "frame=abc\nframe=7\n", 7},
      {"too large skipped", "frame=99999999999\nframe=2\n", 2},
      {"not at line start", "xframe=9\n  frame=8\n", 0},
      {"nothing", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(max_frame_report(c.text), c.want);
  }
}

// Five bytes are reported as empty output even though they begin like a GIF. A WebP needs "WEBP"
// at offset 8, hence 12 bytes. Only the animated kinds are held to a signature here: "jpg" passes
// with arbitrary bytes.
TEST(ConvertNames, VerifyMagic) {
  ConvertEnv env;
  struct Case {
    const char* what;
    std::string bytes;
    const char* kind;
    std::string want;  ///< empty: passes
  } cases[] = {
      {"5 bytes", "GIF89", "gif", "出力が空です"},
      {"GIF", "GIF89a;", "gif", ""},
      {"GIF as apng", "GIF87a;", "apng", "出力形式が一致しません（指定=apng 実体=GIF ファイル=SHOWN）"},
      {"8-byte RIFF is no WebP", "RIFFxxxx", "webp", "出力形式が一致しません（指定=webp 実体=unknown ファイル=SHOWN）"},
      {"12-byte WebP", "RIFFxxxxWEBP", "webp", ""},
      {"PNG", std::string("\x89PNG\r\n\x1a\n", 8), "apng", ""},
      {"PNG as gif", std::string("\x89PNG\r\n\x1a\n", 8), "gif",
       "出力形式が一致しません（指定=gif 実体=PNG/APNG ファイル=SHOWN）"},
      {"other kind passes", "anything", "jpg", ""},
  };
  const fs::path file = env / "out.bin";
  // This path is never written; it differs from the checked file so that the messages reveal which
  // of the two they name.
  const fs::path shown = env / "shown.gif";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_bytes(file, c.bytes);
    auto result = verify_magic(env.app, file, c.kind, shown);
    std::string want = c.want;
    // The temporary folder is known only at run time, so the table holds a five-letter marker that
    // is replaced here. Wants without it stay as they are.
    if (auto at = want.find("SHOWN"); at != std::string::npos) want.replace(at, 5, shown.string());
    EXPECT_EQ(result ? std::string() : result.error(), want);
  }
  EXPECT_FALSE(verify_magic(env.app, env / "missing", "gif", shown));
  // The trace names the destination, not the staged file.
  EXPECT_NE(file_bytes(env.trace_log()).find("[convert] verify_magic path=" + shown.string() + " expected=gif "
                                             "is_gif=true is_png=false is_webp=false ok=true\n"),
            std::string::npos);
}

// The min() keeps small pictures from being enlarged. With one bound, -2 derives the other side
// from the aspect ratio and makes it even: 1000 x 501 at width 640 becomes 640 x 320. With both
// bounds, the picture is fitted inside the box: 1000 x 1000 becomes 480 x 480.
TEST(ConvertNames, AnimatedArgumentsAndScaleFilter) {
  EXPECT_EQ(animated_scale_filter(640, std::nullopt), "scale='min(iw,640)':-2:flags=lanczos");
  EXPECT_EQ(animated_scale_filter(std::nullopt, 480), "scale=-2:'min(ih,480)':flags=lanczos");
  EXPECT_EQ(animated_scale_filter(640, 480),
            "scale='min(iw,640)':'min(ih,480)':force_original_aspect_ratio=decrease:flags=lanczos");
  const std::string scale = animated_scale_filter(640, std::nullopt);
  using V = std::vector<std::string>;
  // The scaled stream is split because it is used twice, once to build the palette and once to be
  // drawn with it. The quality of 80 leaves no trace in a GIF's arguments.
  EXPECT_EQ(animated_ffmpeg_args("gif", "s", "d", scale, 80),
            (V{"-y", "-f", "apng", "-i", "s", "-vf",
               scale + ",split[s0][s1];[s0]palettegen=reserve_transparent=1[p];[s1][p]paletteuse=new=1", "-loop", "0",
               "d"}));
  // An empty scale drops -vf altogether, and the quality of 255 is capped at 100.
  EXPECT_EQ(animated_ffmpeg_args("webp", "s", "d", "", 255),
            (V{"-y", "-f", "apng", "-i", "s", "-fps_mode:v", "passthrough", "-loop", "0", "-c:v", "libwebp_anim",
               "-lossless", "1", "-compression_level", "4", "-q:v", "100", "d"}));
  // APNG takes -plays where the others take -loop; 0 repeats forever in each. The second -f sets
  // the output format, so it does not depend on the destination's extension.
  EXPECT_EQ(animated_ffmpeg_args("apng", "s", "d", scale, 80),
            (V{"-y", "-f", "apng", "-i", "s", "-vf", scale, "-plays", "0", "-f", "apng", "d"}));
}

}  // namespace
}  // namespace lumora::test
