// PDF fixtures written object by object: page sizes, /Rotate, text per page, a filled form
// field, a font whose text does not map to characters, a user password, and files padded to
// an exact size by a stream that is a hole of a sparse file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lumora::test {

struct PdfPage {
  double width = 595, height = 842;  ///< points
  int rotate = 0;                    ///< /Rotate
  std::string text;                  ///< one line of Helvetica near the top left (Latin-1 only)
  bool art = false;                  ///< a few filled and stroked shapes under the text
};

struct PdfFixture {
  std::vector<PdfPage> pages;
  /// A text field on page 1 holding this value, with NeedAppearances set (no appearance stream).
  std::optional<std::string> field_value;
  /// Page 1 shows these bytes in a font whose ToUnicode map gives "A" U+FFFD, "B" an unpaired
  /// surrogate (D800) and every other byte itself.
  std::string unmapped_text;
  /// Standard security (RC4, 40-bit) with this user password.
  std::optional<std::string> user_password;
  /// Pads the file to exactly this many bytes with a stream object left as a hole (0: no padding).
  std::uint64_t file_size = 0;
};

/// `count` A4 pages; page i says "Page {i+1}" when `numbered`.
PdfFixture pdf_pages(std::size_t count, bool numbered = true);

/// The file's bytes (a fixture with `file_size` is written by `write_pdf` only).
std::string pdf_bytes(const PdfFixture& fixture);

/// Writes the fixture, padding sparse files to their size without writing the hole.
void write_pdf(const std::filesystem::path& path, const PdfFixture& fixture);

}  // namespace lumora::test
