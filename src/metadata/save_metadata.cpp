// What a save carries into the new file: the metadata of the photo that was edited (or, when
// the page names none, of the file the save replaces), taken as stored and made fit for the new
// file's format. Where the save replaces that photo, a part that cannot be kept refuses the save;
// a save under another name leaves the photo where it is and goes on without the part.
#include <zlib.h>

#include <filesystem>

#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/diagnostics.hpp"
#include "metadata/metadata_internal.hpp"
#include "metadata/save_internal.hpp"

namespace lumora {

namespace fs = std::filesystem;

namespace {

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
constexpr std::string_view app13_signature{"Photoshop 3.0\0", 14};

/// The Photoshop resources worth carrying, from an APP13's (or a PNG raw profile's) data: every
/// resource but the thumbnails (0x0409, 0x040C: the old picture), each as stored. Bare IPTC
/// records (some PNG writers store them without a resource) become the IPTC resource 0x0404.
/// An error when the resources are damaged; nothing when none is left.
std::expected<std::optional<std::string>, std::string> carried_photoshop_resources(std::string_view data) {
  if (data.starts_with('\x1C')) {
    std::string wrapped("8BIM\x04\x04\0\0", 8);
    for (int shift = 24; shift >= 0; shift -= 8) wrapped.push_back(static_cast<char>((data.size() >> shift) & 0xFF));
    wrapped.append(data);
    if (data.size() % 2) wrapped.push_back('\0');
    return wrapped;
  }
  std::string kept;
  std::size_t at = 0;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };
  while (at < data.size()) {
    const auto type = data.substr(at, 4);
    if (type != "8BIM" && type != "PHUT" && type != "DCSR" && type != "AgHg" && type != "MeSa") {
      // Some writers pad the end with zeros; after resources that read well, what no reader
      // can follow is left behind.
      if (at > 0 || data.find_first_not_of('\0', at) == std::string_view::npos) break;
      return std::unexpected(fmt::format("the Photoshop resources are damaged at byte {}", at));
    }
    if (at + 7 > data.size()) return std::unexpected(std::string("the Photoshop resources end inside a header"));
    const unsigned id = byte(at + 4) << 8 | byte(at + 5);
    std::size_t name_size = byte(at + 6) + 1;
    name_size += name_size % 2;
    const std::size_t size_at = at + 6 + name_size;
    if (size_at + 4 > data.size()) return std::unexpected(std::string("the Photoshop resources end inside a header"));
    const std::size_t size = std::size_t{byte(size_at)} << 24 | byte(size_at + 1) << 16 | byte(size_at + 2) << 8 | byte(size_at + 3);
    if (size > data.size() - size_at - 4) return std::unexpected(fmt::format("the Photoshop resource 0x{:04X} runs past its data", id));
    // The padding byte of an odd size may be missing at the very end.
    const std::size_t end = std::min(data.size(), size_at + 4 + size + size % 2);
    if (id != 0x0409 && id != 0x040C) {
      kept.append(data.substr(at, end - at));
      if (kept.size() % 2) kept.push_back('\0');
    }
    at = end;
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

/// The APP13 segments holding the resources, split where one segment is full as Photoshop does.
void append_app13_segments(std::vector<JpegSegments::Segment>& segments, std::string_view resources,
                           std::vector<JpegSegments::Segment>::iterator at) {
  constexpr std::size_t room = 65533 - app13_signature.size();
  std::vector<JpegSegments::Segment> made;
  for (std::size_t i = 0; i < resources.size(); i += room)
    made.push_back({0xED, std::string(app13_signature) + std::string(resources.substr(i, room))});
  segments.insert(at, std::make_move_iterator(made.begin()), std::make_move_iterator(made.end()));
}

/// The Photoshop resources of a JPEG's APP13 segments, joined in their order (a large IPTC spans
/// several); nothing when there are none.
std::optional<std::string> jpeg_photoshop_data(const std::vector<JpegSegments::Segment>& segments) {
  std::optional<std::string> data;
  for (const auto& segment : segments) {
    if (segment.marker != 0xED || !segment.payload.starts_with(app13_signature)) continue;
    if (!data) data.emplace();
    data->append(segment.payload, app13_signature.size());
  }
  return data;
}

/// The segments of a JPEG's metadata that travel to the new one: its EXIF block (Orientation 1,
/// the thumbnail unlinked and zeroed, the pixel-size tags it has set to the new size, every other
/// byte where it was), its XMP packets and its IPTC (APP13, without the old thumbnail), in their
/// order; an error when they cannot be kept.
std::expected<std::vector<JpegSegments::Segment>, std::string> kept_jpeg_metadata(const std::string& bytes, int width,
                                                                                 int height) {
  std::vector<JpegSegments::Segment> kept;
  auto old = parse_jpeg_segments(bytes);
  if (!old) return std::unexpected(old.error());
  bool exif_taken = false;
  std::optional<std::size_t> app13_at;
  for (auto& segment : old->segments) {
    if (segment.marker == 0xED && segment.payload.starts_with(app13_signature)) {
      if (!app13_at) app13_at = kept.size();
      continue;
    }
    if (segment.marker == 0xE1 && (is_xmp_app1(segment) || segment.payload.starts_with(xmp_extension_signature))) {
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
    if (app13_at) ++*app13_at;
  }
  if (app13_at) {
    auto resources = carried_photoshop_resources(*jpeg_photoshop_data(old->segments));
    if (!resources) return std::unexpected("IPTC: " + resources.error());
    if (*resources) append_app13_segments(kept, **resources, kept.begin() + static_cast<std::ptrdiff_t>(*app13_at));
  }
  return kept;
}

constexpr std::string_view raw_iptc_keyword{"Raw profile type iptc"};

/// The Photoshop resources (IPTC among them) of a JPEG's APP13 segments, or of a PNG's raw
/// profile text chunk as other tools write it ("\nIPTC profile\n", the length, the bytes in
/// hexadecimal), as they travel (see carried_photoshop_resources); nothing when there are none;
/// an error when they are damaged.
std::expected<std::optional<std::string>, std::string> stored_iptc(const std::string& bytes) {
  if (bytes.starts_with("\xFF\xD8")) {
    auto jpeg = parse_jpeg_head(bytes);
    if (!jpeg) return std::unexpected(jpeg.error());
    auto data = jpeg_photoshop_data(jpeg->segments);
    if (!data) return std::nullopt;
    return carried_photoshop_resources(*data);
  }
  auto png = parse_png_chunks(bytes);
  if (!png) return std::nullopt;
  for (const auto& chunk : png->chunks) {
    if ((chunk.type != "zTXt" && chunk.type != "tEXt") || !chunk.data.starts_with(raw_iptc_keyword) ||
        chunk.data.size() <= raw_iptc_keyword.size() || chunk.data[raw_iptc_keyword.size()] != '\0')
      continue;
    const auto damaged = [](std::string_view why) {
      return std::unexpected(fmt::format("the PNG's IPTC profile {}", why));
    };
    std::string text = chunk.data.substr(raw_iptc_keyword.size() + 1);
    if (chunk.type == "zTXt") {
      if (text.empty()) return damaged("has no compression method");
      auto out = inflated(std::string_view(text).substr(1));
      if (!out) return damaged("cannot be inflated");
      text = std::move(*out);
    }
    // "\n" type "\n" blanks, length "\n", then hexadecimal digits over lines.
    std::size_t at = text.find('\n', 1);
    if (!text.starts_with('\n') || at == std::string::npos) return damaged("has no header");
    const std::size_t length_end = text.find('\n', at + 1);
    if (length_end == std::string::npos) return damaged("has no length");
    const std::string length_text = text.substr(at + 1, length_end - at - 1);
    char* end = nullptr;
    const unsigned long long stated = std::strtoull(length_text.c_str(), &end, 10);
    if (end == length_text.c_str() || length_text.find_first_not_of(" \t0123456789") != std::string::npos)
      return damaged("has no length");
    std::string data;
    int high = -1;
    for (std::size_t i = length_end + 1; i < text.size(); ++i) {
      const char c = text[i];
      const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (v < 0) {
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t' && c != '\0') return damaged("holds a character that is no digit");
        continue;
      }
      if (high < 0) {
        high = v;
      } else {
        data.push_back(static_cast<char>(high * 16 + v));
        high = -1;
      }
    }
    // Fewer bytes than stated is a cut profile; more are read as the stated ones, as writers do.
    if (data.size() < stated)
      return damaged(fmt::format("states {} bytes and holds {}", stated, data.size()));
    data.resize(stated);
    if (data.empty()) return std::nullopt;
    return carried_photoshop_resources(data);
  }
  return std::nullopt;
}

/// The PNG text chunk data that other tools read as a photo's IPTC: the Photoshop resources in
/// hexadecimal under the keyword "Raw profile type iptc", compressed.
std::string png_iptc_chunk_data(std::string_view resources) {
  std::string text = fmt::format("\nIPTC profile\n{:8}\n", resources.size());
  static constexpr char digits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < resources.size(); ++i) {
    const auto b = static_cast<unsigned char>(resources[i]);
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 15]);
    if (i % 36 == 35 || i + 1 == resources.size()) text.push_back('\n');
  }
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::string packed(size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(text.data()),
            static_cast<uLong>(text.size()), Z_BEST_COMPRESSION);
  packed.resize(size);
  return std::string(raw_iptc_keyword) + std::string("\0\0", 2) + packed;
}

/// Where the metadata comes from, with its content (none when the file does not exist).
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

/// The origin's XMP packet: a JPEG's, PNG's or WebP's, or a HEIC's "mime" item.
std::expected<std::optional<std::string>, std::string> origin_xmp(const SaveOrigin& origin) {
  auto stored = stored_xmp_packet(*origin.bytes);
  if (!stored || *stored) return stored;
  if (origin.bytes->size() >= 12 && origin.bytes->compare(4, 4, "ftyp") == 0) return heif_xmp_packet(origin.path.string());
  return std::nullopt;
}

}  // namespace

