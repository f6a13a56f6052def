// The checks of animated conversion: whether a source is animated (the acTL walk, libvips's page
// count), the leading bytes and the frame count of what was written.
#include <vips/vips8>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "batch/convert.hpp"
#include "core/path_keys.hpp"
#include "imaging/imaging.hpp"
#include "media/media.hpp"

namespace lumora {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};

// The caller guarantees four bytes from `at`. The cast to unsigned char stops sign extension,
// which would turn 0x89 into 0xFFFFFF89. The bytes 00 00 01 02 give 258.
std::uint32_t be32(std::string_view bytes, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

ConvertResult<std::string> read_whole(const fs::path& path) {
  // Cleared first, so that an error left by an earlier call is not reported as this one's; a
  // stream that fails without setting errno is reported as EIO.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  const auto failure = [] {
    const int code = errno ? errno : EIO;
    return fmt::format("{} (os error {})", std::system_category().message(code), code);
  };
  if (!in) return std::unexpected(failure());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(failure());
  return bytes;
}

const char* flag(bool v) { return v ? "true" : "false"; }

/// ffprobe's decoded-frame count of the first video stream; 0 when it cannot say.
std::uint32_t ffprobe_frame_count(shell::App& app, const fs::path& path) {
  auto ffprobe = resolve_ffprobe(app);
  if (!ffprobe) return 0;
  // -count_frames makes ffprobe decode the stream and count, instead of trusting a number in the
  // header; the output format leaves the bare value without key or section.
  auto run = run_process_capture(*ffprobe,
                                 {"-hide_banner", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                  "-show_entries", "stream=nb_read_frames", "-of",
                                  "default=nokey=1:noprint_wrappers=1", path.string()},
                                 kFfmpegTimeLimit);
  if (!run || run->status != 0) return 0;
  const std::string_view text = trim_unicode_whitespace(run->out);
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number: "N/A" or "12 x" counts as unknown, not as a partial value.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

}  // namespace

// Steps from chunk to chunk: four bytes of length, four of type, the body and four of CRC. An IHDR
// at offset 8 with a body of 13 leads to 8 + 12 + 13 = 33. The walk does not stop at IEND but runs
// to the end of the bytes.
bool has_actl_chunk(std::string_view bytes) {
  if (bytes.size() < 8 || !bytes.starts_with(kPngSignature)) return false;
  std::uint64_t offset = 8;
  while (offset + 12 <= bytes.size()) {
    if (bytes.substr(offset + 4, 4) == "acTL") return true;
    // The sum is taken in 64 bits, so a length near 4 GB cannot wrap round and send the walk
    // backwards; it ends the loop instead.
    const std::uint64_t next = offset + 12 + be32(bytes, offset);
    if (next <= offset) break;
    offset = next;
  }
  return false;
}

bool is_animated_png_file(const fs::path& path) {
  // The walk reads chunk heads only and seeks past their bodies.
  std::ifstream in(path, std::ios::binary);
  char head[8];
  if (!in.read(head, 8) || std::string_view(head, 8) != kPngSignature) return false;
  // A cut file ends the loop through a failed read and counts as not animated.
  while (in.read(head, 8)) {
    const std::string_view type(head + 4, 4);
    if (type == "acTL") return true;
    if (type == "IEND") return false;
    // The extra 4 skips the CRC. The length is widened before the sum, so a large one stays a
    // forward seek.
    in.seekg(static_cast<std::streamoff>(be32(std::string_view(head, 8), 0)) + 4, std::ios::cur);
  }
  return false;
}

bool is_animated_source(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Twelve bytes reach the "WEBP" mark at offset 8. A shorter or unreadable file passes on just
  // the bytes that gcount reports and matches no kind it lacks the mark for.
  char head[12] = {};
  in.read(head, sizeof head);
  const MagicKind magic = classify_magic(std::string_view(head, static_cast<std::size_t>(in.gcount())));
  if (magic.is_png) return is_animated_png_file(path);
  // The page count of libvips serves GIF as well as WebP; a single page is a still picture.
  return (magic.is_gif || magic.is_webp) && webp_frame_count(path) >= 2;
}

bool takes_animated_route(const fs::path& source, std::string_view source_ext, std::string_view target_ext) {
  const auto one_of = [](std::string_view v, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), v) != set.end();
  };
  // Only the animated route writes (or refuses) an .apng name.
  if (target_ext == "apng") return true;
  // Only these sources can hold an animation: other files are never read here.
  if (!one_of(source_ext, {"png", "apng", "gif", "webp"}) || !is_animated_source(source)) return false;
  // An animation keeps its frames in every container that holds them; one bound for JPEG from
  // an animated container is refused there, an animated .png gives its first frame.
  return one_of(source_ext, {"gif", "webp", "apng"}) || one_of(target_ext, {"gif", "webp", "png"});
}

