// EXIF display texts over whatever values exiv2 decodes from TIFF-structured bytes, and the PNG
// eXIf chunk reader in front of it.
#include "fuzz/fuzz.hpp"
#include "metadata/metadata_internal.hpp"

namespace {

/// A little-endian TIFF block with one IFD0 entry: tag, type, count and 4 value bytes.
std::string tiff_entry(std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::string_view value) {
  // The length 10 is passed because the literal holds NULs: 4 bytes of signature, the IFD0 offset
  // 8, and an entry count of 1.
  std::string out("II*\0\x08\0\0\0\x01\0", 10);
  auto le16 = [&](std::uint16_t v) { out += static_cast<char>(v & 0xff), out += static_cast<char>(v >> 8); };
  auto le32 = [&](std::uint32_t v) { le16(static_cast<std::uint16_t>(v & 0xffff)), le16(static_cast<std::uint16_t>(v >> 16)); };
  le16(tag), le16(type), le32(count);
  out += std::string(value).substr(0, 4);
  // Pads a value shorter than four bytes, so the entry always ends at 10 + 12 = 22. "Cam\0" needs
  // this too, since its string_view stops at the NUL after three characters.
  out.resize(22, '\0');
  out += std::string(4, '\0');
  return out;
}

}  // namespace

// Where the value bytes are 0x1a they act as an offset: 26 is the whole block's length (22 plus
// the 4-byte next-IFD link), so the data would start just where the bytes end.
LUMORA_FUZZ_SEEDS(tiff_entry(0x0112, 3, 1, std::string("\x06\0\0\0", 4)), tiff_entry(0x010f, 2, 4, "Cam\0"),
                  tiff_entry(0x829a, 5, 1, std::string("\x1a\0\0\0", 4)), tiff_entry(0x9209, 3, 1, std::string("\x19\0", 2)),
                  tiff_entry(0x0132, 2, 20, std::string("\x1a\0\0\0", 4)), tiff_entry(0x0002, 5, 3, std::string("\x1a\0\0\0", 4)),
                  std::string("MM\0*\0\0\0\x08\0\0", 10))

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The static makes the setup run once per process, though this function is called for each
  // input.
  static const bool ready = (lumora::init_exiv2_once(), true);
  (void)ready;
  auto bytes = lumora::fuzz::text(data, size);
  (void)lumora::png_exif_chunk(bytes);
  auto block = lumora::decode_tiff_bytes(bytes);
  if (!block) return 0;
  // The texts are discarded, so what fails here is a crash, an escaping exception or a sanitizer
  // report.
  for (const auto& row : lumora::exif_field_rows()) (void)lumora::field_display_text(*block, row);
  constexpr lumora::DisplayForm forms[] = {
      lumora::DisplayForm::general,     lumora::DisplayForm::date_time, lumora::DisplayForm::exposure,
      lumora::DisplayForm::decimal,     lumora::DisplayForm::degrees,   lumora::DisplayForm::orientation,
      lumora::DisplayForm::flash,       lumora::DisplayForm::white_balance};
  for (const auto& datum : block->data) {
    // Forms are tried on values they were not meant for, such as orientation on a text. A new
    // DisplayForm is covered here only once it is added to the list above.
    for (auto form : forms) (void)lumora::display_value(*block, datum, form);
  }
  return 0;
}
