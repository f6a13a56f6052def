// What every fuzz target shares: its seed list, the input as text, a private scratch file.
//
// A target is one file NAME_fuzz.cpp that defines LLVMFuzzerTestOneInput and lists its seeds
// with LUMORA_FUZZ_SEEDS; tests/fuzz/CMakeLists.txt declares it with one lumora_fuzz_target line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::fuzz {

/// The seeds of this target, written into tests/fuzz/corpus/NAME/ by `make fuzz-corpus`.
std::vector<std::string> seeds();

/// The input bytes as a string view.
inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

/// A file of this process's own scratch folder holding exactly the given bytes; the same
/// path every call, rewritten each time.
const std::filesystem::path& scratch_file(std::string_view bytes, std::string_view name = "input");

/// Stops the run with a report when a property of the code under test fails.
[[noreturn]] void fail(const char* what);
inline void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

}  // namespace lumora::fuzz

/// Lists the target's seeds: `LUMORA_FUZZ_SEEDS("bytes=0-1", std::string("\0\1", 2))`.
#define LUMORA_FUZZ_SEEDS(...) \
  std::vector<std::string> lumora::fuzz::seeds() { return {__VA_ARGS__}; }
