// Parsing of call frames with the objects that repeat a key marked.
#include "shell/call_json.hpp"
#include "shell/json_text.hpp"

#include <string>
#include <unordered_set>
#include <vector>

namespace lumora::shell {

nlohmann::json parse_call_json(std::string_view text) {
  using Json = nlohmann::json;
  struct Open {
    std::unordered_set<std::string> keys;
    std::string repeated;
  };
  // One element per object still being read, innermost last, so equal keys at different depths do
  // not count as repeats: {"a":{"a":1}} marks neither object.
  std::vector<Open> open;
  auto mark = [&open](int /*depth*/, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open.emplace_back();
        break;
      case Json::parse_event_t::key: {
        Open& object = open.back();
        std::string key = parsed.get<std::string>();
        // Once a repeat is noted, later ones leave it alone: {"a":1,"b":2,"a":3,"b":4} is marked
        // with "a".
        if (object.repeated.empty() && object.keys.contains(key)) object.repeated = std::move(key);
        else object.keys.insert(std::move(key));
        break;
      }
      case Json::parse_event_t::object_end:
        // `parsed` is the finished object itself.
        if (!open.back().repeated.empty()) parsed[std::string(kRepeatedKeyMarker)] = open.back().repeated;
        open.pop_back();
        break;
      default:
        break;
    }
    // The parser drops a value whose callback returns false, so true is returned for every event
    // and the callback only adds markers.
    return true;
  };
  return parse_json_text(text, mark);
}

}  // namespace lumora::shell
