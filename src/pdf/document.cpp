// PDF document access: the file checks, opening a document read on demand, the open error
// texts, and the text of one page.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "core/path_keys.hpp"
#include "media/media.hpp"
#include "pdf/pdf_internal.hpp"
#include "pdf/poppler_api.hpp"

namespace lumora {

namespace {

std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", std::system_category().message(error_number), error_number);
}

/// Poppler's load errors in the kind words the page tells apart.
std::string kind_word_of(const GError* error) {
  if (error == nullptr) return "UNKNOWN";
  if (error->domain == poppler().error_quark()) {
    switch (error->code) {
      case POPPLER_ERROR_ENCRYPTED: return "PASSWORD";
      case POPPLER_ERROR_DAMAGED:
      case POPPLER_ERROR_BAD_CATALOG: return "FORMAT";
      case POPPLER_ERROR_OPEN_FILE: return "FILE";
      default: return "UNKNOWN";
    }
  }
  if (error->domain == G_IO_ERROR || error->domain == G_FILE_ERROR) return "FILE";
  return "UNKNOWN";
}

/// What makes two opens of one path the same unchanged file.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  bool operator==(const FileIdentity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

/// The document kept open from the last operation; only touched while the engine is held.
struct KeptDocument {
  std::filesystem::path path;
  FileIdentity identity;
  std::shared_ptr<const PdfDocument> doc;
};

KeptDocument& kept_document() {
  // Never destroyed: poppler and GLib may already be gone when static objects are.
  static auto* kept = new KeptDocument();
  return *kept;
}

}  // namespace

PdfDocument::PdfDocument(PdfDocument&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      stream_(std::exchange(other.stream_, nullptr)),
      doc_(std::exchange(other.doc_, nullptr)) {}

PdfDocument::~PdfDocument() {
  if (doc_ != nullptr) g_object_unref(doc_);
  if (stream_ != nullptr) g_object_unref(stream_);
  if (fd_ >= 0) ::close(fd_);
}

std::uint64_t PdfDocument::page_count() const {
  const int n = poppler().document_get_n_pages(doc_);
  return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

std::expected<std::uint64_t, std::string> pdf_file_size(std::string_view text) {
  const std::filesystem::path path{std::string(existing_or_trimmed(text))};
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected("file not found: " + std::string(text));
  if (!is_pdf_path(path)) return std::unexpected(std::string("not a .pdf file"));
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<std::uint64_t, std::string> check_pdf_size(std::string_view text) {
  auto size = pdf_file_size(text);
  if (size && *size > pdf_max_bytes) return std::unexpected(std::string("PDF file too large (max 5 GB)"));
  return size;
}

std::expected<std::shared_ptr<const PdfDocument>, PdfOpenError> open_pdf_document(const PdfEngine& /*engine*/,
                                                                                  const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(PdfOpenError{true, "", os_error_text(errno)});
  struct stat st{};
  FileIdentity identity;
  if (::fstat(fd, &st) == 0) identity = {st.st_dev, st.st_ino, st.st_size, st.st_mtim};
  auto& kept = kept_document();
  if (kept.doc && kept.path == path && kept.identity == identity) {
    ::close(fd);
    return kept.doc;
  }
  kept = KeptDocument{};
  const off_t end = ::lseek(fd, 0, SEEK_END);
  const goffset length = end < 0 ? 0 : static_cast<goffset>(end);

  // Poppler reads a local file's stream where it needs, with 64-bit offsets; the file is
  // never loaded whole.
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  GFileInputStream* stream = g_file_read(file, nullptr, &error);
  g_object_unref(file);
  if (stream == nullptr) {
    PdfOpenError failure{true, "", error != nullptr ? error->message : "cannot read the file"};
    if (error != nullptr) g_error_free(error);
    ::close(fd);
    return std::unexpected(std::move(failure));
  }
  PopplerDocument* doc = poppler().document_new_from_stream(G_INPUT_STREAM(stream), length, nullptr, nullptr, &error);
  if (doc == nullptr) {
    PdfOpenError failure{false, kind_word_of(error), error != nullptr ? error->message : "the document did not load"};
    if (error != nullptr) g_error_free(error);
    g_object_unref(stream);
    ::close(fd);
    return std::unexpected(std::move(failure));
  }
  std::shared_ptr<const PdfDocument> opened(new PdfDocument(fd, stream, doc));
  kept = KeptDocument{path, identity, opened};
  return opened;
}

bool pdf_document_kept(const PdfEngine& /*engine*/) { return kept_document().doc != nullptr; }

void close_kept_pdf_document(const PdfEngine& /*engine*/) { kept_document() = KeptDocument{}; }

std::string pdf_error_text(const PdfOpenError& error) {
  if (error.other) return "LUMORA_PDF_ERR:OTHER|open PDF: " + error.message;
  return "LUMORA_PDF_ERR:" + error.kind + "|" + error.message;
}

std::expected<std::string, PdfPageError> read_page_text(const PdfDocument& doc, std::uint64_t index) {
  if (index >= doc.page_count()) return std::unexpected(PdfPageError{PdfPageError::page, "no such page"});
  PopplerPage* page = poppler().document_get_page(doc.handle(), static_cast<int>(index));
  if (page == nullptr) return std::unexpected(PdfPageError{PdfPageError::page, "the page did not load"});
  char* raw = poppler().page_get_text(page);
  g_object_unref(page);
  if (raw == nullptr) return std::unexpected(PdfPageError{PdfPageError::text, "the page has no text layer"});
  std::string bytes(raw);
  g_free(raw);
  while (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
  // A mapping that yields no valid character (an unpaired surrogate, say) costs only that
  // character: it becomes U+FFFD and the page's other text stays.
  return lossy_utf8(bytes);
}

}  // namespace lumora
