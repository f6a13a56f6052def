// The reader of favorites.json: any file content gives a list of favorites, never a failure.
#include "fuzz/fuzz.hpp"
#include "library/favorites.hpp"

LUMORA_FUZZ_SEEDS(R"(["/home/u/a.jpg", "/home/u/b.png"])", R"({"favorites": ["/x.jpg"]})", R"(["a", 1, null, ["b"]])",
                  R"(["//?/C:/写真/猫.jpg", "/x/", "/x"])", "[]", "", "\xff\xfe[", R"(["\u0000"])")

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& file = lumora::fuzz::scratch_file(lumora::fuzz::text(data, size), "favorites.json");
  auto listed = lumora::favorites::list(file);
  auto keys = lumora::favorites::key_set(file);
  for (const auto& path : listed) {
    lumora::fuzz::check(lumora::favorites::contains(file, path), "a listed favorite is not contained");
  }
  (void)keys;
  return 0;
}
