// Names of batch conversion: formats, extensions, the target extension, the animated kind and
// the walk's filter.
#include <glib.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "batch/convert.hpp"
#include "core/path_keys.hpp"

namespace lumora {

namespace fs = std::filesystem;

namespace {

/// The extension text of a file name: after the last dot, none when the only dot leads it.
std::optional<std::string> raw_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == "..") return std::nullopt;
  return name.substr(dot + 1);
}

}  // namespace

std::string normalized_format(std::string_view format) {
  return ascii_lower(trim_unicode_whitespace(format));
}

std::string convert_extension(const fs::path& path) {
  auto ext = raw_extension(path);
  if (!ext || !g_utf8_validate(ext->data(), static_cast<gssize>(ext->size()), nullptr)) return {};
  return ascii_lower(*ext);
}

std::string resolve_target_ext(std::string_view format, const fs::path& source) {
  const std::string f = normalized_format(format);
  if (f == "jpg" || f == "jpeg") return "jpg";
  if (f == "png" || f == "apng") return "png";
  if (f == "gif" || f == "webp") return f;
  const std::string s = convert_extension(source);
  if (s == "jpg" || s == "jpeg" || s == "jpe") return "jpg";
  if (s == "tif") return "tiff";
  static constexpr std::array<std::string_view, 9> kept{"png",  "webp", "bmp", "tiff", "heic",
                                                        "heif", "avif", "gif", "apng"};
  if (std::find(kept.begin(), kept.end(), s) != kept.end()) return s;
  return "jpg";
}

std::string animated_output_kind(std::string_view format, std::string_view target_ext) {
  const std::string f = normalized_format(format);
  if (f == "gif" || f == "apng" || f == "webp") return f;
  if (target_ext == "gif") return "gif";
  if (target_ext == "webp") return "webp";
  return "apng";
}

bool batch_input_filter(const fs::directory_entry& entry) {
  std::error_code ec;
  // The walk does not follow links, so a link is never a kept file, whatever it points at.
  if (entry.is_symlink(ec) || !entry.is_regular_file(ec)) return false;
  static constexpr std::array<std::string_view, 11> kinds{"jpg",  "png",  "bmp",  "gif",  "jpeg", "webp",
                                                          "tiff", "heic", "heif", "avif", "apng"};
  const std::string ext = convert_extension(entry.path());
  return !ext.empty() && std::find(kinds.begin(), kinds.end(), ext) != kinds.end();
}

}  // namespace lumora
