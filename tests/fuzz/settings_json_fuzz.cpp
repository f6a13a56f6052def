// The reader of settings.json: any text gives settings or an error, and settings read back whole.
#include "core/settings.hpp"
#include "fuzz/fuzz.hpp"

LUMORA_FUZZ_SEEDS(R"({"quality": 85, "format": "auto", "threads": 4, "scan_folders": [], "thumbnail_backfill_threads": "auto"})",
                  R"({"quality": 101, "format": "webp", "threads": -1, "scan_folders": ["/a", "/a/b", "", "/a"]})",
                  R"({"scan_folders": "/x", "thumbnail_backfill_threads": 7})", R"({"quality": 1e400})",
                  "[1,2,3]", "", "{", "\xef\xbb\xbf{}", R"({"scan_folders":["\ud800"]})")

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto settings = lumora::parse_settings_text(lumora::fuzz::text(data, size));
  if (!settings) return 0;
  // What the program would write for them reads back as the same settings.
  auto written = lumora::settings_file_text(*settings);
  auto again = lumora::parse_settings_text(written);
  lumora::fuzz::check(again.has_value(), "written settings do not read back");
  lumora::fuzz::check(lumora::settings_file_text(*again) == written, "written settings change on a second round");
  return 0;
}
