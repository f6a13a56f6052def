// The PDF engine: poppler is linked into the program, so an engine is the hold on the one
// process-wide lock that keeps two operations from using poppler at the same time.
#include "pdf/pdf_internal.hpp"

namespace lumora {

namespace {

/// `pdf_engine_lock`: taken when an operation acquires its engine, released with it.
std::mutex& pdf_engine_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

std::expected<PdfEngine, std::string> pdfium_instance() {
  // Nothing is written or loaded at run time: the engine is ready once the lock is ours.
  return PdfEngine(std::unique_lock(pdf_engine_lock()));
}

}  // namespace lumora
