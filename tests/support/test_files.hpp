// Small file fixtures shared by the native tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <string_view>

namespace lumora::test {

/// Writes `bytes` to `path` exactly (created or truncated), making its folders first.
inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace lumora::test
