// Display texts of EXIF values: the general form by type and the special forms of the field
// table, written from each tag's type, count and bytes.
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "metadata/metadata_internal.hpp"

namespace lumora {

namespace {

/// A tag's value as the fixed little-endian bytes exiv2 copies out, with its TIFF type number.
struct RawValue {
  std::uint16_t type = 0;
  // The count as exiv2 reports it, used only in the text for unknown types. Loops take
  // components() instead, which follows from the bytes really held.
  std::size_t count = 0;
  std::vector<unsigned char> bytes;

  // Does no bounds check: `at` + 3 must lie inside `bytes`, which callers ensure by staying below
  // components(). The bytes 2C 01 00 00 give 300.
  std::uint32_t u32(std::size_t at) const {
    return std::uint32_t{bytes[at]} | (std::uint32_t{bytes[at + 1]} << 8) | (std::uint32_t{bytes[at + 2]} << 16) |
           (std::uint32_t{bytes[at + 3]} << 24);
  }
  std::uint16_t u16(std::size_t at) const {
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
  }
};

RawValue raw_of(const Exiv2::Exifdatum& datum) {
  RawValue raw;
  raw.type = static_cast<std::uint16_t>(datum.typeId());
  raw.count = static_cast<std::size_t>(datum.count());
  raw.bytes.resize(static_cast<std::size_t>(datum.size()));
  // Little-endian is asked for whatever the file's own order, so u16 and u32 need to know just one
  // order. An empty value has no buffer to copy into and is skipped.
  if (!raw.bytes.empty()) datum.copy(raw.bytes.data(), Exiv2::littleEndian);
  return raw;
}

// Bytes per component by TIFF type number. Zero marks a type this code can't split, for which
// components() returns 0.
std::size_t type_size(std::uint16_t type) {
  switch (type) {
    case 1: case 2: case 6: case 7: return 1;
    case 3: case 8: return 2;
    case 4: case 9: case 11: return 4;
    case 5: case 10: case 12: return 8;
    default: return 0;
  }
}

/// The number of whole components the bytes hold.
std::size_t components(const RawValue& raw) {
  const std::size_t size = type_size(raw.type);
  // The division drops a cut-off last component: 12 bytes of a RATIONAL hold one fraction, not one
  // and a half.
  return size == 0 ? 0 : raw.bytes.size() / size;
}

// Leaves out 2 (ASCII) and 7 (UNDEFINED), which also have one-byte components but are shown as
// text and as hex. integer_at may be called only for the types accepted here.
bool is_integer_type(std::uint16_t type) { return type == 1 || type == 3 || type == 4 || type == 6 || type == 8 || type == 9; }
bool is_unsigned_integer_type(std::uint16_t type) { return type == 1 || type == 3 || type == 4; }

/// Component i of an integer type as a 64-bit number.
std::int64_t integer_at(const RawValue& raw, std::size_t i) {
  // The signed types go through a signed cast so the sign survives widening: the byte FF is 255 as
  // type 1 and -1 as type 6. The default branch stands for type 9.
  switch (raw.type) {
    case 1: return raw.bytes[i];
    case 6: return static_cast<std::int8_t>(raw.bytes[i]);
    case 3: return raw.u16(i * 2);
    case 8: return static_cast<std::int16_t>(raw.u16(i * 2));
    case 4: return raw.u32(i * 4);
    default: return static_cast<std::int32_t>(raw.u32(i * 4));
  }
}

/// Numerator and denominator of component i of a RATIONAL or SRATIONAL.
std::pair<std::int64_t, std::int64_t> fraction_at(const RawValue& raw, std::size_t i) {
  const std::uint32_t n = raw.u32(i * 8), d = raw.u32(i * 8 + 4);
  // The same 32 bits read as signed: FFFFFFFF is -1 in an SRATIONAL but 4294967295 in a RATIONAL,
  // which is why the pair is 64 bits wide.
  if (raw.type == 10) return {static_cast<std::int32_t>(n), static_cast<std::int32_t>(d)};
  return {n, d};
}

double real_of(std::pair<std::int64_t, std::int64_t> f) {
  // A zero denominator isn't caught here: 1/0 becomes infinity and 0/0 NaN, and real_text has
  // words for both.
  return static_cast<double>(f.first) / static_cast<double>(f.second);
}

/// The strings of an ASCII value: cut at each NUL; the NULs that pad the last string add none.
std::vector<std::string_view> ascii_strings(const RawValue& raw) {
  // The views returned point into raw.bytes, so `raw` must outlive them.
  std::string_view all(reinterpret_cast<const char*>(raw.bytes.data()), raw.bytes.size());
  while (!all.empty() && all.back() == '\0') all.remove_suffix(1);
  std::vector<std::string_view> out;
  // A value of nothing but NULs gives no strings at all, rather than one empty string.
  if (all.empty()) return out;
  while (true) {
    const auto nul = all.find('\0');
    // Without a further NUL, substr takes the whole rest. "a", NUL, NUL, "b", NUL comes out as
    // "a", "" and "b": an empty string in the middle is kept.
    out.push_back(all.substr(0, nul));
    if (nul == std::string_view::npos) break;
    all.remove_prefix(nul + 1);
  }
  return out;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    // As a signed char, a byte above 0x7F would be negative and would not print as two hex digits.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20 || c > 0x7E) {
      // Works byte by byte, so a UTF-8 é is written as \xc3\xa9 and the result is plain ASCII.
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

// Writes a value by its type alone, and is what the special forms fall back on when a value
// doesn't suit them. Components are joined with commas, so three SHORTs of 8 give "8, 8, 8"; a
// known type without components gives an empty text, or "0x" for UNDEFINED.
std::string general_form(const ExifBlock& exif, const RawValue& raw) {
  std::vector<std::string> parts;
  if (raw.type == 2) {
    for (const auto s : ascii_strings(raw)) parts.push_back(quoted(s));
  } else if (is_integer_type(raw.type)) {
    for (std::size_t i = 0; i < components(raw); ++i) parts.push_back(std::to_string(integer_at(raw, i)));
  } else if (raw.type == 5 || raw.type == 10) {
    for (std::size_t i = 0; i < components(raw); ++i) {
      const auto [n, d] = fraction_at(raw, i);
      // The fraction is shown as stored, not reduced: 10/600 stays "10/600".
      parts.push_back(fmt::format("{}/{}", n, d));
    }
  } else if (raw.type == 11) {
    for (std::size_t i = 0; i < components(raw); ++i) {
      float f;
      const std::uint32_t bits = raw.u32(i * 4);
      std::memcpy(&f, &bits, 4);
      // The float is widened to double first, so a stored 0.1 shows the float's own error:
      // 0.10000000149011612.
      parts.push_back(real_text(f));
    }
  } else if (raw.type == 12) {
    for (std::size_t i = 0; i < components(raw); ++i) {
      // The low word comes first, since the bytes were copied out little-endian.
      const std::uint64_t bits = std::uint64_t{raw.u32(i * 8)} | (std::uint64_t{raw.u32(i * 8 + 4)} << 32);
      double d;
      std::memcpy(&d, &bits, 8);
      parts.push_back(real_text(d));
    }
  } else if (raw.type == 7) {
    std::string hex = "0x";
    for (const unsigned char b : raw.bytes) hex += fmt::format("{:02x}", b);
    return hex;
  } else {
    // A value of four bytes or fewer sits in the entry's offset field itself, in file order.
    std::uint32_t offset = 0;
    if (raw.bytes.size() <= 4) {
      unsigned char field[4] = {0, 0, 0, 0};
      // An entry whose value exiv2 could not place has no bytes at all (and no buffer to copy from).
      if (!raw.bytes.empty()) std::memcpy(field, raw.bytes.data(), raw.bytes.size());
      // Reads the field as a number in the file's byte order: the bytes 01 02 00 00 give 0x1020000
      // in a big-endian file and 0x201 otherwise. Longer values leave the offset at 0.
      offset = exif.order == Exiv2::bigEndian
                   ? (std::uint32_t{field[0]} << 24) | (std::uint32_t{field[1]} << 16) | (std::uint32_t{field[2]} << 8) | field[3]
                   : std::uint32_t{field[0]} | (std::uint32_t{field[1]} << 8) | (std::uint32_t{field[2]} << 16) |
                         (std::uint32_t{field[3]} << 24);
    }
    return fmt::format("unknown value (type={}, count={}, offset=0x{:x})", raw.type, raw.count, offset);
  }
  return fmt::format("{}", fmt::join(parts, ", "));
}

/// The first value of a BYTE, SHORT or LONG value.
std::optional<std::int64_t> first_unsigned(const RawValue& raw) {
  // Signed types are refused as well as empty values, so the callers that look up codes or test
  // bits never see a negative number.
  if (!is_unsigned_integer_type(raw.type) || components(raw) == 0) return std::nullopt;
  return integer_at(raw, 0);
}

// Turns "2024:05:01 10:20:30" into "2024-05-01 10:20:30". Only the first string counts, and only
// its first 19 characters; whatever doesn't fit the pattern is shown in the general form, with
// quotes.
std::string date_time_form(const ExifBlock& exif, const RawValue& raw) {
  const auto strings = raw.type == 2 ? ascii_strings(raw) : std::vector<std::string_view>{};
  if (strings.empty()) return general_form(exif, raw);
  const std::string_view s = strings.front();
  if (s.size() < 19) return general_form(exif, raw);
  const auto colon_at = [](std::size_t i) { return i == 4 || i == 7 || i == 13 || i == 16; };
  if (s.size() == 19) {
    bool blank = true;
    // An unset date is written as blanks, with or without the colons in their places. The loop
    // stops at the first other character.
    for (std::size_t i = 0; i < 19 && blank; ++i) blank = s[i] == ' ' || (colon_at(i) && s[i] == ':');
    if (blank) return "unknown";
  }
  for (std::size_t i = 0; i < 19; ++i) {
    // Checks the pattern only: colons at 4, 7, 13 and 16, a blank at 10, digits elsewhere. A month
    // of 13 passes.
    const bool ok = colon_at(i) ? s[i] == ':' : i == 10 ? s[i] == ' ' : (s[i] >= '0' && s[i] <= '9');
    if (!ok) return general_form(exif, raw);
  }
  return fmt::format("{}-{}-{} {}:{}:{}", s.substr(0, 4), s.substr(5, 2), s.substr(8, 2), s.substr(11, 2),
                     s.substr(14, 2), s.substr(17, 2));
}

// Shows times under a second as one over a number: 10/600 gives "1/60" and 4/10 gives "1/2.5".
// From one second up it is a decimal, 5/2 giving "2.5".
std::string exposure_form(const ExifBlock& exif, const RawValue& raw) {
  if (raw.type != 5 || components(raw) == 0) return general_form(exif, raw);
  const auto [n, d] = fraction_at(raw, 0);
  if (n < d) {
    // A zero numerator would divide by zero in the next line, so the stored fraction is shown
    // instead.
    if (n == 0) return general_form(exif, raw);
    return "1/" + real_text(static_cast<double>(d) / static_cast<double>(n));
  }
  return real_text(real_of({n, d}));
}

std::string decimal_form(const ExifBlock& exif, const RawValue& raw) {
  if (raw.type != 5 && raw.type != 10) return general_form(exif, raw);
  std::vector<std::string> parts;
  // Each component is divided out: 28/10 gives "2.8".
  for (std::size_t i = 0; i < components(raw); ++i) parts.push_back(real_text(real_of(fraction_at(raw, i))));
  return fmt::format("{}", fmt::join(parts, ", "));
}

std::string degrees_form(const ExifBlock& exif, const RawValue& raw) {
  // Phones store positions as SRATIONAL as well as RATIONAL.
  if ((raw.type != 5 && raw.type != 10) || components(raw) < 3) return general_form(exif, raw);
  // Uses the first three components: 52/1, 31/1 and 1234/100 give "52 deg 31 min 12.34 sec".
  return fmt::format("{} deg {} min {} sec", real_text(real_of(fraction_at(raw, 0))),
                     real_text(real_of(fraction_at(raw, 1))), real_text(real_of(fraction_at(raw, 2))));
}

/// A value looked up in a table of texts, else "[reserved {what} {general form}]".
std::string enumerated_form(const ExifBlock& exif, const RawValue& raw, const char* what,
                            std::initializer_list<std::pair<std::int64_t, const char*>> texts) {
  // A value of the wrong type or without components skips the table and ends in the reserved text,
  // just as an unlisted code does: orientation 9 gives "[reserved orientation 9]".
  if (const auto v = first_unsigned(raw)) {
    for (const auto& [value, text] : texts) {
      if (value == *v) return text;
    }
  }
  return fmt::format("[reserved {} {}]", what, general_form(exif, raw));
}

// In codes 5 to 8 row 0 lies on the left or right side, so width and height change places when the
// picture is shown upright.
std::string orientation_form(const ExifBlock& exif, const RawValue& raw) {
  return enumerated_form(exif, raw, "orientation",
                         {{1, "row 0 at top and column 0 at left"},
                          {2, "row 0 at top and column 0 at right"},
                          {3, "row 0 at bottom and column 0 at right"},
                          {4, "row 0 at bottom and column 0 at left"},
                          {5, "row 0 at left and column 0 at top"},
                          {6, "row 0 at right and column 0 at top"},
                          {7, "row 0 at right and column 0 at bottom"},
                          {8, "row 0 at left and column 0 at bottom"}});
}

// The value is a set of bits: bit 0 says whether the flash fired, bits 1 and 2 index `returns`,
// bits 3 and 4 index `modes`, and bits 5 and 6 each add a note. The value 25 (binary 0011001)
// gives "fired, no return light detection function, auto".
std::string flash_form(const ExifBlock& exif, const RawValue& raw) {
  const auto v = first_unsigned(raw);
  if (!v) return general_form(exif, raw);
  const std::int64_t b = *v;
  static constexpr const char* returns[] = {", no return light detection function", ", return light status 1 (reserved)",
                                            ", return light not detected", ", return light detected"};
  static constexpr const char* modes[] = {", auto mode 0 (unknown)", ", forced", ", suppressed", ", auto"};
  std::string out = (b & 1) ? "fired" : "not fired";
  // The mask with 3 keeps the index within the four texts; the same goes for `modes`.
  out += returns[(b >> 1) & 3];
  out += modes[(b >> 3) & 3];
  if (b & 0x20) out += ", no function present";
  if (b & 0x40) out += ", red-eye reduction";
  // Bits above the seven known ones are only mentioned; the text for the lower bits stands as it
  // is.
  if (b >= 128) out += ", unknown MSB bits";
  return out;
}

/// GPSLatitudeRef and GPSLongitudeRef: one capital letter alone.
std::string reference_form(const ExifBlock& exif, const RawValue& raw) {
  if (raw.type == 2) {
    const auto strings = ascii_strings(raw);
    // "N" is returned bare, without the quotes of the general form; lower case or a longer string
    // falls through and keeps them.
    if (!strings.empty() && strings.front().size() == 1 && strings.front()[0] >= 'A' && strings.front()[0] <= 'Z')
      return std::string(strings.front());
  }
  return general_form(exif, raw);
}

/// A unit tag in its own form, its default text when absent.
std::string unit_text(const ExifBlock& exif, std::uint16_t tag, const char* group) {
  const Exiv2::Exifdatum* datum = find_tag(exif, tag, group);
  // Tag 5 is the altitude reference; any other tag passed in is treated as a resolution unit, with
  // inch as its default.
  if (tag == 0x0005) {
    if (datum == nullptr) return "above sea level";
    return enumerated_form(exif, raw_of(*datum), "GPS altitude ref", {{0, "above sea level"}, {1, "below sea level"}});
  }
  if (datum == nullptr) return "inch";
  return enumerated_form(exif, raw_of(*datum), "resolution unit", {{1, "no absolute unit"}, {2, "inch"}, {3, "cm"}});
}

std::string reference_text(const ExifBlock& exif, std::uint16_t tag, const char* name) {
  const Exiv2::Exifdatum* datum = find_tag(exif, tag, "GPSInfo");
  // A missing reference is named in the text, since without it a position could lie in either
  // hemisphere.
  if (datum == nullptr) return fmt::format("[{} missing]", name);
  return reference_form(exif, raw_of(*datum));
}

}  // namespace

std::string real_text(double value) {
  // Handled before to_chars, which has its own spellings for these values.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Fixed notation writes out all the zeros: the largest double has 309 digits and the smallest
  // ones need somewhat over 320 characters, so 400 is enough for every value.
  char buf[400];
  // Without a precision, to_chars writes the fewest digits that read back as the same double, with
  // no exponent and independent of the locale: 2.0 gives "2" and 0.1 gives "0.1".
  const auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed).ptr;
  return std::string(buf, end);
}

// Reads the value out once and hands it to the writer for `form`. The general form is reached by
// leaving the switch.
std::string display_value(const ExifBlock& exif, const Exiv2::Exifdatum& datum, DisplayForm form) {
  const RawValue raw = raw_of(datum);
  switch (form) {
    case DisplayForm::date_time: return date_time_form(exif, raw);
    case DisplayForm::exposure: return exposure_form(exif, raw);
    case DisplayForm::decimal: return decimal_form(exif, raw);
    case DisplayForm::degrees: return degrees_form(exif, raw);
    case DisplayForm::orientation: return orientation_form(exif, raw);
    case DisplayForm::flash: return flash_form(exif, raw);
    case DisplayForm::white_balance:
      return enumerated_form(exif, raw, "white balance mode", {{0, "auto white balance"}, {1, "manual white balance"}});
    case DisplayForm::general: break;
  }
  return general_form(exif, raw);
}

const std::vector<ExifFieldRow>& exif_field_rows() {
  using F = DisplayForm;
  // Built on the first call and kept for the whole run, so references to the rows stay valid. A
  // key with a unit or prefix is matched by name in field_display_text, so renaming one here means
  // changing it there too.
  static const std::vector<ExifFieldRow> rows = {
      {"make", 0x010F, "Image", F::general},
      {"model", 0x0110, "Image", F::general},
      {"dateTime", 0x0132, "Image", F::date_time},
      {"dateTimeOriginal", 0x9003, "Photo", F::date_time},
      {"dateTimeDigitized", 0x9004, "Photo", F::date_time},
      {"imageDescription", 0x010E, "Image", F::general},
      {"artist", 0x013B, "Image", F::general},
      {"copyright", 0x8298, "Image", F::general},
      {"software", 0x0131, "Image", F::general},
      {"exposureTime", 0x829A, "Photo", F::exposure},
      {"fNumber", 0x829D, "Photo", F::decimal},
      {"isoSpeed", 0x8833, "Photo", F::general},
      {"focalLength", 0x920A, "Photo", F::decimal},
      {"flash", 0x9209, "Photo", F::flash},
      {"whiteBalance", 0xA403, "Photo", F::white_balance},
      {"width", 0x0100, "Image", F::general},
      {"height", 0x0101, "Image", F::general},
      {"gpsLatitude", 0x0002, "GPSInfo", F::degrees},
      {"gpsLongitude", 0x0004, "GPSInfo", F::degrees},
      {"gpsAltitude", 0x0006, "GPSInfo", F::decimal},
      {"orientation", 0x0112, "Image", F::orientation},
      {"xResolution", 0x011A, "Image", F::decimal},
      {"yResolution", 0x011B, "Image", F::decimal},
      {"photographicSensitivity", 0x8827, "Photo", F::general},
  };
  return rows;
}

// Null means only that the tag is absent; a value of an unexpected type still gives a text.
std::optional<std::string> field_display_text(const ExifBlock& exif, const ExifFieldRow& row) {
  const Exiv2::Exifdatum* datum = find_tag(exif, row.tag, row.group);
  if (datum == nullptr) return std::nullopt;
  std::string value = display_value(exif, *datum, row.form);
  const std::string_view key = row.key;
  // Prefixes and units are added whatever form the value took, a fallback included. An exposure of
  // 10/600 becomes "1/60 s" and an aperture of 28/10 becomes "f/2.8".
  if (key == "exposureTime") return value + " s";
  if (key == "fNumber") return "f/" + value;
  if (key == "focalLength") return value + " mm";
  if (key == "width" || key == "height") return value + " pixels";
  // The direction is a separate tag, read here to complete the position: "52 deg 31 min 12.34 sec
  // N".
  if (key == "gpsLatitude") return value + " " + reference_text(exif, 0x0001, "GPSLatitudeRef");
  if (key == "gpsLongitude") return value + " " + reference_text(exif, 0x0003, "GPSLongitudeRef");
  if (key == "gpsAltitude") return value + " meters " + unit_text(exif, 0x0005, "GPSInfo");
  // One unit tag serves both resolutions: 72/1 with unit 2, or with no unit tag, gives "72 pixels
  // per inch".
  if (key == "xResolution" || key == "yResolution") return value + " pixels per " + unit_text(exif, 0x0128, "Image");
  return value;
}

std::optional<std::string> field_display_text(const ExifBlock& exif, std::string_view key) {
  for (const auto& row : exif_field_rows()) {
    if (row.key == key) return field_display_text(exif, row);
  }
  // An unknown key gives the same null as a tag that is absent.
  return std::nullopt;
}

}  // namespace lumora
