// What the conversion reads back from its own outputs and from ffmpeg: the PNG chunk walk looking
// for an animation chunk, the container of the leading bytes, and the largest "frame=" report
// of ffmpeg's standard error. Any bytes give an answer, never a read past them.
#include "batch/convert.hpp"
#include "fuzz/fuzz.hpp"

namespace {

std::string png(std::string_view chunks) { return std::string("\x89PNG\r\n\x1a\n", 8) + std::string(chunks); }

std::string chunk(std::string_view type, std::string_view body) {
  std::string out(4, '\0');
  const auto n = static_cast<std::uint32_t>(body.size());
  out[0] = static_cast<char>(n >> 24), out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8), out[3] = static_cast<char>(n);
  return out + std::string(type) + std::string(body) + std::string(4, '\0');
}

}  // namespace

LUMORA_FUZZ_SEEDS(png(chunk("IHDR", std::string(13, '\1')) + chunk("acTL", std::string(8, '\0'))),
                  png(chunk("IHDR", std::string(13, '\1')) + chunk("IDAT", "xx") + chunk("acTL", std::string(8, '\0'))),
                  png(std::string("\xff\xff\xff\xf0" "IDAT", 8)), png(std::string("\0\0\0\0", 4)),
                  "GIF89a", "RIFF\0\0\0\0WEBPVP8 ", "frame=    1 fps=0.0\rframe=   12 fps=0.0\n",
                  "frame=\nframe=+12\nframe= 4294967296\n", "\r\r\nframe=7")

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = lumora::fuzz::text(data, size);
  const bool animated = lumora::has_actl_chunk(bytes);
  const auto kind = lumora::classify_magic(bytes);
  lumora::fuzz::check(!animated || kind.is_png, "an animation chunk outside a PNG");
  lumora::fuzz::check(int(kind.is_gif) + int(kind.is_png) + int(kind.is_webp) <= 1, "two containers at once");
  const auto frames = lumora::max_frame_report(bytes);
  lumora::fuzz::check(frames == 0 || bytes.find("frame=") != std::string_view::npos, "a frame count from nowhere");
  return 0;
}
