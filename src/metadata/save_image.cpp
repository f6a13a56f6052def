// Saving an image the page rendered: the data URL is decoded in memory, re-encoded by our own
// encoders as the target's extension says, and only then put in place by a rename, so a failed
// save never touches the file it was aimed at.
#include <vips/vips8>
#include <webp/mux.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <new>

#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/base64.hpp"
#include "core/command_table.hpp"
#include "core/path_keys.hpp"
#include "imaging/imaging.hpp"
#include "metadata/metadata.hpp"
#include "metadata/metadata_internal.hpp"
#include "metadata/save_internal.hpp"

namespace lumora {

namespace fs = std::filesystem;
using vips::VImage;

namespace {

std::string vips_text(const vips::VError& e) {
  std::string text = e.what();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

/// A PNG chunk as the segment editor holds it, its CRC computed.
PngChunks::Chunk png_chunk_of(std::string type, std::string data) {
  std::uint32_t crc = static_cast<std::uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(type.data()), 4));
  crc = static_cast<std::uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  return {std::move(type), std::move(data), crc};
}

/// The new PNG or WebP with the EXIF chunk (PNG: "eXIf" after IHDR; WebP: "EXIF", the extended
/// header's flag set by libwebp's muxer), the XMP chunk (PNG: an iTXt after it; WebP: "XMP ") and
/// (PNG) the IPTC text chunk, each where given; a WebP keeps no EXIF or XMP chunk of its encoder.
std::expected<std::string, std::string> with_metadata_chunks(const std::string& encoded, SaveFormat format,
                                                             const SaveMetadata& metadata) {
  const auto& tiff = metadata.exif_chunk;
  const auto& xmp = metadata.xmp_chunk;
  if (format == SaveFormat::png) {
    auto png = parse_png_chunks(encoded);
    if (!png) return std::unexpected(png.error());
    std::erase_if(png->chunks, [](const PngChunks::Chunk& c) { return c.type == "eXIf"; });
    auto at = png->chunks.begin() + (png->chunks.empty() ? 0 : 1);
    if (metadata.iptc_chunk) at = png->chunks.insert(at, png_chunk_of("zTXt", *metadata.iptc_chunk));
    if (xmp) at = png->chunks.insert(at, png_chunk_of("iTXt", png_xmp_chunk_data(*xmp)));
    if (tiff) png->chunks.insert(at, png_chunk_of("eXIf", *tiff));
    return serialise_png(*png);
  }
  const WebPData image{reinterpret_cast<const std::uint8_t*>(encoded.data()), encoded.size()};
  WebPMux* mux = WebPMuxCreate(&image, 0);
  if (mux == nullptr) return std::unexpected(std::string("the new WebP cannot be read to add its metadata"));
  bool ok = true;
  for (const auto& [fourcc, data] : {std::pair{"EXIF", &tiff}, std::pair{"XMP ", &xmp}}) {
    // The encoder's own (libvips writes an EXIF chunk of its making even when told to strip,
    // headed as a JPEG segment is, which readers warn about) give way to the photo's or to none.
    const WebPMuxError deleted = WebPMuxDeleteChunk(mux, fourcc);
    ok = ok && (deleted == WEBP_MUX_OK || deleted == WEBP_MUX_NOT_FOUND);
    if (!*data) continue;
    const WebPData chunk{reinterpret_cast<const std::uint8_t*>((*data)->data()), (*data)->size()};
    ok = ok && WebPMuxSetChunk(mux, fourcc, &chunk, 1) == WEBP_MUX_OK;
  }
  WebPData assembled{};
  ok = ok && WebPMuxAssemble(mux, &assembled) == WEBP_MUX_OK;
  WebPMuxDelete(mux);
  if (!ok) return std::unexpected(std::string("the EXIF or XMP cannot be added to the new WebP"));
  std::string out(reinterpret_cast<const char*>(assembled.bytes), assembled.size);
  WebPDataClear(&assembled);
  return out;
}

VImage to_rgba8(const VImage& image) {
  VImage out = image;
  if (out.interpretation() != VIPS_INTERPRETATION_sRGB && out.interpretation() != VIPS_INTERPRETATION_B_W)
    out = out.colourspace(VIPS_INTERPRETATION_sRGB);
  if (out.format() != VIPS_FORMAT_UCHAR) out = out.cast(VIPS_FORMAT_UCHAR, VImage::option()->set("shift", true));
  if (out.bands() < 3) {
    const bool alpha = out.bands() == 2;
    VImage grey = out.extract_band(0);
    out = grey.bandjoin({grey, grey});
    if (alpha) out = out.bandjoin(image.extract_band(1).cast(VIPS_FORMAT_UCHAR));
  }
  if (out.bands() == 3) out = out.bandjoin_const({255});
  if (out.bands() > 4) out = out.extract_band(0, VImage::option()->set("n", 4));
  return out;
}

/// The new JPEG with the kept segments after its leading APP0 segments (JFIF).
std::expected<std::string, std::string> with_segments(const std::string& encoded, std::vector<JpegSegments::Segment> kept) {
  auto jpeg = parse_jpeg_segments(encoded);
  if (!jpeg) return std::unexpected(jpeg.error());
  auto at = jpeg->segments.begin();
  while (at != jpeg->segments.end() && at->marker == 0xE0) ++at;
  jpeg->segments.insert(at, std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  return serialise_jpeg(*jpeg);
}

}  // namespace

std::expected<SaveFormat, std::string> save_format_for(std::string_view path) {
  const std::string ext = extension_key(fs::path(std::string(path)).filename().string());
  if (ext == "png") return SaveFormat::png;
  if (ext == "webp") return SaveFormat::webp;
  if (ext.empty() || ext == "jpg" || ext == "jpeg") return SaveFormat::jpeg;
  return std::unexpected(fmt::format(
      "保存できない拡張子です: .{} (保存できるのは .png, .jpg, .jpeg, .webp と拡張子なし (JPEG) です)", ext));
}

std::expected<std::string, std::string> encode_for_save(const VImage& image, SaveFormat format) {
  ensure_vips_started();
  try {
    if (image.width() < 1 || image.height() < 1 || image.width() > 65535 || image.height() > 65535)
      return std::unexpected(
          fmt::format("image of {} x {} pixels is outside 1..65535 on a side", image.width(), image.height()));
    // PNG is always RGBA; WebP keeps an alpha channel the data has; JPEG has three components.
    const bool rgba = format == SaveFormat::png || (format == SaveFormat::webp && image.has_alpha());
    VImage out = rgba ? to_rgba8(image) : to_rgb8(image);
    // Nothing of the decoded data's own metadata travels. The old file's is added to the encoded
    // bytes afterwards, as stored: vips would rebuild an EXIF block it wrote, and move maker notes.
    out = out.copy();
    for (const char* name : {"exif-data", "xmp-data", "iptc-data", "icc-profile-data"})
      if (out.get_typeof(name) != 0) out.remove(name);
    VipsBlob* blob = nullptr;
    switch (format) {
      case SaveFormat::png:
        blob = out.pngsave_buffer(VImage::option()
                                      ->set("compression", 1)
                                      ->set("filter", VIPS_FOREIGN_PNG_FILTER_ALL)
                                      ->set("strip", true));
        break;
      case SaveFormat::jpeg:
        blob = out.jpegsave_buffer(VImage::option()->set("Q", 95)->set("strip", true));
        break;
      case SaveFormat::webp:
        blob = out.webpsave_buffer(VImage::option()->set("Q", 95)->set("strip", true));
        break;
    }
    std::size_t size = 0;
    const auto* data = static_cast<const char*>(vips_blob_get(blob, &size));
    std::string bytes(data, size);
    vips_area_unref(VIPS_AREA(blob));
    return bytes;
  } catch (const vips::VError& e) {
    return std::unexpected(vips_text(e));
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("画像のメモリを確保できませんでした"));
  }
}

