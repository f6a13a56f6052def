// The PDF worker mode: the process renders one page for its parent and exits.
#include "pdf/pdf.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace lumora {

bool run_pdf_worker_if_requested() {
  const char* value = std::getenv("LUMORA_PDF_WORKER");
  if (value == nullptr || std::strcmp(value, "1") != 0) return false;
  // No PDF engine is linked yet: rendering fails, which a worker reports with exit code 1.
  std::fputs("pdf worker: no PDF engine in this build\n", stderr);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace lumora
