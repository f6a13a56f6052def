// The MP4 layout probe: synthesized box layouts at the window edges, ffmpeg's own files, and the
// ffprobe line with stand-in programs (one of which never ends).
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "media/media_fixtures.hpp"
#include "media/playback_internal.hpp"

namespace lumora::test {
namespace {

/// A box header: the 32-bit size field and the type.
std::string box_header(std::uint32_t size, std::string_view kind) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xFF);
  return out + std::string(kind);
}

/// A whole box of `size` bytes (header and filler).
std::string box(std::uint32_t size, std::string_view kind) { return box_header(size, kind) + std::string(size - 8, 'x'); }

/// Writes `head` at the start and `tail` at the end of a (sparse) file of `size` bytes.
void write_layout(const fs::path& file, std::uint64_t size, const std::string& head, const std::string& tail = {}) {
  write_text(file, "");
  fs::resize_file(file, size);
  std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
  out.write(head.data(), static_cast<std::streamsize>(head.size()));
  out.seekp(static_cast<std::streamoff>(size - tail.size()));
  out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
}

const std::string W1 = "moov atom を検出できませんでした（非 MP4 または破損の可能性）";
const std::string W2 = "streaming optimized ではない可能性（moov がファイル後方）— PENTAX 等は faststart remux を検討";
const std::string W3 = "streaming optimized ではない可能性（moov が mdat より後ろ）— faststart remux を検討";

nlohmann::ordered_json json_of(const Mp4LayoutReport& report) {
  nlohmann::ordered_json out;
  to_json(out, report);
  return out;
}

