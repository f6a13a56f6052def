// The blank canvas's parameters (an object of four keys or an array of four) and its colour text:
// any JSON gives a record or the reader's refusal, and any colour text an opaque colour.
#include <nlohmann/json.hpp>

#include "fuzz/fuzz.hpp"
#include "metadata/save_internal.hpp"

LUMORA_FUZZ_SEEDS(R"({"width":640,"height":480,"bgHex":"#ff8800","format":"png"})", R"([1,1,"00ff00","jpg"])",
                  R"({"width":-1,"height":4294967296,"bgHex":"","format":""})", R"([0,0,"#",null])",
                  R"({"width":1,"width":2,"height":3,"bgHex":"x","format":"PNG"})", R"([1,2,"+f+f+f","png",5])",
                  "#\xe3\x80\x80" "ABCDEF\xe3\x80\x80", "##12345g", "  #0a0B0c  ")

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = lumora::fuzz::text(data, size);
  const auto value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_discarded()) {
    if (auto params = lumora::ArgCodec<lumora::NewCanvasParams>::read(value))
      (void)lumora::canvas_background_color(params->bg_hex);
  }
  const auto colour = lumora::canvas_background_color(text);
  lumora::fuzz::check(colour.a == 255, "a canvas colour is not opaque");
  return 0;
}
