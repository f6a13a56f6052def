// The thumbnail reply, the disk-cache fast path that answers it without generating, and the
// data-URL texts the replies are made of.
#include <fmt/format.h>

#include "core/path_keys.hpp"
#include "thumbs/pipeline.hpp"
#include "thumbs/thumbs_internal.hpp"

namespace lumora {
namespace {

// Absent bytes and bytes without the JPEG markers both come out as nullopt, so the caller treats
// them alike as a miss. The tag only names the source in the diagnostic line, and a rejected file
// is not deleted here.
std::optional<ThumbnailReply> reply_if_jpeg(std::optional<ThumbBytes> bytes, std::string_view tag,
                                            const std::string& path_hash, const std::string& key) {
  if (!bytes || !validate_thumb_jpeg(tag, *bytes)) return std::nullopt;
  return build_thumbnail_reply(*bytes, path_hash, key);
}

}  // namespace

std::string jpeg_data_url(std::span<const std::uint8_t> bytes) { return "data:image/jpeg;base64," + base64_encode(bytes); }

// "data:image/jpeg;base64,AAAA" gives "image/jpeg" and "AAAA". Whatever follows the first
// semicolon of the header is dropped, and the part after the comma is handed over undecoded,
// without checking that base64 was announced.
std::optional<DataUrlParts> split_data_url(std::string_view text) {
  const auto comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const auto header = text.substr(0, comma);
  if (header.size() < 5 || !header.starts_with("data:")) return std::nullopt;
  auto media = header.substr(5);
  if (const auto semi = media.find(';'); semi != std::string_view::npos) media = media.substr(0, semi);
  return DataUrlParts{std::string(media), std::string(text.substr(comma + 1))};
}

void to_json(nlohmann::ordered_json& out, const ThumbnailReply& reply) {
  out = nlohmann::ordered_json::object();
  out["mime"] = reply.mime;
  out["base64"] = reply.base64;
  out["pathHash"] = reply.path_hash;
  out["contentHash"] = reply.content_hash;
  out["requestKey"] = reply.request_key;
}

// The same hash that names generic cache files, but over the request key. It equals a file's stem
// only when that key is the file's identity key and the size is the same.
std::string thumb_request_hash(std::string_view request_key, std::uint32_t size) {
  return thumb_key_hash(request_key, size);
}

// The content hash is taken over the raw image bytes, not over their base64 text.
ThumbnailReply build_thumbnail_reply(std::span<const std::uint8_t> bytes, std::string path_hash,
                                     std::string request_key) {
  return ThumbnailReply{"image/jpeg", base64_encode(bytes), std::move(path_hash), blake3_hex(bytes),
                        std::move(request_key)};
}

// The kind of source picks the family of cache names, and nullopt means that nothing usable is
// stored. `bypass` has an effect only for videos; the other kinds are still answered from disk.
std::optional<ThumbnailReply> read_thumb_disk_cache(shell::App& app, std::string_view path, std::uint32_t size,
                                                    const std::string& request_key, bool bypass) {
  const auto path_hash = thumb_request_hash(request_key, size);
  const std::filesystem::path as_path{std::string(path)};
  // Kept as a lambda so that the path is resolved only in the branches that compare the cached
  // bytes with their source.
  const auto source = [&] { return resolve_input_path(existing_or_trimmed(path)); };
  if (is_video_path(as_path)) {
    if (bypass) return std::nullopt;
    return reply_if_jpeg(read_cache_file_for_source(video_thumb_cache_path(app, path, size), source()),
                         "video_disk_cache", path_hash, request_key);
  }
  const auto ext = thumb_path_extension(path);
  // These names already hold the source's time and length, so the file is read without a further
  // comparison with the source.
  if (ext == "gif" || ext == "heic" || ext == "heif" || ext == "avif")
    return reply_if_jpeg(read_cache_file(imgff_cache_path(app, path, size)), "imgff_disk_cache_force", path_hash,
                         request_key);
  const auto lower = ascii_lower(path);
  if (lower.ends_with(".pdf") || is_pdf_path(as_path))
    return reply_if_jpeg(read_cache_file_for_source(thumb_cache_path(app, path, size), source()), "pdf_disk_cache",
                         path_hash, request_key);
  std::optional<ThumbBytes> bytes;
  // An SVG is looked for under one name at the exact size. The remaining kinds go through the
  // wider look-up, which also tries other sizes and key variants and may return a thumbnail of
  // another size.
  if (lower.ends_with(".svg"))
    bytes = read_cache_file_for_source(thumb_cache_path(app, path, size), source());
  else
    bytes = lookup_thumb_cache(app, path, size);
  if (!bytes) return std::nullopt;
  return build_thumbnail_reply(*bytes, path_hash, request_key);
}

// Looks only among the generic names, so thumbnails stored under the video or imgff names are not
// found here.
std::optional<std::string> peek_thumbnail_cache(shell::App& app, std::string_view path, std::uint32_t size) {
  auto bytes = lookup_thumb_cache(app, path, size);
  if (!bytes) return std::nullopt;
  return jpeg_data_url(*bytes);
}

}  // namespace lumora
