// JSON text whose strings hold bytes: any input as a JSON text, and as the bytes of one string.
// A text that reads gives a value whose own text reads back to the same value, and any bytes
// written as a string read back to the same bytes.
#include "fuzz/fuzz.hpp"
#include "shell/json_text.hpp"

LUMORA_FUZZ_SEEDS(R"({"paths":["/a/caf\udce9.jpg"],"n":[1,2.5,null,true]})", R"(["\udbff\udfff\udce9", "\ud83d\udc80"])",
                  R"(["\\udce9", "\udc7f"])", "[\"\xF4\x8F\xBF\xBF\\udc80\"]", R"({"caf\udce9":{"x\udcff":[]}})",
                  "caf\xE9\x8e\x9f\x83o.jpg", std::string("a\0\"\\\n", 5))

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = lumora::fuzz::text(data, size);
  const auto value = lumora::shell::parse_json_text(input);
  if (!value.is_discarded()) {
    const auto again = lumora::shell::parse_json_text(lumora::shell::json_text(value));
    lumora::fuzz::check(again == value, "a value's own text reads back to another value");
  }
  std::string literal;
  lumora::shell::append_json_string(literal, input);
  const auto back = lumora::shell::parse_json_text(literal);
  lumora::fuzz::check(back.is_string() && back.get<std::string>() == input, "bytes written as a string read back to other bytes");
  return 0;
}