MagicKind classify_magic(std::string_view bytes) {
  MagicKind kind;
  kind.is_gif = bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a");
  // Six of the eight signature bytes are enough here, which matches the smallest size that
  // verify_magic lets through.
  kind.is_png = bytes.starts_with(kPngSignature.substr(0, 6));
  // Bytes 4 to 7 hold the RIFF size and are skipped. The length test comes first because substr
  // throws when its start lies past the end.
  kind.is_webp = bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP";
  return kind;
}

// `path` is the file that is read, `shown` the name that appears in the trace and in the mismatch
// message: callers pass the staged file and the final destination.
ConvertResult<void> verify_magic(shell::App& app, const fs::path& path, std::string_view kind, const fs::path& shown) {
  auto bytes = read_whole(path);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() < 6) return std::unexpected(std::string("出力が空です"));
  const MagicKind found = classify_magic(*bytes);
  bool ok = true;
  // For "apng" this proves a PNG and no more; whether the animation survived is left to
  // verify_frames.
  if (kind == "gif") ok = found.is_gif;
  else if (kind == "apng") ok = found.is_png && !found.is_gif;
  else if (kind == "webp") ok = found.is_webp;
  write_convert_trace(app, fmt::format("verify_magic path={} expected={} is_gif={} is_png={} is_webp={} ok={}",
                                       path_lossy_text(shown), kind, flag(found.is_gif), flag(found.is_png),
                                       flag(found.is_webp), flag(ok)));
  if (ok) return {};
  const char* actual = found.is_gif ? "GIF" : found.is_png ? "PNG/APNG" : found.is_webp ? "WebP" : "unknown";
  return std::unexpected(
      fmt::format("出力形式が一致しません（指定={} 実体={} ファイル={}）", kind, actual, path_lossy_text(shown)));
}

// Gives 1 for an image without a page field and 0 when the file cannot be read, so callers can
// tell a still picture from a failure.
std::uint32_t webp_frame_count(const fs::path& path) {
  ensure_vips_started();
  try {
    auto image = vips::VImage::new_from_file(path.c_str());
    if (vips_image_get_typeof(image.get_image(), "n-pages") == 0) return 1;
    const int pages = image.get_int("n-pages");
    return pages > 0 ? static_cast<std::uint32_t>(pages) : 0;
  } catch (const std::exception&) {
    // libvips collects its error texts in a shared buffer; left there, this one would turn up in a
    // later failure's message.
    vips_error_clear();
    return 0;
  }
}

ConvertResult<void> verify_frames(shell::App& app, const fs::path& source, const fs::path& output,
                                  std::string_view kind, const fs::path& shown) {
  std::optional<std::uint32_t> input;
  // Animated PNGs are counted through ffmpeg, everything else through libvips pages. A page count
  // of 0 leaves `input` empty and so fails below.
  if (is_animated_png_file(source)) input = count_apng_frames(app, source);
  else if (const auto pages = webp_frame_count(source); pages > 0) input = pages;
  // A count that cannot be read proves nothing: the check fails instead of passing.
  if (!input)
    return std::unexpected(
        fmt::format("ANIMATION_UNVERIFIED: the frame count of the input cannot be read ({})", path_lossy_text(source)));
  std::uint32_t out = 0;
  // Each kind has its own counter, and an unreadable count comes out as 0. A kind that matches
  // none also stays at 0 and is refused.
  if (kind == "gif") out = ffprobe_frame_count(app, output);
  else if (kind == "webp") out = webp_frame_count(output);
  // A PNG without acTL is one frame: what a lost animation looks like.
  else if (kind == "apng")
    out = is_animated_png_file(output) ? count_apng_frames(app, output).value_or(0) : webp_frame_count(output);
  if (out == 0)
    return std::unexpected(
        fmt::format("ANIMATION_UNVERIFIED: the frame count of the output cannot be read ({})", path_lossy_text(shown)));
  // An input of 12 frames fails with 11 in the output and passes with 12 or more; an input of one
  // frame has no animation to lose.
  if (*input >= 2 && out < *input)
    return std::unexpected(fmt::format("ANIMATION_LOST: output has {} frame(s), input had {}", out, *input));
  return {};
}

}  // namespace lumora
