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

constexpr std::string_view exif_prefix{"Exif\0\0", 6};

/// The old file's TIFF block as stored, for bytes of JPEG, PNG or WebP content (whatever the
/// file's name): nothing when there are no bytes (no old file) or no block.
std::expected<std::optional<std::string>, std::string> stored_exif_tiff(const std::string* bytes) {
  if (bytes == nullptr) return std::nullopt;
  std::string block;
  if (bytes->starts_with("\xFF\xD8")) {
    auto jpeg = parse_jpeg_segments(*bytes);
    if (!jpeg) return std::unexpected(jpeg.error());
    const auto it = std::find_if(jpeg->segments.begin(), jpeg->segments.end(), is_exif_app1);
    if (it != jpeg->segments.end()) block = it->payload.substr(exif_prefix.size());
  } else if (auto png = png_exif_chunk(*bytes)) {
    block = std::move(*png);
  } else if (auto webp = webp_chunk(*bytes, "EXIF")) {
    block = std::move(*webp);
  }
  // Some writers open the PNG or WebP chunk with the JPEG segment's "Exif\0\0".
  if (block.starts_with(exif_prefix)) block.erase(0, exif_prefix.size());
  if (block.empty()) return std::nullopt;
  return block;
}

/// The old EXIF block for the new pixels: Orientation 1 (the page drew the picture upright), the
/// thumbnail unlinked and zeroed (it would show the old picture), the pixel-size tags it has set
/// to the new size, every other byte where it was, maker notes included.
std::expected<std::string, std::string> carried_tiff(std::string tiff, int width, int height, std::size_t max_size) {
  const auto edit = [&](TiffBlock& block) {
    if (block.entry(TiffDir::ifd0, 0x0112)) block.set_unsigned(TiffDir::ifd0, 0x0112, 1);
    block.remove_ifd1();
    for (const auto& [dir, tag, value] : {std::tuple{TiffDir::exif, std::uint16_t{0xA002}, width},
                                          std::tuple{TiffDir::exif, std::uint16_t{0xA003}, height},
                                          std::tuple{TiffDir::ifd0, std::uint16_t{0x0100}, width},
                                          std::tuple{TiffDir::ifd0, std::uint16_t{0x0101}, height}}) {
      if (block.entry(dir, tag)) block.set_unsigned(dir, tag, static_cast<std::uint32_t>(value));
    }
  };
  const auto asked = [](std::string_view key) {
    return key.starts_with("Exif.Thumbnail.") || key == "Exif.Image.Orientation" || key == "Exif.Photo.PixelXDimension" ||
           key == "Exif.Photo.PixelYDimension" || key == "Exif.Image.ImageWidth" || key == "Exif.Image.ImageLength";
  };
  return rewrite_exif_block(std::move(tiff), edit, asked, max_size);
}

/// A PNG chunk as the segment editor holds it, its CRC computed.
PngChunks::Chunk png_chunk_of(std::string type, std::string data) {
  std::uint32_t crc = static_cast<std::uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(type.data()), 4));
  crc = static_cast<std::uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  return {std::move(type), std::move(data), crc};
}

