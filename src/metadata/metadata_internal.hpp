// What the metadata files share inside the folder: the EXIF block of a file, its display texts,
// and the JPEG and PNG segment editor.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <exiv2/exiv2.hpp>

#include "metadata/tiff_block.hpp"

namespace lumora {

/// Sets exiv2 up once per process: its XMP parser, its log muted, ISO base-media support.
void init_exiv2_once();

/// The lower-cased extension of the path's file name ("" when it has none). A leading dot of the
/// name does not start an extension.
std::string extension_key(std::string_view path);

/// The whole file, or the system's text for the failed open or read ("... (os error N)").
std::expected<std::string, std::string> read_file_bytes(const std::string& path);

// ---------------------------------------------------------------------------------------------
// Reading

/// The decoded EXIF of a file with the byte order it was stored in.
struct ExifBlock {
  Exiv2::ExifData data;
  Exiv2::ByteOrder order = Exiv2::littleEndian;
};

/// How finding a file's EXIF ended: the block, none (no EXIF, unknown container, damaged data),
/// or the open failure of the file as the system's text.
struct ExifFind {
  std::optional<ExifBlock> block;
  std::optional<std::string> open_error;
};

/// The EXIF of a file by its content: TIFF, JPEG, WebP (through exiv2), PNG (its eXIf chunk,
/// CRC checked) and ISO base-media files with mif1 or msf1 among their compatible brands (the
/// primary image's "Exif" block through libheif). Anything else has none. Any thread.
ExifFind find_exif_by_content(const std::string& path);

/// The EXIF of a file as `get_exif_all` finds it: a ".png" name reads the eXIf chunk of the whole
/// file (no open error, ever); every other name is read by content.
ExifFind find_exif(const std::string& path);

/// The TIFF block of the "Exif" item of an ISO base-media file's primary image (HEIC, AVIF), as
/// stored, through libheif; nothing when there is none or the file cannot be read.
std::optional<std::string> heif_exif_tiff(const std::string& path);
/// The XMP packet of an ISO base-media file's primary image (its "mime" item of type
/// application/rdf+xml), through libheif; nothing when there is none.
std::optional<std::string> heif_xmp_packet(const std::string& path);

/// The contents of the first eXIf chunk of PNG bytes whose chunks up to it have correct CRCs;
/// nothing for anything else.
std::optional<std::string> png_exif_chunk(std::string_view bytes);

/// Decodes bare TIFF-structured EXIF bytes; nothing when they are no valid EXIF.
std::optional<ExifBlock> decode_tiff_bytes(std::string_view bytes);

/// One tag of the primary image: group "Image" (IFD0), "Photo" (the Exif IFD) or "GPSInfo".
const Exiv2::Exifdatum* find_tag(const ExifBlock& exif, std::uint16_t tag, const char* group);

// ---------------------------------------------------------------------------------------------
// Display texts

/// The shortest decimal text that reads back as `value`, never in exponent notation: 2.8, 50,
/// 0.0125, inf, -inf, NaN.
std::string real_text(double value);

/// The display form of a field's value.
enum class DisplayForm { general, date_time, exposure, decimal, degrees, orientation, flash, white_balance };

/// The value of one tag in a display form (the general form where the form does not apply).
std::string display_value(const ExifBlock& exif, const Exiv2::Exifdatum& datum, DisplayForm form);

/// One row of the fixed field table: key, tag, group, form and unit pattern.
struct ExifFieldRow {
  const char* key;
  std::uint16_t tag;
  const char* group;
  DisplayForm form;
};

/// The 24 rows in table order.
const std::vector<ExifFieldRow>& exif_field_rows();

/// The display text of a row, unit pattern included; nothing when the tag is absent.
std::optional<std::string> field_display_text(const ExifBlock& exif, const ExifFieldRow& row);

/// The display text of the field of that key; nothing when absent or not a key of the table.
std::optional<std::string> field_display_text(const ExifBlock& exif, std::string_view key);

// ---------------------------------------------------------------------------------------------
// The JPEG and PNG segment editor

/// A JPEG cut at its segments: the marker segments before the first start of scan, each with
/// its marker byte and payload, and everything from that start of scan on, untouched.
struct JpegSegments {
  struct Segment {
    std::uint8_t marker;
    std::string payload;  ///< without the marker and the two length bytes
  };
  std::vector<Segment> segments;
  std::string scan_and_rest;
};

/// A PNG cut at its chunks up to IEND (each CRC checked), and whatever follows IEND.
struct PngChunks {
  struct Chunk {
    std::string type;
    std::string data;
    std::uint32_t crc;
  };
  std::vector<Chunk> chunks;
  std::string trailing;
};

/// Errors: "the file signature didn't match the expected signature", "a truncated chunk was read".
std::expected<JpegSegments, std::string> parse_jpeg_segments(std::string_view bytes);
std::string serialise_jpeg(const JpegSegments& jpeg);

/// The marker segments before the first start of scan, and where that scan starts in the bytes
/// parsed: a rewrite writes the image data from the bytes read, without a copy of its own.
struct JpegHead {
  std::vector<JpegSegments::Segment> segments;
  std::size_t scan_at = 0;
};
/// The errors of parse_jpeg_segments.
std::expected<JpegHead, std::string> parse_jpeg_head(std::string_view bytes);
/// The start-of-image marker and the segments.
std::string serialise_jpeg_head(const std::vector<JpegSegments::Segment>& segments);

/// Errors: the signature text, "the chunk CRC didn't match the expected calculated CRC", the
/// truncation text.
std::expected<PngChunks, std::string> parse_png_chunks(std::string_view bytes);
std::string serialise_png(const PngChunks& png);

/// True for an APP1 payload that holds EXIF ("Exif" and two zero bytes).
bool is_exif_app1(const JpegSegments::Segment& segment);
/// True for an APP1 payload that holds an XMP packet.
bool is_xmp_app1(const JpegSegments::Segment& segment);
/// The signature that opens an XMP APP1 payload, its terminating zero byte included.
std::string_view xmp_app1_signature();
/// The signature that opens an APP1 payload holding a part of an extended XMP packet (then its
/// GUID, the packet's length and the part's offset), its terminating zero byte included.
inline constexpr std::string_view xmp_extension_signature{"http://ns.adobe.com/xmp/extension/\0", 35};
/// The packet without the properties of a GPS position (exif:GPS…, exifEX:GPS…, drone-dji:Gps…;
/// attributes and elements, by the namespaces in scope), every other byte as it was; nothing when
/// it holds none, or when it is no well-formed XML but names none; an error when it is no
/// well-formed XML and names one.
std::expected<std::optional<std::string>, std::string> xmp_without_gps(std::string_view packet);
/// The position leaves every XMP packet of a JPEG's segments, the extended ones too (a cut
/// extended packet gets its new GUID, and the main packet names it); a packet that is no XML but
/// names a GPS property goes whole. Never fails: a GPS removal is never refused over its XMP.
void drop_xmp_gps(std::vector<JpegSegments::Segment>& segments);

/// The largest TIFF block an EXIF APP1 segment holds (its payload less "Exif" and two zeros).
inline constexpr std::size_t max_app1_tiff = 65533 - 6;

// ---------------------------------------------------------------------------------------------
// The EXIF writer

/// The TIFF block `tiff` changed by `edit`, every byte it had kept in its place. Refused (with a
/// text, nothing changed) when the block cannot be read, the result would pass `max_size`, or
/// the result decoded differs from the old block in any tag whose key `asked` does not name
/// (keys as exiv2 spells them, "Exif.Image.Artist"); the thumbnail image counts as the tag
/// Exif.Thumbnail.JPEGInterchangeFormat. `decoded` is `tiff` as exiv2 decoded it, when the caller
/// has it already (else it is decoded here).
std::expected<std::string, std::string> rewrite_exif_block(std::string tiff, const std::function<void(TiffBlock&)>& edit,
                                                           const std::function<bool(std::string_view)>& asked,
                                                           std::size_t max_size = max_app1_tiff,
                                                           const Exiv2::ExifData* decoded = nullptr);

}  // namespace lumora