std::expected<void, std::string> save_image_from_base64(shell::App& app, std::string_view path,
                                                        std::string_view base64_data,
                                                        const std::optional<std::string>& source) {
  if (auto relative = relative_path_error(path)) return std::unexpected(std::move(*relative));
  if (source) {
    if (auto relative = relative_path_error(*source)) return std::unexpected(std::move(*relative));
  }
  const auto format = save_format_for(path);
  if (!format) return std::unexpected(format.error());
  std::string_view payload = base64_data;
  if (const auto comma = payload.find(','); comma != std::string_view::npos) payload = payload.substr(comma + 1);
  auto bytes = base64_decode(payload);
  if (!bytes) return std::unexpected(bytes.error());

  ensure_vips_started();
  VImage image;
  try {
    // Decoded row by row while the encoder asks for them: the whole picture is never held twice.
    // `bytes` stays alive until the encoding below is done.
    image = VImage::new_from_buffer(bytes->data(), bytes->size(), "",
                                    VImage::option()
                                        ->set("access", VIPS_ACCESS_SEQUENTIAL)
                                        ->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
  } catch (const vips::VError& e) {
    return std::unexpected(vips_text(e));
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("画像のメモリを確保できませんでした"));
  }

  const fs::path target{std::string(path)};
  auto metadata = metadata_for_save(replacement_target(target), source, *format, image.width(), image.height());
  if (!metadata) return std::unexpected(metadata.error());
  auto encoded = encode_for_save(image, *format);
  if (encoded && !metadata->jpeg_segments.empty()) encoded = with_segments(*encoded, std::move(metadata->jpeg_segments));
  if (encoded && (metadata->exif_chunk || metadata->xmp_chunk || metadata->iptc_chunk || *format == SaveFormat::webp))
    encoded = with_metadata_chunks(*encoded, *format, *metadata);
  if (!encoded) return std::unexpected(encoded.error());
  if (auto written = replace_file_atomically(target, *encoded); !written) return written;

  app.emit("thumb_force_refresh", {{"path", std::string(path)}, {"ts", unix_millis_now()}});
  return {};
}

std::uint64_t unix_millis_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace lumora
