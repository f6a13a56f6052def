// Changing metadata in place: strip_exif through the segment editor; edit_exif_field and
// strip_gps decode the JPEG's EXIF block with exiv2, change its tags and put the encoded block
// where the old one was. Every write replaces the file through a temporary file beside it.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/command_table.hpp"
#include "metadata/metadata.hpp"
#include "metadata/metadata_internal.hpp"

namespace lumora {

namespace {

constexpr std::string_view read_failed = "EXIF読み取り失敗: ";
constexpr std::string_view write_failed = "EXIF書き込み失敗: ";
/// The largest APP1 payload a segment length can describe.
constexpr std::size_t max_app1_payload = 65533;

Result<std::string> read_file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(os_error_text(errno));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(os_error_text(errno ? errno : EIO));
  return data;
}

/// The five text fields: key, group and tag.
struct TextField {
  std::string_view name;
  const char* key;
  bool is_date;
};
constexpr TextField text_fields[] = {
    {"artist", "Exif.Image.Artist", false},
    {"dateTime", "Exif.Image.DateTime", true},
    {"copyright", "Exif.Image.Copyright", false},
    {"dateTimeOriginal", "Exif.Photo.DateTimeOriginal", true},
    {"imageDescription", "Exif.Image.ImageDescription", false},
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

/// Tags that point at directories or data inside the block: exiv2 writes them as the layout
/// needs (a new Exif directory brings its pointer), so they are left out of the comparison.
bool is_layout_tag(const Exiv2::Exifdatum& d) {
  static constexpr std::string_view keys[] = {"Exif.Image.ExifTag", "Exif.Image.GPSTag", "Exif.Photo.InteroperabilityTag",
                                              "Exif.Thumbnail.JPEGInterchangeFormat", "Exif.MakerNote.Offset",
                                              "Exif.MakerNote.ByteOrder"};
  const std::string key = d.key();
  for (const auto k : keys) {
    if (key == k) return true;
  }
  return d.typeId() == Exiv2::tiffIfd;
}

/// Every tag as key, type and bytes, sorted: what must come back from the encoded block.
std::vector<std::string> tag_fingerprints(const Exiv2::ExifData& data) {
  std::vector<std::string> out;
  for (const auto& d : data) {
    if (is_layout_tag(d)) continue;
    std::string bytes(static_cast<std::size_t>(d.size()), '\0');
    if (!bytes.empty()) d.copy(reinterpret_cast<Exiv2::byte*>(bytes.data()), Exiv2::littleEndian);
    out.push_back(d.key() + fmt::format("|{}|{}|", static_cast<int>(d.typeId()), d.count()) + bytes);
  }
  std::sort(out.begin(), out.end());
  return out;
}

/// The first key that one sorted list holds and the other does not.
std::string first_difference(const std::vector<std::string>& want, const std::vector<std::string>& got) {
  std::vector<std::string> lost;
  std::set_symmetric_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(lost));
  if (lost.empty()) return {};
  const std::string& p = lost.front();
  return p.substr(0, p.find('|'));
}

/// A JPEG file with its first EXIF block decoded.
struct LoadedJpeg {
  JpegSegments jpeg;
  std::size_t exif_index = 0;
  Exiv2::ExifData exif;
  Exiv2::ByteOrder order = Exiv2::littleEndian;
};

Result<LoadedJpeg> load_jpeg_exif(const std::string& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) {
    if (bytes.error().find("(os error 2)") != std::string::npos)
      return std::unexpected(std::string("Can't open file - File does not exist!"));
    return std::unexpected(bytes.error());
  }
  auto jpeg = parse_jpeg_segments(*bytes);
  if (!jpeg) return std::unexpected(jpeg.error());
  LoadedJpeg out{std::move(*jpeg)};
  const auto& segs = out.jpeg.segments;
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

/// The EXIF block encoded again from `exif`; fails when exiv2 would leave out any tag of it.
Result<std::string> encode_exif(const LoadedJpeg& loaded, const Exiv2::ExifData& exif) {
  std::string old = loaded.jpeg.segments[loaded.exif_index].payload.substr(6);
  Exiv2::Blob blob;
  std::string tiff;
  try {
    const auto method = Exiv2::ExifParser::encode(blob, reinterpret_cast<Exiv2::byte*>(old.data()),
                                                  static_cast<std::uint32_t>(old.size()), loaded.order, exif);
    // Written in place, the old bytes hold the result; else the blob does.
    tiff = method == Exiv2::wmNonIntrusive ? old : std::string(blob.begin(), blob.end());
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (tiff.size() + 6 > max_app1_payload)
    return std::unexpected(fmt::format("the EXIF block would be {} bytes, more than a JPEG segment holds", tiff.size()));
  Exiv2::ExifData back;
  try {
    Exiv2::ExifParser::decode(back, reinterpret_cast<const Exiv2::byte*>(tiff.data()), static_cast<std::uint32_t>(tiff.size()));
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("the encoded EXIF block does not read back: {}", e.what()));
  }
  if (const auto lost = first_difference(tag_fingerprints(exif), tag_fingerprints(back)); !lost.empty())
    return std::unexpected(fmt::format("the encoded EXIF block would not keep {} as it was; the file is unchanged", lost));
  const Exiv2::DataBuf thumb_before = Exiv2::ExifThumbC(exif).copy(), thumb_after = Exiv2::ExifThumbC(back).copy();
  if (thumb_before.size_ != thumb_after.size_ ||
      (thumb_before.size_ > 0 && std::memcmp(thumb_before.pData_, thumb_after.pData_, static_cast<std::size_t>(thumb_before.size_)) != 0))
    return std::unexpected(std::string("the encoded EXIF block would not keep the thumbnail image; the file is unchanged"));
  return tiff;
}

/// Drops the exif:GPS… properties of every XMP packet; fails when a packet with GPS data or
/// any packet cannot be read, leaving the segments as they were.
Result<void> drop_xmp_gps(JpegSegments& jpeg) {
  for (auto& segment : jpeg.segments) {
    if (!is_xmp_app1(segment)) continue;
    const std::string packet = segment.payload.substr(xmp_app1_signature().size());
    Exiv2::XmpData xmp;
    bool changed = false;
    std::string encoded;
    try {
      if (Exiv2::XmpParser::decode(xmp, packet) != 0)
        return std::unexpected(std::string("the XMP packet cannot be read, so its GPS data cannot be removed"));
      for (auto it = xmp.begin(); it != xmp.end();) {
        if (it->key().rfind("Xmp.exif.GPS", 0) == 0) {
          it = xmp.erase(it);
          changed = true;
        } else {
          ++it;
        }
      }
      if (!changed) continue;
      if (Exiv2::XmpParser::encode(encoded, xmp) != 0)
        return std::unexpected(std::string("the XMP packet cannot be written again"));
    } catch (const std::exception& e) {
      return std::unexpected(fmt::format("the XMP packet cannot be read: {}", e.what()));
    }
    if (encoded.size() + xmp_app1_signature().size() > max_app1_payload)
      return std::unexpected(std::string("the XMP packet would not fit its JPEG segment"));
    segment.payload = std::string(xmp_app1_signature()) + encoded;
  }
  return {};
}

}  // namespace

