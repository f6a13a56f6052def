// The conversion of one file: the route by extensions, the still route with its orientation, fit
// and writers, and the benchmark lines.
#include <vips/vips8>

#include <oneapi/tbb/task_arena.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include <fmt/format.h>

#include "batch/convert.hpp"
#include "core/diagnostics.hpp"
#include "core/path_keys.hpp"
#include "imaging/imaging.hpp"
#include "media/media.hpp"
#include "metadata/metadata.hpp"
#include "thumbs/thumbs.hpp"

namespace lumora {

namespace fs = std::filesystem;
using vips::VImage;
using Clock = std::chrono::steady_clock;

namespace {

// Turns one source file into one destination file. convert_one takes both extensions in lower
// case, picks one of three routes, traces the choice and hands over. The still route decodes,
// turns the pixels upright, shrinks them into the bounds and only then creates a staged output, so
// a failed decode leaves nothing on disk. The still and HEIC routes write to the staged path, and
// the destination appears only through commit. Benchmark times are taken only when the switch is
// on, and the still route is the one that reports them.
std::uint64_t ms_between(Clock::time_point from, Clock::time_point to) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
  return static_cast<std::uint64_t>(ns / 1'000'000);
}

std::string some(std::optional<std::uint64_t> v) { return v ? fmt::format("Some({})", *v) : std::string("None"); }

// oneTBB gives a negative index to a thread that has joined no arena yet; 0 is a real slot, so the
// test is >= 0.
std::string worker_index() {
  const int index = tbb::this_task_arena::current_thread_index();
  return index >= 0 ? fmt::format("Some({})", index) : std::string("None");
}

std::string opt_bound(std::optional<std::uint32_t> v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

/// Writes a buffer to a file that exists (the staged output), truncating it.
ConvertResult<void> write_buffer(const fs::path& path, const void* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  // Flushing here brings a full disk to light while the stream can still be checked; the
  // destructor would swallow that error.
  if (out) out.flush();
  if (!out) {
    // Streams do not promise to set errno, so a failure that leaves it at 0 is reported as EIO.
    const int code = errno ? errno : EIO;
    return std::unexpected(fmt::format("{} (os error {})", std::system_category().message(code), code));
  }
  return {};
}

// Filled only in a benchmark run. Otherwise total_start stays at the clock's epoch and is not
// read.
struct StillTimes {
  Clock::time_point total_start;
  std::optional<std::uint64_t> decode_ms, resize_ms;
};

ConvertResult<void> still_route(const fs::path& source, const fs::path& destination, std::string_view s,
                                std::string_view t, const ConvertOptions& options, StillTimes times) {
  const bool bench = convert_bench_enabled();
  const auto decode_start = bench ? Clock::now() : Clock::time_point{};
  const bool jpeg_target = t == "jpg" || t == "jpeg";
  auto decoded = decode_to_pixel_buffer(source);
  if (!decoded) return std::unexpected(decoded.error());
  VImage image = *decoded;
  {
    // The turn the library shows the picture with: the EXIF orientation of whatever container the
    // file is (a PNG's eXIf chunk, a TIFF's or WebP's EXIF), none for a HEIF the decoder turned.
    const std::uint8_t orientation = orientation_still_due(image, source.native());
    if (debug_enabled()) {
      // A JPEG counts as applied even at orientation 1, while a PNG at 1 logs <n/a> and false.
      const bool applied = orientation != 1 || s == "jpg" || s == "jpeg";
      write_diag_line(fmt::format("[convert-orient] src={} orientation={} applied={}", path_lossy_text(source),
                                  applied ? std::to_string(orientation) : std::string("<n/a>"), applied));
    }
    image = apply_exif_orientation(image, orientation);
    // The pixels stand upright now; a PNG, TIFF, WebP or HEIF that keeps the metadata must say
    // so, in its EXIF and its XMP, or a viewer turns the picture a second time.
    const bool tagged = image.get_typeof(VIPS_META_ORIENTATION) != 0 && image.get_int(VIPS_META_ORIENTATION) != 1;
    // The tag can need rewriting when no turn was due: a HEIF already turned by its decoder gives
    // orientation 1 here while its EXIF may still say 6.
    if (orientation != 1 || tagged) image = with_upright_metadata(image);
  }
  Clock::time_point fit_start;
  if (bench) {
    fit_start = Clock::now();
    times.decode_ms = ms_between(decode_start, fit_start);
  }
  // Runs after the turn, so the bounds apply to the picture as seen. A 4000x3000 source with
  // orientation 6 stands at 3000x4000; max_w 1500 alone gives a ratio of 0.5 and 1500x2000, where
  // fitting first would give 1125x1500.
  image = fit_into_bounds(image, options.max_w, options.max_h);
  if (bench) times.resize_ms = ms_between(fit_start, Clock::now());

  // From here each early return drops the temporary file through the destructor, until commit
  // takes over.
  auto staged = StagedOutput::create(destination);
  if (!staged) return std::unexpected(staged.error());
  const std::string src_text = path_lossy_text(source), dst_text = path_lossy_text(destination);

  if (bench && jpeg_target) {
    // The in-memory path: encoding and writing timed apart.
    const auto encode_start = Clock::now();
    // The encoder allocates this buffer and the code here owns it. It stays null when encoding
    // fails, so that return has nothing to free.
    void* buffer = nullptr;
    std::size_t length = 0;
    // Colours come first: in_srgb uses a CMYK profile only while the picture has four colour
    // bands, and would drop it unconverted after a reduction to RGB.
    const VImage rgb = to_rgb8(with_target_colours(image, t));
    // The step may run twice, since run_library_step repeats a failed one alone to get its own
    // error text.
    auto encoded = run_library_step([&] {
      rgb.write_to_buffer(".jpg", &buffer, &length,
                          VImage::option()->set("Q", std::clamp<int>(options.quality, 1, 100))->set("strip", true));
    });
    if (!encoded) return encoded;
    const auto write_start = Clock::now();
    auto written = write_buffer(staged->path(), buffer, length);
    // Freed before the result is checked, so a failed write does not leak it.
    g_free(buffer);
    if (!written) return written;
    // Taken before the commit, so write_ms and total_ms leave out the final move; the other branch
    // includes it.
    const auto end = Clock::now();
    if (auto commit = staged->commit(); !commit) return commit;
    write_diag_line(fmt::format(
        "[convert_bench] src={} dst={} decode_ms={} resize_ms={} encode_ms={} write_ms={} total_ms={} out_ext={} q={} "
        "max_w={} max_h={} turbojpeg=false tid={}",
        src_text, dst_text, some(times.decode_ms), some(times.resize_ms), ms_between(encode_start, write_start),
        ms_between(write_start, end), ms_between(times.total_start, end), t, options.quality,
        opt_bound(options.max_w), opt_bound(options.max_h), worker_index()));
    return {};
  }

  const auto write_start = bench ? Clock::now() : Clock::time_point{};
  // Writes to the staged path but names the real destination in errors. The lossy_source answer
  // matters only for WebP, which is saved lossless unless the source was lossy.
  auto result = save_by_extension(staged->path(), destination, t, image, options.quality, lossy_source(source));
  if (result) result = staged->commit();
  if (bench) {
    const auto end = Clock::now();
    write_diag_line(fmt::format(
        "[convert_bench] src={} dst={} decode_ms={} resize_ms={} encode_write_ms={} total_ms={} out_ext={} q={} "
        "max_w={} max_h={} turbojpeg=false tid={}",
        src_text, dst_text, some(times.decode_ms), some(times.resize_ms), some(ms_between(write_start, end)),
        some(ms_between(times.total_start, end)), t, options.quality, opt_bound(options.max_w),
        opt_bound(options.max_h), worker_index()));
  }
  return result;
}

}  // namespace

ConvertResult<void> convert_one(shell::App& app, const fs::path& source, const fs::path& destination,
                                const ConvertOptions& options) {
  StillTimes times;
  // Started before libvips, so the total of a first conversion includes the library's start.
  if (convert_bench_enabled()) times.total_start = Clock::now();
  ensure_vips_started();
  const std::string s = convert_extension(source), t = convert_extension(destination);
  // Goes into the trace only; the route does not depend on it.
  const std::string animated_kind = animated_output_kind(options.format, t);
  const auto is_one_of = [](std::string_view v, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), v) != set.end();
  };
  std::string_view route = "still_image";
  // Tested before the animated route, so an AVIF bound for GIF or PNG goes to convert_heic_route,
  // which has its own ffmpeg run for it.
  if (is_one_of(s, {"heic", "heif", "avif"})) route = "heic_avif_ffmpeg";
  // A still picture makes a still GIF or WebP; an animation keeps its frames.
  else if (takes_animated_route(source, s, t)) route = "animated_ffmpeg";
  // Written before the work starts, so a conversion that fails still leaves its route in the
  // trace.
  write_convert_trace(app, fmt::format("convert_one src={} dst={} opt.format={} target_ext={} src_ext={} "
                                       "animated_out_kind={} route={}",
                                       path_lossy_text(source), path_lossy_text(destination), options.format, t, s,
                                       animated_kind, route));
  if (route == "animated_ffmpeg") return convert_animated_ffmpeg(app, source, destination, options);
  if (route == "heic_avif_ffmpeg") {
    auto staged = StagedOutput::create(destination);
    if (!staged) return std::unexpected(staged.error());
    auto result = convert_heic_route(app, source, *staged, s, t, options);
    if (!result) return result;
    return staged->commit();
  }
  return still_route(source, destination, s, t, options, times);
}

}  // namespace lumora