std::expected<SaveMetadata, std::string> metadata_for_save(const fs::path& replaced, const std::optional<std::string>& source,
                                                           SaveFormat format, int width, int height) {
  // The new picture is the edited photo: its metadata goes with it, whatever file the save
  // replaces (another photo's camera, date and place would be wrong). Without a named photo, the
  // file replaced is the one edited.
  SaveOrigin origin{source ? replacement_target(fs::path(*source)) : replaced, std::nullopt, true};
  if (source) {
    std::error_code ec;
    origin.is_replaced = origin.path == replaced || fs::equivalent(origin.path, replaced, ec);
  }
  const auto cannot_keep = [&](const std::string& why) {
    return std::unexpected(fmt::format(
        "元のファイルのメタデータを保持できないため上書きしません (the old file's EXIF, IPTC and XMP cannot be kept): {}", why));
  };
  // A part that cannot be kept: the save over the photo is refused; any other save goes on
  // without it, and says so in the log.
  const auto part_lost = [&](const char* part, const std::string& why) -> std::optional<std::string> {
    if (origin.is_replaced) return why;
    write_diag_line(fmt::format("[save] {}: the {} of {} is not carried: {}", replaced.string(), part, origin.path.string(), why));
    return std::nullopt;
  };
  SaveMetadata out;
  if (std::error_code ec; fs::is_regular_file(origin.path, ec)) {
    auto read = read_file_bytes(origin.path.string());
    if (!read) {
      if (auto refused = part_lost("metadata", read.error())) return cannot_keep(*refused);
      return out;
    }
    origin.bytes = std::move(*read);
  }
  if (!origin.bytes) return out;
  const bool jpeg_origin = origin.bytes->starts_with("\xFF\xD8");
  if (format == SaveFormat::jpeg && jpeg_origin) {
    // JPEG to JPEG: the segments as stored, extended XMP packets included.
    auto kept = kept_jpeg_metadata(*origin.bytes, width, height);
    if (kept) {
      out.jpeg_segments = std::move(*kept);
      return out;
    }
    if (auto refused = part_lost("metadata", kept.error())) return cannot_keep(*refused);
  } else if (format == SaveFormat::jpeg && origin.is_replaced) {
    // A JPEG replacing a file of another kind that is no named photo carries nothing, as it
    // always did.
    return out;
  }

  std::optional<std::string> tiff, xmp;
  if (auto stored = origin_tiff(origin); !stored) {
    if (auto refused = part_lost("EXIF", stored.error())) return cannot_keep(*refused);
  } else if (*stored) {
    // JPEG holds the block in one segment; PNG and WebP in a chunk of 32-bit length.
    auto carried = carried_tiff(std::move(**stored), width, height, format == SaveFormat::jpeg ? max_app1_tiff : 0x7FFFFFF0);
    if (carried) {
      tiff = std::move(*carried);
    } else if (auto refused = part_lost("EXIF", carried.error())) {
      return cannot_keep(*refused);
    }
  } else if (origin.is_replaced && find_exif(origin.path.string()).block) {
    return cannot_keep("the old file's EXIF is in a container whose block cannot be carried");
  }
  if (auto packet = origin_xmp(origin); !packet) {
    if (auto refused = part_lost("XMP", packet.error())) return cannot_keep(*refused);
  } else if (*packet && format != SaveFormat::jpeg && jpeg_origin) {
    // A PNG or WebP chunk has room for a JPEG's extended packet: it joins the main one.
    if (auto joined = xmp_with_extension(**packet, *origin.bytes)) {
      xmp = xmp_with_upright_orientation(std::move(*joined));
    } else if (auto refused = part_lost("extended XMP", joined.error())) {
      return cannot_keep(*refused);
    } else {
      xmp = xmp_with_upright_orientation(std::move(**packet));
    }
  } else if (*packet) {
    xmp = xmp_with_upright_orientation(std::move(**packet));
  }
  std::optional<std::string> iptc;
  if (auto stored = stored_iptc(*origin.bytes); !stored) {
    if (auto refused = part_lost("IPTC", stored.error())) return cannot_keep(*refused);
  } else {
    iptc = std::move(*stored);
  }
  if (format == SaveFormat::jpeg) {
    if (tiff) out.jpeg_segments.push_back({0xE1, std::string(exif_prefix) + *tiff});
    if (xmp) {
      if (xmp_app1_signature().size() + xmp->size() <= max_app1_tiff + exif_prefix.size()) {
        out.jpeg_segments.push_back({0xE1, std::string(xmp_app1_signature()) + *xmp});
        // A JPEG's extended packets go with the main one that names them, as they are.
        auto head = jpeg_origin ? parse_jpeg_head(*origin.bytes) : std::unexpected(std::string("no JPEG"));
        for (auto& segment : head ? head->segments : std::vector<JpegSegments::Segment>{})
          if (segment.marker == 0xE1 && segment.payload.starts_with(xmp_extension_signature) &&
              segment.payload.size() >= xmp_extension_signature.size() + 32 &&
              xmp->find(segment.payload.substr(xmp_extension_signature.size(), 32)) != std::string::npos)
            out.jpeg_segments.push_back(std::move(segment));
      } else if (auto refused = part_lost("XMP", "it is larger than a JPEG segment holds")) {
        return cannot_keep(*refused);
      }
    }
    if (iptc) append_app13_segments(out.jpeg_segments, *iptc, out.jpeg_segments.end());
    return out;
  }
  out.exif_chunk = std::move(tiff);
  out.xmp_chunk = std::move(xmp);
  // PNG keeps the IPTC in the text chunk other tools read; WebP has no place for it.
  if (format == SaveFormat::png && iptc) out.iptc_chunk = png_iptc_chunk_data(*iptc);
  return out;
}

}  // namespace lumora
