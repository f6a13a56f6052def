// Poppler opened at the first PDF operation (core/shared_library).
#include "pdf/poppler_api.hpp"

#include "core/shared_library.hpp"

namespace lumora {
namespace {

struct OpenPoppler {
  PopplerApi api;
  std::string error;
};

const OpenPoppler& opened() {
  static const OpenPoppler once = [] {
    // Kept for the process's life: the kept document and every page are poppler's objects.
    static SharedLibrary library(LUMORA_POPPLER_GLIB_SONAME);
    OpenPoppler o;
    library.take(o.api.document_new_from_stream, "poppler_document_new_from_stream");
    library.take(o.api.document_get_n_pages, "poppler_document_get_n_pages");
    library.take(o.api.document_get_page, "poppler_document_get_page");
    library.take(o.api.page_get_size, "poppler_page_get_size");
    library.take(o.api.page_get_text, "poppler_page_get_text");
    library.take(o.api.page_render, "poppler_page_render");
    library.take(o.api.error_quark, "poppler_error_quark");
    o.error = library.error();
    return o;
  }();
  return once;
}

}  // namespace

const std::string& open_poppler() { return opened().error; }

const PopplerApi& poppler() { return opened().api; }

}  // namespace lumora
