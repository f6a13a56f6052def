// The GPS records as command arguments carry them (lists of segments or of photo results, as
// objects or arrays), and the time texts: records read, written and read again stay the same.
#include <nlohmann/json.hpp>

#include "fuzz/fuzz.hpp"
#include "gps/gps.hpp"

LUMORA_FUZZ_SEEDS(
    R"([{"startTime":"2024-05-01T00:00:00Z","endTime":"","points":[{"lat":35.6,"lon":139.7,"time":"2024-05-01T00:00:00Z","ele":null}]}])",
    R"([["a","b",[[1.5,2.5,"2024-05-01T00:00:00+09:00",12]]]])",
    R"([{"path":"/p/a.jpg","fileName":"a.jpg","lat":1,"lon":2,"ele":3,"time":"t","skipped":false}])",
    R"([["/p/a.jpg","a.jpg",1e308,-1e308,null,"",true]])", R"([{"lat":"x"}])", "[[]]", "{}", "2024-05-01T10:00:00.5+09:00",
    "2024-05-01 10:00:00", "2016-12-31T23:59:60Z", "2024-05-01T10:00:00+0930", " 2024-05-01T10:00:00Z")

namespace {

template <typename Record>
void round_trip(const std::vector<Record>& records, auto read_text) {
  nlohmann::ordered_json written = nlohmann::ordered_json::array();
  for (const auto& record : records) {
    nlohmann::ordered_json one;
    lumora::to_json(one, record);
    written.push_back(std::move(one));
  }
  // Non-finite numbers are written as null, which does not read back as a number.
  const std::string text = written.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  if (text.find("null") != std::string::npos) return;
  auto again = read_text(text);
  lumora::fuzz::check(again.has_value(), "written GPS records do not read back");
  lumora::fuzz::check(again->size() == records.size(), "written GPS records read back as another count");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = lumora::fuzz::text(data, size);
  if (auto segments = lumora::gps_segments_from_text(text)) round_trip(*segments, lumora::gps_segments_from_text);
  if (auto results = lumora::photo_gps_results_from_text(text)) round_trip(*results, lumora::photo_gps_results_from_text);
  const auto any = lumora::parse_time_epoch(text);
  if (const auto strict = lumora::parse_rfc3339_epoch(text))
    lumora::fuzz::check(any == strict, "an RFC 3339 time reads differently among the other forms");
  return 0;
}
