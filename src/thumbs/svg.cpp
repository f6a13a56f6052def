// SVG thumbnails through librsvg: shrunk to fit the size, never enlarged, drawn over black.
#include <cairo.h>
#include <gio/gio.h>
#include <librsvg/rsvg.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <vips/vips8>

#include "core/path_keys.hpp"
#include "imaging/imaging.hpp"
#include "thumbs/thumbs_internal.hpp"

namespace lumora {

namespace fs = std::filesystem;

namespace {

struct GObjectDeleter {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectDeleter>;

std::string take_gerror(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

/// The drawing's size in user units: width and height when both are given in absolute units,
/// else the viewBox.
std::optional<std::pair<double, double>> drawing_size(RsvgHandle* handle) {
  gdouble w = 0, h = 0;
  if (rsvg_handle_get_intrinsic_size_in_pixels(handle, &w, &h)) return std::make_pair(w, h);
  gboolean has_w = FALSE, has_h = FALSE, has_box = FALSE;
  RsvgLength lw{}, lh{};
  RsvgRectangle box{};
  rsvg_handle_get_intrinsic_dimensions(handle, &has_w, &lw, &has_h, &lh, &has_box, &box);
  if (has_box) {
    // Percentages of an absent viewport apply to the viewBox.
    const double bw = has_w && lw.unit == RSVG_UNIT_PERCENT ? box.width * lw.length : box.width;
    const double bh = has_h && lh.unit == RSVG_UNIT_PERCENT ? box.height * lh.length : box.height;
    return std::make_pair(bw, bh);
  }
  if (has_w && has_h && lw.unit != RSVG_UNIT_PERCENT && lh.unit != RSVG_UNIT_PERCENT) return std::make_pair(w, h);
  // No usable size: the renderer's default viewport of 100% is 100 x 100 user units.
  return std::make_pair(100.0, 100.0);
}

}  // namespace

std::expected<ThumbBytes, std::string> render_svg_thumbnail(std::string_view path, std::uint32_t size,
                                                            const fs::path& cache_file) {
  const fs::path given{std::string(path)};
  if (auto reason = thumb_source_skip_reason(given)) return std::unexpected(std::move(*reason));
  // The version that is read, taken before the read.
  const auto stamp = source_stamp(given);

  std::string data;
  {
    std::ifstream in(given, std::ios::binary);
    if (!in) {
      const int error_number = errno;
      return std::unexpected(fmt::format("SVG read failed: {} (os error {})",
                                         std::system_category().message(error_number), error_number));
    }
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(std::string("SVG read failed: read error"));
  }

  // Relative resources resolve against the file's real folder; librsvg loads them only from
  // that folder and below.
  std::error_code ec;
  const fs::path canonical = fs::canonical(given, ec);
  GPtr<GFile> base(ec ? nullptr : g_file_new_for_path(canonical.c_str()));
  GPtr<GInputStream> stream(g_memory_input_stream_new_from_data(data.data(), static_cast<gssize>(data.size()), nullptr));
  GError* error = nullptr;
  GPtr<RsvgHandle> handle(
      rsvg_handle_new_from_stream_sync(stream.get(), base.get(), RSVG_HANDLE_FLAGS_NONE, nullptr, &error));
  if (!handle) return std::unexpected(fmt::format("SVG parse failed: {}", take_gerror(error)));
  rsvg_handle_set_dpi(handle.get(), 96.0);

  const auto [w, h] = *drawing_size(handle.get());
  if (!(w > 0) || !(h > 0)) return std::unexpected(std::string("SVG has zero dimensions"));

  const double scale = std::min(static_cast<double>(size) / std::max(w, h), 1.0);
  const double cw = std::max(std::ceil(w * scale), 1.0), ch = std::max(std::ceil(h * scale), 1.0);
  if (cw > 32767 || ch > 32767) return std::unexpected(std::string("SVG pixmap alloc failed"));
  const int width = static_cast<int>(cw), height = static_cast<int>(ch);

  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return std::unexpected(std::string("SVG pixmap alloc failed"));
  }
  cairo_t* cr = cairo_create(surface);
  cairo_scale(cr, scale, scale);
  const RsvgRectangle viewport{0, 0, w, h};
  error = nullptr;
  const gboolean rendered = rsvg_handle_render_document(handle.get(), cr, &viewport, &error);
  cairo_destroy(cr);
  if (!rendered) {
    // A drawing that fails part-way keeps what was drawn, as a renderer without errors would.
    if (error) g_error_free(error);
  }
  cairo_surface_flush(surface);

  // Cairo's pixels are premultiplied, so taking the colour channels as they are is the drawing
  // composited over black.
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* pixels = cairo_image_surface_get_data(surface);
  if (pixels == nullptr || stride < width * 4) {
    cairo_surface_destroy(surface);
    return std::unexpected(std::string("SVG rgba buffer size mismatch"));
  }
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(pixels + static_cast<std::size_t>(y) * stride);
    unsigned char* out = rgb.data() + static_cast<std::size_t>(y) * width * 3;
    for (int x = 0; x < width; ++x) {
      const std::uint32_t argb = row[x];
      out[3 * x] = static_cast<unsigned char>(argb >> 16);
      out[3 * x + 1] = static_cast<unsigned char>(argb >> 8);
      out[3 * x + 2] = static_cast<unsigned char>(argb);
    }
  }
  cairo_surface_destroy(surface);

  ensure_vips_started();
  std::expected<ThumbBytes, std::string> bytes;
  try {
    const vips::VImage image =
        vips::VImage::new_from_memory(rgb.data(), rgb.size(), width, height, 3, VIPS_FORMAT_UCHAR);
    bytes = encode_thumb_jpeg(image);
  } catch (const vips::VError& e) {
    bytes = std::unexpected(fmt::format("jpeg encode failed: {}", e.what()));
    vips_error_clear();
  }
  if (!bytes) return bytes;
  ThumbBytes recorded = with_source_record(*bytes, stamp);
  (void)store_thumb_file(cache_file, recorded);
  return recorded;
}

}  // namespace lumora
