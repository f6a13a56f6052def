// PDF documents: what the rest of the program may call. Poppler (with cairo) is the engine,
// opened at the first operation; every operation holds it alone (see pdf_internal.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace lumora {

class CommandTable;

/// When LUMORA_PDF_WORKER is exactly "1" the process is a PDF worker: it renders page 1 of
/// LUMORA_PDF_PATH with LUMORA_PDF_MAX_DIM, writes one frame (4-byte little-endian length,
/// then the JPEG) to standard output and exits 0 to 3 (never returns). Otherwise returns false
/// at once, having done nothing. Called first by main, before any thread exists.
bool run_pdf_worker_if_requested();

/// Page 1 as a JPEG of quality 82 whose longer side is `max_dim` clamped to 64..4096. Errors:
/// the file checks, "PDFium: ...", "LUMORA_PDF_ERR:...", "PDF has no pages", "page 1: ...",
/// "render page 1: ...", "jpeg: ...". Blocking; any thread.
std::expected<std::vector<std::uint8_t>, std::string> render_pdf_first_page(std::string_view path,
                                                                            std::uint32_t max_dim);

/// The thumbnail pipeline's render: refused while `pdf_thumbs_disabled`, logs its
/// "[pdf-thumb] BEGIN" line while `pdf_thumb_log_enabled`, else `render_pdf_first_page`.
/// Blocking; any thread.
std::expected<std::vector<std::uint8_t>, std::string> pdf_thumbnail(std::string_view path, std::uint32_t max_dim);

/// get_pdf_open_limits, get_pdf_page_count, get_pdf_page, get_pdf_text_probe and
/// get_pdf_extracted_text.
void register_pdf_commands(CommandTable& table);

}  // namespace lumora
