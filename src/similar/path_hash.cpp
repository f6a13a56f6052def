// The difference hash of an image file (the EXIF preview of a JPEG, else the whole image by the
// loader of its extension) and the get_phash command with its process-wide memo.
#include "similar/similar.hpp"

#include <fstream>
#include <mutex>
#include <unordered_map>

#include <exiv2/exiv2.hpp>
#include <vips/vips8>

#include "imaging/imaging.hpp"
#include "similar/similar_internal.hpp"

namespace lumora {
namespace {

// Cuts at the last slash before looking for the dot, so a dot in a folder name does not count:
// "/a.b/Photo.JPG" gives "jpg", "/a.b/photo" gives an empty string. Only ASCII letters are
// lowered.
std::string lower_extension(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  // A name whose only dot comes first, such as ".jpg", counts as having no extension, so no loader
  // is found for it later.
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

/// The TIFF block of the first "Exif\0\0" APP1 segment, read from the markers before the scan.
std::optional<std::vector<std::uint8_t>> read_exif_block(std::string_view path) {
  std::ifstream in(std::string(path), std::ios::binary);
  if (!in) return std::nullopt;
  auto byte = [&]() -> int { return in.get(); };
  if (byte() != 0xFF || byte() != 0xD8) return std::nullopt;
  // The cap bounds the walk on a file that strings markers together without end; markers without a
  // length use up a turn too.
  for (int segments = 0; segments < 256; ++segments) {
    int c = byte();
    if (c != 0xFF) return std::nullopt;
    int marker = byte();
    while (marker == 0xFF) marker = byte();
    // At the end of the file byte() gives -1, caught here as a negative marker. 0xDA starts the
    // scan and 0xD9 ends the image, so no header segment is expected after either.
    if (marker < 0 || marker == 0xDA || marker == 0xD9) return std::nullopt;
    // These markers stand alone. Reading a length after them would swallow the next marker and put
    // the walk out of step.
    if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) continue;
    const int hi = byte(), lo = byte();
    if (hi < 0 || lo < 0) return std::nullopt;
    // The big-endian length counts its own two bytes: 0x00 0x10 is 16, leaving 14 bytes of
    // payload. A value below 2 would make the later subtraction negative.
    const int length = (hi << 8) | lo;
    if (length < 2) return std::nullopt;
    // Two length bytes and six of identifier make 8, so the comparison below cannot run past the
    // segment.
    if (marker == 0xE1 && length >= 8) {
      std::vector<std::uint8_t> segment(static_cast<std::size_t>(length - 2));
      if (!in.read(reinterpret_cast<char*>(segment.data()), static_cast<std::streamsize>(segment.size())))
        return std::nullopt;
      static constexpr std::uint8_t ident[6] = {'E', 'x', 'i', 'f', 0, 0};
      if (std::equal(ident, ident + 6, segment.begin())) {
        // With the identifier gone, index 0 is the start of the TIFF header, the point from which
        // the preview's offset is counted.
        segment.erase(segment.begin(), segment.begin() + 6);
        return segment;
      }
      // The payload of this other APP1 is already consumed; going on to the seek would skip the
      // same distance twice.
      continue;
    }
    in.seekg(length - 2, std::ios::cur);
    if (!in) return std::nullopt;
  }
  return std::nullopt;
}

/// The first value of an IFD1 tag of type BYTE, SHORT or LONG.
std::optional<std::uint64_t> ifd1_unsigned(const Exiv2::ExifData& data, const char* key) {
  const auto it = data.findKey(Exiv2::ExifKey(key));
  if (it == data.end() || it->count() < 1) return std::nullopt;
  const auto type = it->typeId();
  if (type != Exiv2::unsignedByte && type != Exiv2::unsignedShort && type != Exiv2::unsignedLong) return std::nullopt;
  const long value = it->toLong(0);
  if (value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

bool within_decode_limit(const vips::VImage& image) {
  // Each factor is widened before multiplying: 30000 x 30000 x 3 is 2,700,000,000, too large for a
  // 32-bit int, and at one byte a sample it exceeds the limit.
  const std::uint64_t samples = static_cast<std::uint64_t>(image.width()) * static_cast<std::uint64_t>(image.height()) *
                                static_cast<std::uint64_t>(image.bands());
  const std::uint64_t bytes = samples * static_cast<std::uint64_t>(vips_format_sizeof(image.format()));
  return bytes <= similar_decode_limit_bytes;
}

// Both routes end here. The size is checked before the pixels are requested, and exceptions are
// left to the caller's catch.
std::optional<std::uint64_t> hash_decoded(const vips::VImage& image) {
  if (!within_decode_limit(image)) return std::nullopt;
  return dhash64_pixels(hash_pixels_of(image));
}

/// The preview of IFD1, only when it lies wholly inside the EXIF block.
std::optional<std::uint64_t> preview_dhash(std::string_view path) {
  const auto block = read_exif_block(path);
  if (!block || block->empty()) return std::nullopt;
  try {
    Exiv2::ExifData data;
    Exiv2::ExifParser::decode(data, block->data(), static_cast<std::uint32_t>(block->size()));
    const auto offset = ifd1_unsigned(data, "Exif.Thumbnail.JPEGInterchangeFormat");
    const auto length = ifd1_unsigned(data, "Exif.Thumbnail.JPEGInterchangeFormatLength");
    if (!offset || !length || *length == 0) return std::nullopt;
    // Comparing with the remaining room avoids a sum that could wrap, and the first test keeps the
    // subtraction from going below zero. With a block of 1000, offset 900 and length 200, 200 >
    // 100 refuses the preview.
    if (*offset > block->size() || *length > block->size() - *offset) return std::nullopt;
    // libvips reads from this memory without copying it, so the block must outlive the image; the
    // hash is finished before either goes out of scope.
    const vips::VImage image =
        vips::VImage::new_from_buffer(block->data() + *offset, static_cast<std::size_t>(*length), "");
    return hash_decoded(image);
  } catch (...) {
    // An empty result sends dhash64_for_path on to the whole image, so a damaged preview does not
    // fail the file.
    return std::nullopt;
  }
}

/// The loader of an extension; the content is never sniffed.
const char* loader_for_extension(const std::string& ext) {
  static const std::unordered_map<std::string, const char*> loaders = {
      {"jpg", "jpegload"},  {"jpeg", "jpegload"},  {"png", "pngload"},    {"gif", "gifload"},
      {"webp", "webpload"}, {"tif", "tiffload"},   {"tiff", "tiffload"},  {"avif", "heifload"},
      {"bmp", "magickload"}, {"ico", "magickload"}, {"tga", "magickload"}, {"exr", "openexrload"},
      {"hdr", "radload"},   {"pbm", "ppmload"},    {"pgm", "ppmload"},    {"ppm", "ppmload"},
      {"pnm", "ppmload"},   {"pam", "ppmload"},
  };
  const auto it = loaders.find(ext);
  // Keys are lower case, as lower_extension returns them; an unlisted or empty extension gives
  // null, which the caller must test.
  return it == loaders.end() ? nullptr : it->second;
}

std::optional<std::uint64_t> whole_image_dhash(std::string_view path, const std::string& ext) {
  const char* loader = loader_for_extension(ext);
  if (loader == nullptr) return std::nullopt;
  try {
    vips::VImage image;
    const std::string file(path);
    // The call takes ownership of the option list and frees it, and fills `image` through the
    // "out" pointer.
    vips::VImage::call(loader, (new vips::VOption())->set("filename", file.c_str())->set("out", &image));
    return hash_decoded(image);
  } catch (...) {
    return std::nullopt;
  }
}

struct PhashMemo {
  std::mutex mutex;
  std::unordered_map<std::string, std::uint64_t> values;
};

PhashMemo& phash_memo() {
  static PhashMemo memo;
  return memo;
}

}  // namespace

std::optional<std::uint64_t> dhash64_for_path(std::string_view path) {
  ensure_vips_started();
  // A local static runs its initialiser once even when threads arrive together, so Exiv2's log
  // level is set before the first preview is parsed.
  static const bool muted = [] {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    return true;
  }();
  (void)muted;
  const std::string ext = lower_extension(path);
  if (ext == "jpg" || ext == "jpeg") {
    if (auto hash = preview_dhash(path)) return hash;
  }
  return whole_image_dhash(path, ext);
}

std::expected<std::uint64_t, std::string> get_phash(const std::string& path) {
  auto& memo = phash_memo();
  {
    // The lock ends with this block, so a slow decode does not hold up other paths. Two callers
    // missing on the same path may both compute it.
    std::lock_guard lock(memo.mutex);
    if (const auto it = memo.values.find(path); it != memo.values.end()) return it->second;
  }
  const auto hash = dhash64_for_path(path);
  // A failure is not remembered, so the next request for the path tries again.
  if (!hash) return std::unexpected(std::string("pHash計算失敗"));
  std::lock_guard lock(memo.mutex);
  memo.values.insert_or_assign(path, *hash);
  return *hash;
}

}  // namespace lumora
