// Inside the PDF folder: the engine hold, document access, page text and page rendering that
// the commands, the thumbnails and the worker are built from.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

typedef struct _PopplerDocument PopplerDocument;
typedef struct _GFileInputStream GFileInputStream;

namespace lumora {

/// The largest PDF file any operation opens (5 GiB; the error texts call it 5 GB).
inline constexpr std::uint64_t pdf_max_bytes = 5'368'709'120ULL;
/// The size above which the page asks the user before it opens a file (120 MiB).
inline constexpr std::uint64_t pdf_warn_bytes = 125'829'120ULL;
/// The most pages a page render or a text extraction accepts.
inline constexpr std::uint64_t pdf_page_limit = 400;

/// One engine for one operation. It holds the process-wide `pdf_engine_lock` from its
/// acquisition to its release, so no two operations use poppler at the same time. The lock is
/// not re-entrant: an operation never acquires a second engine while it holds one.
///
/// Releasing the engine while a document is kept open (see open_pdf_document) starts the idle
/// time of that document: when no operation follows within `pdf_idle_close_after`, it is closed,
/// so a document left on screen does not hold its file (and a removable device) open.
class PdfEngine {
 public:
  PdfEngine(PdfEngine&&) noexcept = default;
  PdfEngine& operator=(PdfEngine&&) noexcept = default;
  ~PdfEngine();

 private:
  explicit PdfEngine(std::unique_lock<std::mutex> hold) : hold_(std::move(hold)) {}
  std::unique_lock<std::mutex> hold_;
  friend std::expected<PdfEngine, std::string> pdfium_instance();
};

/// How long the last document stays open after its operation: paging through one document
/// keeps it open, a viewer left alone lets go of the file.
inline constexpr std::chrono::milliseconds pdf_idle_close_after{3000};

/// Opens poppler at the first call, waits for `pdf_engine_lock` and answers the engine that
/// holds it. The only failure is a poppler that cannot be opened, reported "PDFium: " and its
/// text. Any thread.
std::expected<PdfEngine, std::string> pdfium_instance();

/// Why a document did not open: a poppler load error with its kind word (FILE, FORMAT,
/// PASSWORD, UNKNOWN), or an error of our own open of the file (`other`).
struct PdfOpenError {
  bool other = false;
  std::string kind;  ///< empty for `other`
  std::string message;
};

/// One open document: our file descriptor, the stream poppler reads on demand, the document.
/// Used only while its operation holds the engine.
class PdfDocument {
 public:
  PdfDocument(PdfDocument&& other) noexcept;
  PdfDocument& operator=(PdfDocument&&) = delete;
  ~PdfDocument();
  /// The exact page count (never cut to 16 bits).
  std::uint64_t page_count() const;
  PopplerDocument* handle() const { return doc_; }

 private:
  PdfDocument(int fd, GFileInputStream* stream, PopplerDocument* doc) : fd_(fd), stream_(stream), doc_(doc) {}
  int fd_ = -1;
  GFileInputStream* stream_ = nullptr;
  PopplerDocument* doc_ = nullptr;
  friend std::expected<std::shared_ptr<const PdfDocument>, PdfOpenError> open_pdf_document(
      const PdfEngine&, const std::filesystem::path&);
};

/// Opens the file ourselves first (a failure is `other`), then lets poppler read it on demand
/// through a seekable stream of 64-bit length and offsets; the file is never read whole.
///
/// The last document opened stays open for the next operation: when that one opens the same
/// file unchanged (device, inode, size and modification time of our fresh open), it gets the
/// same document, and poppler's fonts and parsed objects with it, instead of parsing the file
/// and loading its fonts again for every page. Opening another file closes it.
std::expected<std::shared_ptr<const PdfDocument>, PdfOpenError> open_pdf_document(const PdfEngine& engine,
                                                                                  const std::filesystem::path& path);

/// True while the last operation's document is kept open.
bool pdf_document_kept(const PdfEngine& engine);
/// Closes the kept document (its file is closed once no operation uses it any more).
void close_kept_pdf_document(const PdfEngine& engine);

/// "LUMORA_PDF_ERR:{kind}|{message}", or "LUMORA_PDF_ERR:OTHER|open PDF: {message}".
std::string pdf_error_text(const PdfOpenError& error);

/// A failure on one page; the callers put the page number and their prefix in front.
struct PdfPageError {
  enum Kind { page, text, render, encode } kind;
  std::string message;
};

/// The text of the whole page as UTF-8, trailing NULs dropped. Bytes that do not decode become
/// U+FFFD where they stand, so the rest of the page's text is kept.
std::expected<std::string, PdfPageError> read_page_text(const PdfDocument& doc, std::uint64_t index);

/// The bitmap size of a page of w x h points for a target width and a maximum height: scale
/// target / w, or max_height / h when the height would exceed it; halves round away from
/// zero; a result above 2^31 - 1 is 2^31 - 1 and an undefined one 0.
struct PdfBitmapSize {
  std::int64_t width = 0, height = 0;
};
PdfBitmapSize pdf_bitmap_size(double w, double h, std::uint32_t target_width, std::uint32_t max_height);

/// The page (its size after /Rotate) on white, annotations and form fields drawn, as a JPEG of
/// quality 82 at `pdf_bitmap_size`.
std::expected<std::vector<std::uint8_t>, PdfPageError> render_page_jpeg(const PdfDocument& doc, std::uint64_t index,
                                                                        std::uint32_t target_width,
                                                                        std::uint32_t max_height);

/// The size of the regular file the trimmed text names, after the ".pdf" name check. Errors:
/// "file not found: {text}", "not a .pdf file", or the system's metadata error.
std::expected<std::uint64_t, std::string> pdf_file_size(std::string_view text);
/// `pdf_file_size`, and "PDF file too large (max 5 GB)" above `pdf_max_bytes`.
std::expected<std::uint64_t, std::string> check_pdf_size(std::string_view text);

}  // namespace lumora
