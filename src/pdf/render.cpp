// Rendering one page: poppler draws it on a white cairo image, libjpeg-turbo encodes it.
#include <cairo.h>
#include <jpeglib.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "pdf/pdf_internal.hpp"
#include "pdf/poppler_api.hpp"

namespace lumora {

namespace {

constexpr int jpeg_quality = 82;

/// One side of the bitmap: halves away from zero, capped at 2^31 - 1, NaN as 0.
std::int64_t bitmap_side(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  constexpr double cap = static_cast<double>(std::numeric_limits<std::int32_t>::max());
  if (rounded > cap) return std::numeric_limits<std::int32_t>::max();
  if (rounded < 0) return 0;
  return static_cast<std::int64_t>(rounded);
}

/// The pixels of the last render, kept for the next one. Renders run one at a time under the
/// engine lock, and reusing the buffer spares every page the page faults of a fresh one.
struct ScratchBitmap {
  unsigned char* data = nullptr;
  std::size_t capacity = 0;
  unsigned char* reserve(std::size_t bytes) {
    if (bytes > capacity) {
      std::free(data);
      data = static_cast<unsigned char*>(std::malloc(bytes));
      capacity = data != nullptr ? bytes : 0;
    }
    return data;
  }
  /// A very large page's buffer is not kept: the next page would rarely need it.
  void trim(std::size_t keep_at_most) {
    if (capacity > keep_at_most) {
      std::free(data);
      data = nullptr;
      capacity = 0;
    }
  }
};

ScratchBitmap& scratch_bitmap() {
  static ScratchBitmap bitmap;
  return bitmap;
}

struct JpegErrorExit {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
};

void on_jpeg_error(j_common_ptr info) {
  auto* self = reinterpret_cast<JpegErrorExit*>(info->err);
  (*info->err->format_message)(info, self->message);
  std::longjmp(self->jump, 1);
}

/// Encodes opaque cairo pixels (B, G, R, X in memory) as a JPEG; the unused byte is dropped.
std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(const unsigned char* pixels, int width, int height,
                                                                  int stride) {
  jpeg_compress_struct info{};
  JpegErrorExit error{};
  info.err = jpeg_std_error(&error.mgr);
  error.mgr.error_exit = on_jpeg_error;
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  if (setjmp(error.jump) != 0) {
    jpeg_destroy_compress(&info);
    std::free(out);
    return std::unexpected(std::string(error.message));
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, &out, &out_size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 4;
  info.in_color_space = JCS_EXT_BGRX;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, jpeg_quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<unsigned char*>(pixels) + static_cast<std::size_t>(info.next_scanline) * stride;
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::vector<std::uint8_t> bytes(out, out + out_size);
  std::free(out);
  return bytes;
}

}  // namespace

PdfBitmapSize pdf_bitmap_size(double w, double h, std::uint32_t target_width, std::uint32_t max_height) {
  double scale = static_cast<double>(target_width) / w;
  if (h * scale > static_cast<double>(max_height)) scale = static_cast<double>(max_height) / h;
  return {bitmap_side(w * scale), bitmap_side(h * scale)};
}

std::expected<std::vector<std::uint8_t>, PdfPageError> render_page_jpeg(const PdfDocument& doc, std::uint64_t index,
                                                                        std::uint32_t target_width,
                                                                        std::uint32_t max_height) {
  if (index >= doc.page_count()) return std::unexpected(PdfPageError{PdfPageError::page, "no such page"});
  PopplerPage* page = poppler().document_get_page(doc.handle(), static_cast<int>(index));
  if (page == nullptr) return std::unexpected(PdfPageError{PdfPageError::page, "the page did not load"});
  double w = 0, h = 0;
  poppler().page_get_size(page, &w, &h);  // after /Rotate
  const auto size = pdf_bitmap_size(w, h, target_width, max_height);
  const int stride = size.width > 0 ? cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, static_cast<int>(size.width)) : -1;
  if (size.width <= 0 || size.height <= 0 || stride <= 0 ||
      static_cast<double>(stride) * static_cast<double>(size.height) > 2e9) {
    g_object_unref(page);
    return std::unexpected(PdfPageError{
        PdfPageError::render, fmt::format("cannot make a bitmap of {} x {} pixels", size.width, size.height)});
  }
  const int width = static_cast<int>(size.width), height = static_cast<int>(size.height);
  const std::size_t bytes = static_cast<std::size_t>(stride) * static_cast<std::size_t>(height);
  auto& scratch = scratch_bitmap();
  unsigned char* pixels = scratch.reserve(bytes);
  if (pixels == nullptr) {
    g_object_unref(page);
    return std::unexpected(PdfPageError{PdfPageError::render, "out of memory for the bitmap"});
  }
  // Opaque white first: transparent content lands on white, and every pixel is opaque.
  std::memset(pixels, 0xFF, bytes);
  cairo_surface_t* surface = cairo_image_surface_create_for_data(pixels, CAIRO_FORMAT_RGB24, width, height, stride);
  cairo_t* cr = cairo_create(surface);
  cairo_scale(cr, static_cast<double>(width) / w, static_cast<double>(height) / h);
  poppler().page_render(page, cr);  // the page's annotations, form fields among them, included
  const cairo_status_t status = cairo_status(cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  cairo_surface_destroy(surface);
  g_object_unref(page);
  if (status != CAIRO_STATUS_SUCCESS) {
    return std::unexpected(PdfPageError{PdfPageError::render, cairo_status_to_string(status)});
  }
  auto jpeg = encode_jpeg(pixels, width, height, stride);
  scratch.trim(64u << 20);
  if (!jpeg) return std::unexpected(PdfPageError{PdfPageError::encode, jpeg.error()});
  return std::move(*jpeg);
}

}  // namespace lumora
