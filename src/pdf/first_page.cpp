// Page 1 of a PDF as a small JPEG: the render behind PDF thumbnails and the worker mode.
#include <sys/stat.h>

#include <fmt/format.h>

#include "core/diagnostics.hpp"
#include "core/path_keys.hpp"
#include "imaging/imaging.hpp"
#include "pdf/pdf.hpp"
#include "pdf/pdf_internal.hpp"

namespace lumora {

namespace {

/// The parent folder of the path for the log line: "?" when it has none (a root), "" for a
/// bare file name.
std::string parent_text(std::string_view path) {
  const std::filesystem::path p{std::string(path)};
  if (!p.has_relative_path()) return "?";
  return path_lossy_text(p.parent_path());
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> render_pdf_first_page(std::string_view path,
                                                                            std::uint32_t max_dim) {
  // pdf_file_size gives "file not found: " and "not a .pdf file" in this order.
  if (auto size = check_pdf_size(path); !size) return std::unexpected(size.error());
  const std::uint32_t side = clamp_thumb_size(max_dim);
  auto engine = pdfium_instance();
  if (!engine) return std::unexpected(engine.error());
  auto doc = open_pdf_document(*engine, std::filesystem::path(std::string(existing_or_trimmed(path))));
  if (!doc) return std::unexpected(pdf_error_text(doc.error()));
  if ((*doc)->page_count() == 0) return std::unexpected(std::string("PDF has no pages"));
  auto jpeg = render_page_jpeg(**doc, 0, side, side);
  if (!jpeg) {
    const auto& e = jpeg.error();
    const char* head = e.kind == PdfPageError::page ? "page 1: " : e.kind == PdfPageError::render ? "render page 1: " : "jpeg: ";
    return std::unexpected(head + e.message);
  }
  return std::move(*jpeg);
}

std::expected<std::vector<std::uint8_t>, std::string> pdf_thumbnail(std::string_view path, std::uint32_t max_dim) {
  if (pdf_thumbs_disabled())
    return std::unexpected(
        std::string("PDF thumbnails disabled (LUMORA_DISABLE_PDF_THUMBS=1 or LUMORA_DISABLE_PDFIUM=1)"));
  if (pdf_thumb_log_enabled()) {
    struct stat st{};
    const std::uint64_t bytes =
        ::stat(std::string(path).c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    write_diag_line(fmt::format("[pdf-thumb] BEGIN path={} bytes={} parent={} max_dim={}", path, bytes,
                                parent_text(path), max_dim));
  }
  return render_pdf_first_page(path, max_dim);
}

}  // namespace lumora
