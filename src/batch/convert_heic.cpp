// The HEIC route of one conversion: HEIC, HEIF and AVIF sources through ffmpeg (a temporary JPEG),
// with libheif standing in where this ffmpeg cannot read the HEIF container, and AVIF sources
// bound for GIF or PNG converted by ffmpeg whole.
#include <unistd.h>

#include <vips/vips8>

#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "batch/convert.hpp"
#include "core/path_keys.hpp"
#include "imaging/imaging.hpp"
#include "media/media.hpp"

namespace lumora {

namespace fs = std::filesystem;
using vips::VImage;

namespace {

/// Removes the temporary JPEG on every way out.
struct TempFile {
  fs::path path;
  ~TempFile() {
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
  }
};

/// AVIF to GIF or APNG in one ffmpeg run. This ffmpeg shows a still AVIF as the single stream
/// 0:0, so stream 0:1 is mapped only where the file has it.
ConvertResult<void> avif_whole(shell::App& app, const fs::path& source, const StagedOutput& staged,
                               std::string_view target_ext, const ConvertOptions& options) {
  const std::string f = normalized_format(options.format);
  const bool gif = f == "gif" || (f != "apng" && target_ext != "png");
  if (gif ? target_ext != "gif" : target_ext != "png")
    return std::unexpected(cannot_write_text(target_ext, staged.destination()));
  const std::string map = ffprobe_stream_count(app, source) >= 2 ? "0:1" : "0:0";
  const std::string src = source.string(), dst = staged.path().string();
  std::vector<std::string> args =
      gif ? std::vector<std::string>{"-y", "-i", src, "-map", map, "-vf",
                                     "format=yuv420p,split[s0][s1];[s0]palettegen=reserve_transparent=1[p];[s1][p]"
                                     "paletteuse=new=1",
                                     "-loop", "0", dst}
          : std::vector<std::string>{"-y", "-i", src, "-map", map, "-vf", "format=yuv420p", "-plays", "0", "-f", "apng", dst};
  return run_ffmpeg_sidecar(app, args);
}

/// The first picture as the temporary JPEG of ffmpeg, decoded; libheif for HEIC and HEIF when both
/// ffmpeg runs fail.
ConvertResult<VImage> decode_through_ffmpeg(shell::App& app, const fs::path& source, std::string_view s) {
  const bool heif_container = s == "heic" || s == "heif";
  const std::string failed = fmt::format("{} の変換に失敗しました（ffmpeg{}）", s, heif_container ? " / libheif" : "");
  const auto through_libheif = [&]() -> ConvertResult<VImage> {
    auto image = [&] {
      // The decoder's warnings (its "bad seek" lines) must not reach another file's failed step.
      const LibraryStepShare shared;
      return decode_heif_file(source);
    }();
    if (!image) return std::unexpected(failed);
    return *image;
  };
  // Once this ffmpeg has proved unable to read the container, later files go to libheif directly.
  if (heif_container && heif_route_skips_ffmpeg()) return through_libheif();

  auto dir = media_temp_dir();
  if (!dir) return std::unexpected("ffmpeg出力読み込み失敗: " + dir.error());
  TempFile temp{*dir / fmt::format("lumora_conv_{}_{}_{}.jpg", ::getpid(), unix_nanos_text(), ffmpeg_temp_seq.fetch_add(1))};
  const auto args_for = [&](bool force_heif) {
    auto args = heic_ffmpeg_args(source, temp.path, force_heif);
    auto q = std::find(args.begin(), args.end(), "-q:v");
    if (q != args.end() && q + 1 != args.end()) *(q + 1) = "2";
    return args;
  };
  if (!run_ffmpeg_sidecar(app, args_for(false)) && !run_ffmpeg_sidecar(app, args_for(true))) {
    if (!heif_container) return std::unexpected(failed);
    auto image = through_libheif();
    if (image) note_ffmpeg_cannot_read_heif();
    return image;
  }
  std::ifstream in(temp.path, std::ios::binary);
  if (!in) {
    const int code = errno ? errno : EIO;
    return std::unexpected(
        fmt::format("ffmpeg出力読み込み失敗: {} (os error {})", std::system_category().message(code), code));
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  std::error_code ec;
  fs::remove(temp.path, ec);
  if (bytes.empty()) return std::unexpected(fmt::format("{} の変換に失敗しました（空の出力）", s));
  std::optional<VImage> decoded;
  auto step = run_library_step([&] { decoded = VImage::new_from_buffer(bytes.data(), bytes.size(), "").copy_memory(); });
  if (!step) return std::unexpected("ffmpeg出力のデコード失敗: " + step.error());
  return *decoded;
}

}  // namespace

ConvertResult<void> convert_heic_route(shell::App& app, const fs::path& source, const StagedOutput& staged,
                                       std::string_view source_ext, std::string_view target_ext,
                                       const ConvertOptions& options) {
  if (source_ext == "avif" && (target_ext == "gif" || target_ext == "png"))
    return avif_whole(app, source, staged, target_ext, options);
  auto image = decode_through_ffmpeg(app, source, source_ext);
  if (!image) return std::unexpected(image.error());
  // Both decoders hand over the picture turned as the container says; the EXIF it carries may
  // still say 6, and a PNG, TIFF or HEIF that keeps it would be turned a second time by a viewer.
  const VImage upright = with_upright_metadata(*image);
  const VImage fitted = fit_into_bounds(upright, options.max_w, options.max_h);
  return save_by_extension(staged.path(), staged.destination(), target_ext, fitted, options.quality,
                           lossy_source(source));
}

}  // namespace lumora
