// Every EXIF write goes through here: the block is edited in place by the TIFF block editor, then
// decoded again and compared with what it held, so a write that would lose or change a tag it was
// not asked to change is refused before anything reaches the disk.
#include <algorithm>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

#include "metadata/metadata_internal.hpp"

namespace lumora {

namespace {

/// Tags that point at directories or data inside the block: they move when a directory is
/// written anew, so they are left out of the comparison.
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

/// Every tag not asked for as key, type and bytes, sorted: what must come back from the new block.
std::vector<std::string> tag_fingerprints(const Exiv2::ExifData& data, const std::function<bool(std::string_view)>& asked) {
  std::vector<std::string> out;
  for (const auto& d : data) {
    if (is_layout_tag(d)) continue;
    const std::string key = d.key();
    if (asked(key)) continue;
    std::string bytes(static_cast<std::size_t>(d.size()), '\0');
    if (!bytes.empty()) d.copy(reinterpret_cast<Exiv2::byte*>(bytes.data()), Exiv2::littleEndian);
    out.push_back(key + fmt::format("|{}|{}|", static_cast<int>(d.typeId()), d.count()) + bytes);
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

std::optional<Exiv2::ExifData> decode(std::string_view tiff) {
  Exiv2::ExifData data;
  try {
    if (Exiv2::ExifParser::decode(data, reinterpret_cast<const Exiv2::byte*>(tiff.data()),
                                  static_cast<std::uint32_t>(tiff.size())) == Exiv2::invalidByteOrder)
      return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return data;
}

}  // namespace

std::expected<std::string, std::string> rewrite_exif_block(std::string tiff, const std::function<void(TiffBlock&)>& edit,
                                                           const std::function<bool(std::string_view)>& asked,
                                                           std::size_t max_size, const Exiv2::ExifData* decoded) {
  init_exiv2_once();
  std::optional<Exiv2::ExifData> own;
  if (decoded == nullptr) {
    own = decode(tiff);
    if (!own) return std::unexpected(std::string("the EXIF block cannot be decoded"));
    decoded = &*own;
  }
  const Exiv2::ExifData* before = decoded;
  std::expected<std::string, std::string> out;
  try {
    auto block = TiffBlock::parse(std::move(tiff));
    if (!block) return std::unexpected(block.error());
    edit(*block);
    out = block->finish(max_size);
  } catch (const std::exception& e) {
    // A last guard: whatever the block's bytes, a failed edit is a text, never a throw.
    return std::unexpected(fmt::format("the EXIF block cannot be edited: {}", e.what()));
  }
  if (!out) return std::unexpected(out.error());
  const auto after = decode(*out);
  if (!after) return std::unexpected(std::string("the written EXIF block does not read back; the file is unchanged"));
  if (const auto lost = first_difference(tag_fingerprints(*before, asked), tag_fingerprints(*after, asked)); !lost.empty())
    return std::unexpected(fmt::format("the written EXIF block would not keep {} as it was; the file is unchanged", lost));
  if (!asked("Exif.Thumbnail.JPEGInterchangeFormat")) {
    const Exiv2::DataBuf was = Exiv2::ExifThumbC(*before).copy(), now = Exiv2::ExifThumbC(*after).copy();
    if (was.size_ != now.size_ ||
        (was.size_ > 0 && std::memcmp(was.pData_, now.pData_, static_cast<std::size_t>(was.size_)) != 0))
      return std::unexpected(std::string("the written EXIF block would not keep the thumbnail image; the file is unchanged"));
  }
  return out;
}

}  // namespace lumora
