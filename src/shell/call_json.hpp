// Reading a call's JSON: repeated keys are kept visible for the readers of records.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace lumora::shell {

/// The key added to every object of a call in which a key came more than once (the object keeps
/// the last value, as JSON readers do); its value is the first repeated key. Readers of records
/// that refuse a key given twice look for it; every other reader ignores it like any unknown key.
inline constexpr std::string_view kRepeatedKeyMarker{"\0lumora:repeated-key", 20};

/// Parses a call's frame (no exceptions: a malformed text is a discarded value), marking the
/// objects in which a key is repeated. Any thread.
nlohmann::json parse_call_json(std::string_view text);

}  // namespace lumora::shell