std::optional<std::string> relative_path_error(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::nullopt;
  return "絶対パスではありません (not an absolute path): " + std::string(path);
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
  Exiv2::ExifData edited = loaded->exif;
  bool drop_gps_xmp = false;
  if (field == "gps") {
    if (!value.empty()) return std::unexpected(std::string("GPS は空文字での削除のみ対応です"));
    // Every tag of the GPS directory, not only 0x0000..0x001F: exiv2 writes the directory again
    // for any tag left in it.
    for (auto it = edited.begin(); it != edited.end();) {
      if (it->groupName() == "GPSInfo" || it->key() == "Exif.Image.GPSTag") {
        it = edited.erase(it);
      } else {
        ++it;
      }
    }
    drop_gps_xmp = true;
  } else {
    const auto* f = std::find_if(std::begin(text_fields), std::end(text_fields), [&](const TextField& t) { return t.name == field; });
    if (f == std::end(text_fields)) return std::unexpected("未対応のフィールド: " + std::string(field));
    if (f->is_date && !value.empty() && !is_exif_date_form(value))
      return std::unexpected(fmt::format("日時は YYYY:MM:DD HH:MM:SS の形式で入力してください (the date must read YYYY:MM:DD HH:MM:SS): {}", value));
    const Exiv2::ExifKey key(f->key);
    for (auto it = edited.findKey(key); it != edited.end(); it = edited.findKey(key)) edited.erase(it);
    if (!value.empty()) {
      Exiv2::AsciiValue ascii;
      ascii.read(std::string(value));
      edited.add(key, &ascii);
    }
  }

  auto tiff = encode_exif(*loaded, edited);
  if (!tiff) return std::unexpected(std::string(write_failed) + tiff.error());
  JpegSegments& jpeg = loaded->jpeg;
  jpeg.segments[loaded->exif_index].payload = std::string("Exif\0\0", 6) + *tiff;
  if (drop_gps_xmp) {
    if (auto xmp = drop_xmp_gps(jpeg); !xmp) return std::unexpected(std::string(write_failed) + xmp.error());
  }
  if (auto written = replace_file_atomically(path, serialise_jpeg(jpeg)); !written)
    return std::unexpected(std::string(write_failed) + written.error());
  return {};
}

Result<void> write_exif_gps_position(std::string_view path_text, const ExifGpsCoordinate& latitude,
                                     const ExifGpsCoordinate& longitude) {
  init_exiv2_once();
  const std::string path(path_text);
  auto loaded = load_jpeg_exif(path);
  if (!loaded) return std::unexpected(std::string(read_failed) + loaded.error());
  Exiv2::ExifData edited = loaded->exif;
  const auto set_ref = [&](const char* key, char ref) {
    Exiv2::AsciiValue value;
    value.read(std::string(1, ref));
    edited[key].setValue(&value);
  };
  const auto set_dms = [&](const char* key, const std::array<ExifRational, 3>& dms) {
    Exiv2::URationalValue value;
    for (const auto& r : dms) value.value_.emplace_back(r.numerator, r.denominator);
    edited[key].setValue(&value);
  };
  set_ref("Exif.GPSInfo.GPSLatitudeRef", latitude.ref);
  set_dms("Exif.GPSInfo.GPSLatitude", latitude.dms);
  set_ref("Exif.GPSInfo.GPSLongitudeRef", longitude.ref);
  set_dms("Exif.GPSInfo.GPSLongitude", longitude.dms);
  auto tiff = encode_exif(*loaded, edited);
  if (!tiff) return std::unexpected(std::string(write_failed) + tiff.error());
  JpegSegments& jpeg = loaded->jpeg;
  jpeg.segments[loaded->exif_index].payload = std::string("Exif\0\0", 6) + *tiff;
  if (auto written = replace_file_atomically(path, serialise_jpeg(jpeg)); !written)
    return std::unexpected(std::string(write_failed) + written.error());
  return {};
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
