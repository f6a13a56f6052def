// What the PDF tests share: a private folder, the fixtures written into it, and reading back
// the size and pixels of a JPEG answer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <vips/vips8>

#include "imaging/imaging.hpp"
#include "support/lumora_process.hpp"
#include "support/pdf_maker.hpp"

namespace lumora::test {

namespace fs = std::filesystem;

/// A decoded JPEG: its size and 3-band pixels.
struct Picture {
  int width = 0, height = 0;
  vips::VImage image;
  /// The darkest channel value in the box (0..255).
  double min_in(int left, int top, int w, int h) const { return image.extract_area(left, top, w, h).min(); }
  double max_in(int left, int top, int w, int h) const { return image.extract_area(left, top, w, h).max(); }
};

inline Picture decode_jpeg(std::span<const std::uint8_t> bytes) {
  ensure_vips_started();
  Picture p;
  p.image = vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "").copy_memory();
  p.width = p.image.width();
  p.height = p.image.height();
  return p;
}

/// A fixture written under `dir` as `name`; its path.
inline fs::path put_pdf(const fs::path& dir, const std::string& name, const PdfFixture& fixture) {
  write_pdf(dir / name, fixture);
  return dir / name;
}

/// One page of the given size (and rotation), with a line of text and some shapes (over the
/// 1000 bytes below which the thumbnail pipeline skips a file).
inline PdfFixture one_page(double w, double h, int rotate = 0) {
  PdfFixture f;
  f.pages.push_back({.width = w, .height = h, .rotate = rotate, .text = "Hello", .art = true});
  return f;
}

}  // namespace lumora::test
