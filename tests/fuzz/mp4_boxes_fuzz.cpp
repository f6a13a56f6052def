// The MP4 layout probe's box walk and its search for the movie box, over any bytes.
#include <cstring>

#include "fuzz/fuzz.hpp"
#include "media/playback_internal.hpp"

namespace {

std::string box(std::string_view kind, std::string_view body) {
  std::uint32_t size = static_cast<std::uint32_t>(8 + body.size());
  std::string out = {static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                     static_cast<char>(size)};
  return out + std::string(kind) + std::string(body);
}

}  // namespace

LUMORA_FUZZ_SEEDS(box("ftyp", std::string("isom\0\0\2\0isomiso2", 16)) + box("moov", std::string(24, 'm')) + box("mdat", "data"),
                  box("ftyp", "mp42") + box("mdat", std::string(40, 'd')) + box("moov", "mvhd"),
                  std::string("\0\0\0\1mdat\0\0\0\0\0\0\0\x20", 16) + std::string(16, 'x') + box("moov", ""),
                  std::string("\0\0\0\0free", 8), std::string("xxxxmoovyyyy"), box("ftyp", ""))

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  // The buffer may start anywhere in a file: the base moves every offset.
  for (std::uint64_t base : {std::uint64_t{0}, std::uint64_t{1} << 40, ~std::uint64_t{0} - size}) {
    for (const auto& entry : lumora::parse_mp4_boxes(bytes, base)) {
      lumora::fuzz::check(entry.offset >= base && entry.offset - base < size, "a box header outside the buffer");
    }
    if (auto moov = lumora::find_moov_box(bytes, base)) {
      lumora::fuzz::check(moov->first >= base && moov->first - base < size, "a moov box outside the buffer");
    }
  }
  return 0;
}
