// Thumbnail cache names: any path text names one file inside the cache folder.
// The first two bytes are the thumbnail size, the rest the path as the page sent it.
#include "fuzz/fuzz.hpp"
#include "thumbs/thumbs.hpp"
#include "thumbs/thumbs_internal.hpp"

LUMORA_FUZZ_SEEDS(std::string("\xb4\0/home/u/Pictures/a.jpg", 24), std::string("\0\1 /x/y/ ", 9),
                  std::string("\x40\x06//?/C:/写真/猫.heic", 25), std::string("\xb4\0\xff\xfe/../..", 10),
                  std::string("\0\0", 2))

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint32_t thumb_size = data[0] | (data[1] << 8);
  auto path = lumora::fuzz::text(data + 2, size - 2);
  const std::filesystem::path folder = "/cache/thumbs";
  for (const auto& key : {lumora::thumb_identity_key_untrimmed(path), lumora::thumb_identity_key(path)}) {
    auto file = lumora::thumb_cache_file_for_key(folder, key, thumb_size);
    lumora::fuzz::check(file.parent_path() == folder, "a cache file outside the cache folder");
    lumora::fuzz::check(file.filename().native().size() == 68 && file.extension() == ".jpg", "a malformed cache name");
    lumora::fuzz::check(lumora::fail_marker_path(file).parent_path() == folder, "a failure marker outside the folder");
  }
  for (auto candidate : lumora::thumb_size_candidates(thumb_size)) (void)candidate;
  (void)lumora::path_file_name_text(path);
  return 0;
}
