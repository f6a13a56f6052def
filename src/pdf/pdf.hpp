// PDF documents: the worker mode of the executable.
#pragma once

namespace lumora {

/// When LUMORA_PDF_WORKER is exactly "1" the process is a PDF worker: it
/// renders one page, writes it to standard output and exits (never returns).
/// Otherwise returns false at once, having done nothing.
bool run_pdf_worker_if_requested();

}  // namespace lumora
