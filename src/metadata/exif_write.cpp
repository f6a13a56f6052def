// Changing metadata in place: strip_exif through the segment editor; edit_exif_field, strip_gps
// and the GPS position edit the JPEG's EXIF block with the TIFF block editor (every byte it had
// stays in its place) and put it where the old one was. Every write replaces the file through a
// temporary file beside it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/command_table.hpp"
#include "core/path_keys.hpp"
#include "metadata/metadata.hpp"
#include "metadata/metadata_internal.hpp"

namespace lumora {

namespace {

constexpr std::string_view read_failed = "EXIF読み取り失敗: ";
constexpr std::string_view write_failed = "EXIF書き込み失敗: ";
constexpr std::uint16_t artist_tag = 0x013B;


/// The five text fields: name, exiv2's key, directory and tag.
struct TextField {
  std::string_view name;
  std::string_view key;
  TiffDir dir;
  std::uint16_t tag;
  bool is_date;
};
constexpr TextField text_fields[] = {
    {"artist", "Exif.Image.Artist", TiffDir::ifd0, artist_tag, false},
    {"dateTime", "Exif.Image.DateTime", TiffDir::ifd0, 0x0132, true},
    {"copyright", "Exif.Image.Copyright", TiffDir::ifd0, 0x8298, false},
    {"dateTimeOriginal", "Exif.Photo.DateTimeOriginal", TiffDir::exif, 0x9003, true},
    {"imageDescription", "Exif.Image.ImageDescription", TiffDir::ifd0, 0x010E, false},
};

/// "YYYY:MM:DD HH:MM:SS" exactly: digits, colons and one space in their places.
bool is_exif_date_form(std::string_view v) {
  if (v.size() != 19) return false;
  for (std::size_t i = 0; i < 19; ++i) {
    const bool ok = (i == 4 || i == 7 || i == 13 || i == 16) ? v[i] == ':' : i == 10 ? v[i] == ' ' : (v[i] >= '0' && v[i] <= '9');
    if (!ok) return false;
  }
  return true;
}

/// An open file, closed with its holder.
struct OpenFile {
  int fd = -1;
  OpenFile() = default;
  explicit OpenFile(int f) : fd(f) {}
  OpenFile(OpenFile&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  OpenFile& operator=(OpenFile&&) = delete;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

/// A JPEG file read up to its scan (and a little further), cut into its segments, its first EXIF
/// block decoded; the file stays open, so its image data is copied from it once, unread.
struct LoadedJpeg {
  OpenFile file;
  std::string bytes;  ///< the start of the file
  JpegHead head;
  std::size_t exif_index = 0;
  Exiv2::ExifData exif;
  Exiv2::ByteOrder order = Exiv2::littleEndian;
};

/// Reads on from the end of `bytes`: `want` bytes more, fewer at the end of the file (then false).
Result<bool> read_more(int fd, std::string& bytes, std::size_t want) {
  const std::size_t had = bytes.size();
  bytes.resize(had + want);
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::read(fd, bytes.data() + had + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      bytes.resize(had + got);
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(had + got);
  return got == want;
}

Result<LoadedJpeg> load_jpeg_exif(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::unexpected(std::string("Can't open file - File does not exist!"));
    return std::unexpected(os_error_text(errno));
  }
  LoadedJpeg out{OpenFile(fd)};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(EISDIR));
  // The segments before the scan are a few kilobytes to a few hundred: read in steps that grow
  // until they are all in, so the image data after them is never read here.
  std::size_t step = 256 * 1024;
  while (true) {
    auto more = read_more(fd, out.bytes, step);
    if (!more) return std::unexpected(more.error());
    auto head = parse_jpeg_head(out.bytes);
    if (head) {
      out.head = std::move(*head);
      break;
    }
    // Cut short by the end of what was read, not of the file: read on.
    if (!*more || head.error() != "a truncated chunk was read") return std::unexpected(head.error());
    step *= 2;
  }
  const auto& segs = out.head.segments;
  const auto it = std::find_if(segs.begin(), segs.end(), is_exif_app1);
  if (it == segs.end()) return std::unexpected(std::string("No EXIF data found!"));
  out.exif_index = static_cast<std::size_t>(it - segs.begin());
  const std::string& payload = it->payload;
  try {
    out.order = Exiv2::ExifParser::decode(out.exif, reinterpret_cast<const Exiv2::byte*>(payload.data()) + 6,
                                          static_cast<std::uint32_t>(payload.size() - 6));
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("the EXIF block cannot be decoded: {}", e.what()));
  }
  if (out.order == Exiv2::invalidByteOrder) return std::unexpected(std::string("the EXIF block has no valid TIFF header"));
  return out;
}

/// The segment's TIFF block edited by `edit`, refused when a tag not `asked` for would change.
Result<std::string> edited_payload(const LoadedJpeg& loaded, const std::function<void(TiffBlock&)>& edit,
                                   const std::function<bool(std::string_view)>& asked) {
  auto tiff = rewrite_exif_block(loaded.head.segments[loaded.exif_index].payload.substr(6), edit, asked, max_app1_tiff,
                                 &loaded.exif);
  if (!tiff) return std::unexpected(tiff.error());
  return std::string("Exif\0\0", 6) + *tiff;
}

/// The file replaced by its new segments and the image data it had: what was read of it from
/// memory, the rest copied from the open file.
Result<void> write_back(const std::string& path, const LoadedJpeg& loaded) {
  const std::string head = serialise_jpeg_head(loaded.head.segments);
  const std::string_view pieces[] = {head, std::string_view(loaded.bytes).substr(loaded.head.scan_at)};
  const FileBytesFrom rest{loaded.file.fd, static_cast<off_t>(loaded.bytes.size())};
  // As metadata editors do, the photo's new version is left to the file system's writeback: the
  // rename over the old file comes after its data, the batch does not wait for the disk per photo.
  if (auto written = replace_file_atomically(path, pieces, rest, Durability::ordered); !written)
    return std::unexpected(std::string(write_failed) + written.error());
  return {};
}

}  // namespace

std::expected<std::string, std::string> read_file_bytes(const std::string& path) {
  // One read of the whole file, sized by its length (a photo is read once, not byte by byte).
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::unexpected(os_error_text(errno));
  const std::streamoff size = in.tellg();
  std::string data;
  if (size > 0) {
    data.resize(static_cast<std::size_t>(size));
    in.seekg(0);
    in.read(data.data(), size);
    data.resize(static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return std::unexpected(os_error_text(errno ? errno : EIO));
  return data;
}

Result<void> strip_exif(std::string_view path_text) {
  if (auto relative = relative_path_error(path_text)) return std::unexpected(std::move(*relative));
  const std::string path(path_text);
  const std::string ext = extension_key(path);
  const bool jpeg = ext == "jpg" || ext == "jpeg";
  if (!jpeg && ext != "png") return std::unexpected("EXIF削除は JPEG/PNG のみ対応しています: " + ext);
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::unexpected(bytes.error());
  std::string out;
  if (jpeg) {
    auto parsed = parse_jpeg_segments(*bytes);
    if (!parsed) return std::unexpected(parsed.error());
    std::erase_if(parsed->segments, is_exif_app1);
    out = serialise_jpeg(*parsed);
  } else {
    auto parsed = parse_png_chunks(*bytes);
    if (!parsed) return std::unexpected(parsed.error());
    std::erase_if(parsed->chunks, [](const PngChunks::Chunk& c) { return c.type == "eXIf"; });
    out = serialise_png(*parsed);
  }
  if (out == *bytes) return {};  // nothing to remove: the file stays as it is
  return replace_file_atomically(path, out);
}

Result<void> write_exif_tag(std::string_view path_text, std::string_view field, std::string_view value) {
  init_exiv2_once();
  const std::string path(path_text);
  auto loaded = load_jpeg_exif(path);
  if (!loaded) return std::unexpected(std::string(read_failed) + loaded.error());
  std::function<void(TiffBlock&)> edit;
  std::function<bool(std::string_view)> asked;
  const bool drop_gps_xmp = field == "gps";
  if (field == "gps") {
    if (!value.empty()) return std::unexpected(std::string("GPS は空文字での削除のみ対応です"));
    // The whole GPS directory goes, and its old bytes are zeroed: no position stays behind.
    edit = [](TiffBlock& block) { block.remove_gps(); };
    asked = [](std::string_view key) { return key.starts_with("Exif.GPSInfo."); };
  } else {
    const auto* f = std::find_if(std::begin(text_fields), std::end(text_fields), [&](const TextField& t) { return t.name == field; });
    if (f == std::end(text_fields)) return std::unexpected("未対応のフィールド: " + std::string(field));
    if (f->is_date && !value.empty() && !is_exif_date_form(value))
      return std::unexpected(fmt::format("日時は YYYY:MM:DD HH:MM:SS の形式で入力してください (the date must read YYYY:MM:DD HH:MM:SS): {}", value));
    edit = [f, value](TiffBlock& block) {
      if (value.empty()) {
        block.remove(f->dir, f->tag);
      } else {
        block.set_ascii(f->dir, f->tag, value);
      }
    };
    asked = [f](std::string_view key) { return key == f->key; };
  }

  auto payload = edited_payload(*loaded, edit, asked);
  if (!payload) return std::unexpected(std::string(write_failed) + payload.error());
  auto& segments = loaded->head.segments;
  segments[loaded->exif_index].payload = std::move(*payload);
  if (drop_gps_xmp) drop_xmp_gps(segments);
  return write_back(path, *loaded);
}

Result<void> write_exif_gps_position(std::string_view path_text, const ExifGpsCoordinate& latitude,
                                     const ExifGpsCoordinate& longitude) {
  init_exiv2_once();
  const std::string path(path_text);
  auto loaded = load_jpeg_exif(path);
  if (!loaded) return std::unexpected(std::string(read_failed) + loaded.error());
  const auto edit = [&](TiffBlock& block) {
    const auto put = [&](std::uint16_t ref_tag, const ExifGpsCoordinate& c) {
      block.set_ascii(TiffDir::gps, ref_tag, std::string(1, c.ref));
      std::vector<std::pair<std::uint32_t, std::uint32_t>> dms;
      for (const auto& r : c.dms) dms.emplace_back(r.numerator, r.denominator);
      block.set_rationals(TiffDir::gps, static_cast<std::uint16_t>(ref_tag + 1), dms);
    };
    // A GPS directory made here starts with the version the EXIF standard requires of it (2.3);
    // one that is there keeps what it has.
    if (!block.has_dir(TiffDir::gps)) block.set(TiffDir::gps, 0x0000, tiff_type::byte, 4, std::string("\x02\x03\x00\x00", 4));
    put(0x0001, latitude);
    put(0x0003, longitude);
  };
  const auto asked = [](std::string_view key) {
    return key == "Exif.GPSInfo.GPSVersionID" || key == "Exif.GPSInfo.GPSLatitudeRef" || key == "Exif.GPSInfo.GPSLatitude" ||
           key == "Exif.GPSInfo.GPSLongitudeRef" || key == "Exif.GPSInfo.GPSLongitude";
  };
  auto payload = edited_payload(*loaded, edit, asked);
  if (!payload) return std::unexpected(std::string(write_failed) + payload.error());
  loaded->head.segments[loaded->exif_index].payload = std::move(*payload);
  return write_back(path, *loaded);
}

Result<void> edit_exif_field(std::string_view path, std::string_view field, std::string_view value) {
  if (auto relative = relative_path_error(path)) return std::unexpected(std::move(*relative));
  const std::string ext = extension_key(path);
  if (ext != "jpg" && ext != "jpeg") return std::unexpected("EXIF編集は JPEG のみ対応しています: " + ext);
  return write_exif_tag(path, field, value);
}

Result<void> strip_gps(std::string_view path) {
  if (auto relative = relative_path_error(path)) return std::unexpected(std::move(*relative));
  const std::string ext = extension_key(path);
  if (ext != "jpg" && ext != "jpeg") return std::unexpected("GPS削除は JPEG のみ対応しています: " + ext);
  return write_exif_tag(path, "gps", "");
}

}  // namespace lumora