/// The new PNG or WebP with `tiff` as its EXIF chunk (PNG: "eXIf" after IHDR; WebP: "EXIF", the
/// extended header's flag set by libwebp's muxer) and `xmp` as its XMP chunk (PNG: an iTXt after
/// it; WebP: "XMP "), each where given.
std::expected<std::string, std::string> with_metadata_chunks(const std::string& encoded, SaveFormat format,
                                                             const std::optional<std::string>& tiff,
                                                             const std::optional<std::string>& xmp) {
  if (format == SaveFormat::png) {
    auto png = parse_png_chunks(encoded);
    if (!png) return std::unexpected(png.error());
    std::erase_if(png->chunks, [](const PngChunks::Chunk& c) { return c.type == "eXIf"; });
    auto at = png->chunks.begin() + (png->chunks.empty() ? 0 : 1);
    if (xmp) at = png->chunks.insert(at, png_chunk_of("iTXt", png_xmp_chunk_data(*xmp)));
    if (tiff) png->chunks.insert(at, png_chunk_of("eXIf", *tiff));
    return serialise_png(*png);
  }
  const WebPData image{reinterpret_cast<const std::uint8_t*>(encoded.data()), encoded.size()};
  WebPMux* mux = WebPMuxCreate(&image, 0);
  if (mux == nullptr) return std::unexpected(std::string("the new WebP cannot be read to add its metadata"));
  bool ok = true;
  for (const auto& [fourcc, data] : {std::pair{"EXIF", &tiff}, std::pair{"XMP ", &xmp}}) {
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

constexpr std::string_view app13_signature{"Photoshop 3.0\0", 14};
constexpr std::string_view extended_xmp_signature{"http://ns.adobe.com/xmp/extension/\0", 35};

/// The segments of a JPEG's metadata that travel to the new one: its EXIF block (Orientation 1,
/// the thumbnail unlinked and zeroed, the pixel-size tags it has set to the new size, every other
/// byte where it was), its XMP packets and its IPTC (APP13), in their order; an error when they
/// cannot be kept.
std::expected<std::vector<JpegSegments::Segment>, std::string> kept_jpeg_metadata(const std::string& bytes, int width,
                                                                                 int height) {
  std::vector<JpegSegments::Segment> kept;
  auto old = parse_jpeg_segments(bytes);
  if (!old) return std::unexpected(old.error());
  bool exif_taken = false;
  for (auto& segment : old->segments) {
    const bool xmp = segment.marker == 0xE1 && (is_xmp_app1(segment) || segment.payload.starts_with(extended_xmp_signature));
    const bool iptc = segment.marker == 0xED && segment.payload.starts_with(app13_signature);
    if (xmp || iptc) {
      // The packet's own orientation is upright too, as the EXIF one.
      if (is_xmp_app1(segment)) {
        const auto signature = xmp_app1_signature().size();
        segment.payload = std::string(xmp_app1_signature()) +
                          xmp_with_upright_orientation(segment.payload.substr(signature));
      }
      kept.push_back(std::move(segment));
      continue;
    }
    if (!is_exif_app1(segment) || exif_taken) continue;
    exif_taken = true;
    auto tiff = carried_tiff(segment.payload.substr(6), width, height, max_app1_tiff);
    if (!tiff) return std::unexpected(tiff.error());
    segment.payload = std::string("Exif\0\0", 6) + *tiff;
    kept.insert(kept.begin(), std::move(segment));
  }
  return kept;
}

/// The JPEG segments of a TIFF block and an XMP packet found in another container (PNG, WebP,
/// HEIC): the block carried as for a JPEG, each in the APP1 segment of its kind.
std::expected<std::vector<JpegSegments::Segment>, std::string> jpeg_segments_of(std::optional<std::string> tiff,
                                                                                const std::optional<std::string>& xmp,
                                                                                int width, int height) {
  std::vector<JpegSegments::Segment> out;
  if (tiff) {
    auto carried = carried_tiff(std::move(*tiff), width, height, max_app1_tiff);
    if (!carried) return std::unexpected(carried.error());
    out.push_back({0xE1, std::string(exif_prefix) + *carried});
  }
  if (xmp) {
    std::string payload = std::string(xmp_app1_signature()) + xmp_with_upright_orientation(*xmp);
    if (payload.size() > max_app1_tiff + 6)
      return std::unexpected(std::string("the XMP packet is larger than a JPEG segment holds"));
    out.push_back({0xE1, std::move(payload)});
  }
  return out;
}

/// What a save carries: from the edited photo when the page names it, else from the file the save
/// replaces. `bytes` are the origin's content (none when it does not exist).
struct SaveOrigin {
  fs::path path;
  std::optional<std::string> bytes;
  bool is_replaced = true;  ///< the origin is the file the save replaces
};

/// The origin's TIFF block as stored: a JPEG's, PNG's or WebP's, or the "Exif" item of a HEIC.
std::expected<std::optional<std::string>, std::string> origin_tiff(const SaveOrigin& origin) {
  auto stored = stored_exif_tiff(origin.bytes ? &*origin.bytes : nullptr);
  if (!stored || *stored || !origin.bytes) return stored;
  if (origin.bytes->size() >= 12 && origin.bytes->compare(4, 4, "ftyp") == 0) {
    if (auto heif = heif_exif_tiff(origin.path.string())) return heif;
  }
  return std::nullopt;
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
  const fs::path replaced = replacement_target(target);
  // The new picture is the edited photo: its metadata goes with it, whatever file the save
  // replaces (another photo's camera, date and place would be wrong). Without a named photo, the
  // file replaced is the one edited.
  SaveOrigin origin{source ? replacement_target(fs::path(*source)) : replaced, std::nullopt, true};
  if (source) {
    std::error_code ec;
    origin.is_replaced = origin.path == replaced || fs::equivalent(origin.path, replaced, ec);
  }
  // A save keeps the photo's metadata or does not happen.
  const auto cannot_keep = [&](const std::string& why) {
    if (origin.is_replaced)
      return std::unexpected(fmt::format(
          "元のファイルのメタデータを保持できないため上書きしません (the old file's EXIF, IPTC and XMP cannot be kept): {}", why));
    return std::unexpected(fmt::format(
        "編集した写真のメタデータを保持できないため保存しません (the edited photo's EXIF, IPTC and XMP cannot be kept): {}", why));
  };
  if (std::error_code ec; fs::is_regular_file(origin.path, ec)) {
    auto read = read_file_bytes(origin.path.string());
    if (!read) return cannot_keep(read.error());
    origin.bytes = std::move(*read);
  }
  const bool jpeg_origin = origin.bytes && origin.bytes->starts_with("\xFF\xD8");
  std::vector<JpegSegments::Segment> kept;
  std::optional<std::string> exif_chunk, xmp_chunk;
  if (*format == SaveFormat::jpeg && jpeg_origin) {
    auto metadata = kept_jpeg_metadata(*origin.bytes, image.width(), image.height());
    if (!metadata) return cannot_keep(metadata.error());
    kept = std::move(*metadata);
  } else if (origin.bytes && (*format != SaveFormat::jpeg || !origin.is_replaced)) {
    // PNG and WebP hold the TIFF block in a chunk of 32-bit length: the same block editor, no
    // segment limit. (A JPEG replacing a file of another kind that is no named photo carries
    // nothing, as it always did.)
    auto stored = origin_tiff(origin);
    if (!stored) return cannot_keep(stored.error());
    // A photo whose block cannot be carried is refused where the save would replace it; a save
    // under another name leaves the photo and its metadata where they are.
    if (!*stored && origin.is_replaced && find_exif(origin.path.string()).block)
      return cannot_keep("the old file's EXIF is in a container whose block cannot be carried");
    auto xmp = stored_xmp_packet(*origin.bytes);
    if (!xmp) return cannot_keep(xmp.error());
    if (*format == SaveFormat::jpeg) {
      auto segments = jpeg_segments_of(std::move(*stored), *xmp, image.width(), image.height());
      if (!segments) return cannot_keep(segments.error());
      kept = std::move(*segments);
    } else {
      if (*stored) {
        auto tiff = carried_tiff(std::move(**stored), image.width(), image.height(), 0x7FFFFFF0);
        if (!tiff) return cannot_keep(tiff.error());
        exif_chunk = std::move(*tiff);
      }
      if (*xmp) xmp_chunk = xmp_with_upright_orientation(std::move(**xmp));
    }
  }
  auto encoded = encode_for_save(image, *format);
  if (encoded && !kept.empty()) encoded = with_segments(*encoded, std::move(kept));
  if (encoded && (exif_chunk || xmp_chunk)) encoded = with_metadata_chunks(*encoded, *format, exif_chunk, xmp_chunk);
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
