// The animated route: animated PNG sources through ffmpeg, GIF and WebP sources through libvips
// (animated_frames.cpp), to animated GIF, WebP or APNG, written under a staged name and checked
// before they take the destination's name.
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "batch/convert.hpp"
#include "core/path_keys.hpp"

namespace lumora {

namespace fs = std::filesystem;

namespace {

// GIF frames hold at most 256 colours, so the picture stream is split: one copy builds the
// palette, with an entry kept for transparent pixels, and the other is drawn with it.
constexpr std::string_view kPaletteFilter =
    "split[s0][s1];[s0]palettegen=reserve_transparent=1[p];[s1][p]paletteuse=new=1";

/// The extensions a kind's container may carry: an animation is never written under a name that
/// promises other bytes.
bool extension_fits_kind(std::string_view kind, std::string_view ext) {
  // The comparison is exact, so the extension must come lower-cased and without its dot; a kind
  // other than "gif" and "webp" is held to the PNG names.
  if (kind == "gif") return ext == "gif";
  if (kind == "webp") return ext == "webp";
  return ext == "png" || ext == "apng";
}

}  // namespace

std::string animated_scale_filter(std::optional<std::uint32_t> max_w, std::optional<std::uint32_t> max_h) {
  // The min() keeps small pictures from being enlarged, and its quotes keep ffmpeg from reading
  // the comma as the end of the filter. A 1000x800 source under 500x500 first asks for 500x500,
  // then the "decrease" rule makes it 500x400.
  if (max_w && max_h)
    return fmt::format("scale='min(iw,{})':'min(ih,{})':force_original_aspect_ratio=decrease:flags=lanczos", *max_w,
                       *max_h);
  // -2 derives the other side from the aspect ratio and rounds it to an even number: 1001x501
  // limited to a width of 500 becomes 500x250.
  if (max_w) return fmt::format("scale='min(iw,{})':-2:flags=lanczos", *max_w);
  if (max_h) return fmt::format("scale=-2:'min(ih,{})':flags=lanczos", *max_h);
  // Empty stands for no limit at all; animated_ffmpeg_args then leaves the scale out.
  return {};
}

std::vector<std::string> animated_ffmpeg_args(std::string_view kind, const std::string& source,
                                              const std::string& output, const std::string& scale,
                                              std::uint8_t quality) {
  // Options before -i apply to the input: the forced demuxer reads every frame where a .png name
  // would select the still-image reader. -y keeps ffmpeg from asking before it writes over the
  // output.
  std::vector<std::string> args{"-y", "-f", "apng", "-i", source};
  if (kind == "gif") {
    args.push_back("-vf");
    // Scaling goes first, so that the palette is built from the colours of the resized frames.
    args.push_back(scale.empty() ? std::string(kPaletteFilter) : scale + "," + std::string(kPaletteFilter));
    args.insert(args.end(), {"-loop", "0", output});
    return args;
  }
  if (!scale.empty()) args.insert(args.end(), {"-vf", scale});
  if (kind == "webp") {
    // Passthrough keeps the source's frames and timestamps instead of duplicating or dropping some
    // to even out the rate. With -lossless 1 the quality sets the compression effort, not the
    // loss; a value of 255 is passed as 100.
    args.insert(args.end(), {"-fps_mode:v", "passthrough", "-loop", "0", "-c:v", "libwebp_anim", "-lossless", "1",
                             "-compression_level", "4", "-q:v", std::to_string(std::min<int>(quality, 100)), output});
  } else {
    // The output format is named because a .png name would select the still-image writer; -plays 0
    // repeats without end.
    args.insert(args.end(), {"-plays", "0", "-f", "apng", output});
  }
  return args;
}

ConvertResult<void> convert_animated_ffmpeg(shell::App& app, const fs::path& source, const fs::path& destination,
                                            const ConvertOptions& options) {
  const std::string dst_ext = convert_extension(destination);
  const std::string src_text = path_lossy_text(source), dst_text = path_lossy_text(destination);
  const std::string scale = animated_scale_filter(options.max_w, options.max_h);
  const std::string kind = animated_output_kind(options.format, dst_ext);
  write_convert_trace(app, fmt::format("convert_animated_ffmpeg src={} dst={} opt.format={} dst_ext={} out_kind={}",
                                       src_text, dst_text, options.format, dst_ext, kind));

  // A source that cannot be read fails the check like one without acTL.
  std::ifstream in(source, std::ios::binary);
  const std::string bytes = in ? std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())
                               : std::string();
  // The leading bytes choose the branch, not the source's extension: a GIF named .png still goes
  // through libvips.
  if (const MagicKind magic = classify_magic(bytes); !in.bad() && (magic.is_gif || magic.is_webp)) {
    if (!extension_fits_kind(kind, dst_ext)) return std::unexpected(cannot_write_text(dst_ext, destination));
    auto staged = StagedOutput::create(destination);
    if (!staged) return std::unexpected(staged.error());
    if (auto written = convert_animated_frames(app, source, *staged, kind, options); !written) return written;
    if (auto checked = verify_magic(app, staged->path(), kind, destination); !checked) return checked;
    if (auto frames = verify_frames(app, source, staged->path(), kind, destination); !frames) return frames;
    return staged->commit();
  }
  if (in.bad() || !has_actl_chunk(bytes))
    return std::unexpected(fmt::format("NOT_APNG: input has no acTL ({})", src_text));
  // A count that cannot be read does not refuse the source here; verify_frames counts again after
  // the run and fails if it still has no number.
  if (auto frames = count_apng_frames(app, source); frames && *frames <= 1)
    return std::unexpected(fmt::format("NOT_APNG: ffmpeg read only {} frame(s) with -f apng ({})", *frames, src_text));
  if (!extension_fits_kind(kind, dst_ext)) return std::unexpected(cannot_write_text(dst_ext, destination));

  auto staged = StagedOutput::create(destination);
  if (!staged) return std::unexpected(staged.error());
  // The argument vector carries the paths' own bytes: a name that is not UTF-8 still names its file.
  const auto args = animated_ffmpeg_args(kind, source.string(), staged->path().string(), scale, options.quality);
  write_convert_trace(app, fmt::format("ffmpeg_cmd {}: ffmpeg {}", kind, fmt::join(args, " ")));
  // The batch lock is free again when this returns. verify_frames may take it to count frames, so
  // it cannot move inside the locked run.
  if (auto run = run_ffmpeg_sidecar(app, args); !run) return run;
  if (auto magic = verify_magic(app, staged->path(), kind, destination); !magic) return magic;
  if (auto frames = verify_frames(app, source, staged->path(), kind, destination); !frames) return frames;
  // Reached after both checks have passed: each failure above returns before the commit.
  return staged->commit();
}

}  // namespace lumora
