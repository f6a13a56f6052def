// Range headers: the single range of the file-asset URL and the range list of the lumvp scheme.
// The first eight bytes of an input are the file size, the rest the header text.
#include <cstring>

#include "fuzz/fuzz.hpp"
#include "media/playback_internal.hpp"
#include "shell/file_asset.hpp"

namespace {

std::string with_size(std::uint64_t size, std::string_view header) {
  std::string input(8, '\0');
  std::memcpy(input.data(), &size, 8);
  return input + std::string(header);
}

}  // namespace

LUMORA_FUZZ_SEEDS(with_size(1000, "bytes=0-99"), with_size(1000, "bytes=-100"), with_size(1000, "bytes=900-"),
                  with_size(1000, "bytes=0-0, 5-9, -1"), with_size(0, "bytes=0-"),
                  with_size(~0ull, "bytes=18446744073709551614-"), with_size(10, "Bytes = 2 - 3 ,"),
                  with_size(10, "items=0-1"), with_size(10, "bytes=9-2"))

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t file_size = 0;
  std::memcpy(&file_size, data, 8);
  auto header = lumora::fuzz::text(data + 8, size - 8);

  if (auto range = lumora::shell::parse_byte_range(header, file_size)) {
    lumora::fuzz::check(range->first <= range->last && range->last < file_size, "asset range outside the file");
  }

  auto parsed = lumora::parse_lumvp_ranges(header, file_size);
  if (parsed.verdict == lumora::ParsedRanges::Verdict::ranges) {
    for (const auto& range : parsed.ranges) {
      lumora::fuzz::check(range.first <= range.last && range.last < file_size, "lumvp range outside the file");
    }
  } else {
    lumora::fuzz::check(parsed.ranges.empty(), "a refused header kept ranges");
  }
  (void)lumora::is_open_ended_range(header);
  (void)lumora::range_header_usable(header);
  return 0;
}