TEST(Mp4Probe, SynthesizedLayouts) {
  MediaTempDir dir;
  constexpr std::uint64_t kMiB = 1024 * 1024;
  const std::string ftyp = box(24, "ftyp");
  std::string mdat64 = box_header(1, "mdat") + std::string(8, '\0');

  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    Mp4LayoutReport want;
  };
  const std::uint64_t camera = 24 + 10 * kMiB + 300;
  const std::uint64_t large = 20 * kMiB;
  const Case cases[] = {
      {"faststart.mp4", [&](const fs::path& f) { write_text(f, ftyp + box(200, "moov") + box(1000, "mdat")); },
       {true, 1224, 24, 200, 224, true, true, true, "faststart-like", std::nullopt, std::nullopt}},
      {"clip.MP4", [&](const fs::path& f) { write_text(f, ftyp + box(200, "moov") + box(1000, "mdat")); },
       {true, 1224, 24, 200, 224, true, true, true, "faststart-like", std::nullopt, std::nullopt}},
      {"camera.mov",
       [&](const fs::path& f) { write_layout(f, camera, ftyp + box_header(10 * kMiB, "mdat"), box(300, "moov")); },
       {true, camera, camera - 300, 300, 24, false, false, false, "moov-after-mdat", W3, std::nullopt}},
      {"large.mp4", [&](const fs::path& f) { write_layout(f, large, ftyp + mdat64, box(300, "moov")); },
       {true, large, large - 300, 300, std::nullopt, std::nullopt, false, false, "moov-at-tail", W2, std::nullopt}},
      {"moov-first.m4v", [&](const fs::path& f) { write_text(f, ftyp + box(200, "moov") + mdat64 + std::string(900, 'y')); },
       {true, 1140, 24, 200, std::nullopt, std::nullopt, true, false, "unknown-layout", std::nullopt, std::nullopt}},
      // the head window alone, and one byte more: the tail read finds a moov off the box boundaries
      {"head-only.mp4", [&](const fs::path& f) { write_layout(f, 524'288, std::string(1000, '\0') + box(100, "moov")); },
       {true, 524'288, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, false, "moov-not-found", W1,
        std::nullopt}},
      {"head-and-tail.mp4",
       [&](const fs::path& f) { write_layout(f, 524'289, std::string(1000, '\0') + box(100, "moov")); },
       {true, 524'289, 1000, 100, std::nullopt, std::nullopt, true, false, "unknown-layout", std::nullopt,
        std::nullopt}},
      // the byte scan never looks at the last 8 bytes of the tail window
      {"moov-in-last-8.mp4", [&](const fs::path& f) { write_layout(f, 600'000, std::string(8, '\0'), box_header(8, "moov")); },
       {true, 600'000, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, false, "moov-not-found", W1,
        std::nullopt}},
      {"moov-in-last-9.mp4",
       [&](const fs::path& f) { write_layout(f, 600'000, std::string(8, '\0'), box_header(8, "moov") + "z"); },
       {true, 600'000, 600'000 - 9, 8, std::nullopt, std::nullopt, false, false, "moov-at-tail", W2, std::nullopt}},
      {"size-zero.mp4", [&](const fs::path& f) { write_text(f, box_header(0, "moov") + std::string(100, 'x')); },
       {true, 108, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, false, "moov-not-found", W1,
        std::nullopt}},
      {"size-one.mp4", [&](const fs::path& f) { write_text(f, box_header(1, "moov") + std::string(100, 'x')); },
       {true, 108, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, false, "moov-not-found", W1,
        std::nullopt}},
      {"empty.mp4", [&](const fs::path& f) { write_text(f, ""); },
       {true, 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, false, "moov-not-found", W1,
        std::nullopt}},
      {"clip.webm", [&](const fs::path& f) { write_text(f, ftyp + box(200, "moov")); },
       {false, 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, false, "not-mp4", std::nullopt,
        std::nullopt}},
      {"noext", [&](const fs::path& f) { write_text(f, ftyp + box(200, "moov")); },
       {false, 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, false, "not-mp4", std::nullopt,
        std::nullopt}},
      {"missing.mov", [](const fs::path&) {},
       {true, 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, false, "probe-error",
        "metadata: No such file or directory (os error 2)", std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(dir / c.name);
    EXPECT_EQ(json_of(probe_mp4_layout_with(dir / c.name, std::nullopt)).dump(), json_of(c.want).dump());
  }
}

TEST(Mp4Probe, FfmpegFilesWithAndWithoutFaststart) {
  MediaTempDir dir;
  for (bool faststart : {false, true}) {
    SCOPED_TRACE(faststart);
    const fs::path clip = dir / (faststart ? "fast.mp4" : "plain.mp4");
    std::vector<std::string> args{"-f", "lavfi", "-i", "testsrc=duration=1:size=64x48:rate=10", "-c:v", "libx264",
                                  "-pix_fmt", "yuv420p"};
    if (faststart) args.insert(args.end(), {"-movflags", "+faststart"});
    args.push_back(clip.string());
    make_with_ffmpeg(args);
    auto report = probe_mp4_layout_with(clip, fs::path("/usr/bin/ffprobe"));
    EXPECT_EQ(report.layout_hint, faststart ? "faststart-like" : "moov-after-mdat");
    EXPECT_EQ(report.streaming_friendly, faststart);
    EXPECT_EQ(report.moov_before_mdat, std::optional<bool>(faststart));
    // The probe's entry list names the tags inside the format section, where ffprobe 5.1 finds
    // none: only the format name comes back.
    EXPECT_EQ(report.ffprobe_line, "format_name=mov,mp4,m4a,3gp,3g2,mj2");
  }
}

TEST(Mp4Probe, TheFfprobeLineFromStandInPrograms) {
  MediaTempDir dir;
  write_text(dir / "clip.mp4", box(24, "ftyp") + box(100, "moov") + box(100, "mdat"));
  const struct {
    const char* name;
    std::string script;
    std::optional<std::string> line;
  } cases[] = {
      {"two lines", "printf 'a=1\\r\\nb=2\\n'", "a=1\r | b=2"},
      {"padded", "printf '  only \\n\\n'", "only"},
      {"blank", "printf ' \\n'", std::nullopt},
      {"failing", "echo partial; exit 1", std::nullopt},
      {"stderr only", "echo noise >&2", std::nullopt},
      // never ends: killed after its time limit, and the report comes back without the line
      {"hanging", "exec sleep 600", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_script(dir / "ffprobe", c.script);
    auto report = probe_mp4_layout_with(dir / "clip.mp4", dir / "ffprobe");
    EXPECT_EQ(report.ffprobe_line, c.line);
    EXPECT_EQ(report.layout_hint, "faststart-like");
  }
  auto missing = probe_mp4_layout_with(dir / "clip.mp4", dir / "no-such-ffprobe");
  EXPECT_EQ(missing.ffprobe_line, std::nullopt);
  // The stand-in received exactly the probe's arguments.
  write_script(dir / "ffprobe", "printf '%s|' \"$@\"");
  EXPECT_EQ(probe_mp4_layout_with(dir / "clip.mp4", dir / "ffprobe").ffprobe_line,
            "-v|error|-show_entries|format=format_name,format_tags=major_brand,minor_version|-of|"
            "default=noprint_wrappers=1|" +
                (dir / "clip.mp4").string() + "|");
}

TEST(Mp4Probe, BoxWalkAndMoovSearch) {
  auto bytes = [](const std::string& s) {
    return std::vector<std::uint8_t>(s.begin(), s.end());
  };
  // A box that runs past the buffer is still listed; the walk stops after it.
  auto walked = parse_mp4_boxes(bytes(box(16, "ftyp") + box_header(1000, "mdat") + "zz"), 100);
  ASSERT_EQ(walked.size(), 2u);
  EXPECT_EQ(walked[1].kind, "mdat");
  EXPECT_EQ(walked[1].offset, 116u);
  EXPECT_EQ(walked[1].size, 1000u);
  // A type that is not UTF-8 names no box.
  auto odd = parse_mp4_boxes(bytes(box_header(8, "\xFFmoo")), 0);
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_NE(odd[0].kind, "moov");
  // The scan skips headers whose size field is below 8.
  EXPECT_EQ(find_moov_box(bytes(std::string(4, '\0') + box_header(4, "moov") + "xxxx"), 5), std::nullopt);
  auto found = find_moov_box(bytes(std::string(4, '\0') + "pad" + box_header(9, "moov") + "xx"), 5);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, 12u);
  EXPECT_EQ(found->second, 9u);
}

}  // namespace
}  // namespace lumora::test
