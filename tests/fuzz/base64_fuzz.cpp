// The strict base64 decoder that reads the page's data URLs: any text decodes or is refused, and
// whatever it accepts is canonical, so encoding the bytes again gives back the same text.
#include <algorithm>

#include "core/base64.hpp"
#include "fuzz/fuzz.hpp"

LUMORA_FUZZ_SEEDS("", "QQ==", "QUI=", "QUJD", "QUJDRA==", "QQ=", "QQ", "Q===", "QU\nJD", "QU JD", "QUJD=",
                  "QR==", "////", "++++", "-_-_", std::string("QU\0D", 4), "\xff\xfe", "QUJDRA==QUJD")

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = lumora::fuzz::text(data, size);
  auto bytes = lumora::base64_decode(text);
  if (bytes) {
    lumora::fuzz::check(bytes->size() == text.size() / 4 * 3 - (text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0),
                        "decoded length does not match the text");
    lumora::fuzz::check(lumora::base64_encode(*bytes) == text, "accepted text is not canonical base64");
  }
  // Every byte string survives the round trip.
  const std::span<const std::uint8_t> input(data, size);
  auto back = lumora::base64_decode(lumora::base64_encode(input));
  lumora::fuzz::check(back && back->size() == size && std::equal(back->begin(), back->end(), data),
                      "encoded bytes do not decode to themselves");
  return 0;
}
