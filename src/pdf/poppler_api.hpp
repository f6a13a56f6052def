// The functions of poppler the PDF subsystem calls, taken from the library when the first PDF
// operation acquires its engine: a start that opens no PDF loads neither poppler nor the
// libraries it brings. Folder-internal.
#pragma once

#include <poppler.h>

#include <string>

namespace lumora {

struct PopplerApi {
  decltype(&poppler_document_new_from_stream) document_new_from_stream = nullptr;
  decltype(&poppler_document_get_n_pages) document_get_n_pages = nullptr;
  decltype(&poppler_document_get_page) document_get_page = nullptr;
  decltype(&poppler_page_get_size) page_get_size = nullptr;
  decltype(&poppler_page_get_text) page_get_text = nullptr;
  decltype(&poppler_page_render) page_render = nullptr;
  decltype(&poppler_error_quark) error_quark = nullptr;
};

/// Opens poppler once per process and takes its functions; the reason when it cannot (the
/// same at every call). Called by `pdfium_instance` before it answers an engine. Any thread.
const std::string& open_poppler();

/// The functions, every one set once `open_poppler` answered no reason: only for a caller
/// holding an engine.
const PopplerApi& poppler();

}  // namespace lumora
