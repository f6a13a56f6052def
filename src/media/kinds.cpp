// Media kinds by file name, and the path text handed to ffmpeg: helpers that the thumbnail
// pipeline and the media tools share.
#include "media/media.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "core/path_keys.hpp"

namespace lumora {

namespace fs = std::filesystem;

namespace {

/// The extension of the file name (after its last "."), or nothing when the name has none.
std::optional<std::string> file_extension(const fs::path& path) {
  const std::string& text = path.native();
  const auto slash = text.rfind('/');
  const std::string_view name = slash == std::string::npos ? std::string_view(text) : std::string_view(text).substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext(name.substr(dot + 1));
  if (lossy_utf8(ext) != ext) return std::nullopt;
  return ext;
}

}  // namespace

bool is_video_path(const fs::path& path) {
  const auto ext = file_extension(path);
  if (!ext) return false;
  const std::string lower = ascii_lower(*ext);
  return lower == "mp4" || lower == "mov" || lower == "m4v" || lower == "webm";
}

bool is_pdf_path(const fs::path& path) {
  const auto ext = file_extension(path);
  return ext && ext->size() == 3 && ascii_lower(*ext) == "pdf";
}

std::string thumb_path_extension(std::string_view path) {
  const auto dot = path.rfind('.');
  return ascii_lower(dot == std::string_view::npos ? path : path.substr(dot + 1));
}

std::string to_backslash_path_string(const fs::path& path) { return path_to_slash_string(path); }

}  // namespace lumora
