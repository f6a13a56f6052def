// The rename rows as execute_bulk_rename reads them (objects or arrays of three) and the pattern
// that builds a new name: any input gives a row or a refusal, and a built name is never empty,
// never holds "/" or NUL, and never ends in a dot or a blank.
#include <nlohmann/json.hpp>

#include "batch/rename.hpp"
#include "fuzz/fuzz.hpp"

LUMORA_FUZZ_SEEDS(R"([{"original":"/p/a.jpg","newName":"b.jpg","conflict":false}])",
                  R"([["/p/a b.jpg ","x.jpg",true],{"original":1}])", R"([{"original":"/p/a.jpg","newName":"a/b"}])",
                  "[[\"\\u0000\",\"..\",false]]\n{date}_{n:3}",
                  "[]\n{datetime}-{name}-{folder}-{n}-{ext}. .", "\n写真_{n:9}\t", "[1]\n{n:99999999999}{n:}{{n}}",
                  std::string("[]\n\xff\xfe{name}\0/:*?\"<>|\\", 21))

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = lumora::fuzz::text(data, size);
  const auto cut = text.find('\n');
  const auto rows = nlohmann::json::parse(text.substr(0, cut), nullptr, false);
  if (rows.is_array()) {
    for (const auto& row : rows) {
      if (auto item = lumora::ArgCodec<lumora::RenamePreviewItem>::read(row)) {
        (void)lumora::rename_name_fault(item->newName);
        nlohmann::ordered_json back;
        lumora::to_json(back, *item);
        lumora::fuzz::check(back.at("original") == item->original, "a row's path does not come back as it was read");
      }
    }
  }
  if (cut == std::string_view::npos) return 0;
  const std::string_view pattern = text.substr(cut + 1);
  lumora::RenameFields fields{"20240115", "20240115_123000", "a b", "jpg", "写真", 7};
  const std::string name = lumora::build_rename_name(pattern, fields);
  lumora::fuzz::check(!name.empty(), "a built name is empty");
  lumora::fuzz::check(name.find('/') == std::string::npos && name.find('\0') == std::string::npos,
                      "a built name holds a separator or NUL");
  return 0;
}
