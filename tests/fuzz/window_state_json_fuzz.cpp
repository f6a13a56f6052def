// The reader of window_state.json: any content gives a geometry inside the bounds or nothing.
#include "fuzz/fuzz.hpp"
#include "main/window_state.hpp"

// Puts each input on disk and reads it back at three display scales, since the reader takes a file
// rather than text.
LUMORA_FUZZ_SEEDS(R"({"x": 10, "y": 20, "width": 1200, "height": 800})", R"({"x": -1e308, "y": 0, "width": 1e308, "height": 1})",
                  R"({"x": "10", "width": null})", R"({"width": 200, "height": 150, "x": 5e4, "y": -5e4})", "[]", "", "{",
                  R"({"x": NaN})")

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& file = lumora::fuzz::scratch_file(lumora::fuzz::text(data, size), "window_state.json");
  // Zero is among the scales, so the reader must also cope with a factor it cannot divide by.
  for (double scale : {1.0, 2.0, 0.0}) {
    auto state = lumora::sanitize_window_state(file, scale);
    // The bounds apply to a size only when both width and height came back.
    if (state && state->width && state->height) {
      lumora::fuzz::check(lumora::window_size_in_bounds(*state->width, *state->height), "a size outside the bounds");
    }
  }
  (void)lumora::stored_window_state_out_of_bounds(file);
  return 0;
}
