// The PDF commands of the viewer: open limits, page count, one page as a JPEG, the text probe
// of page 1 and the text of the whole document.
#include <future>

#include <fmt/format.h>
#include <glib.h>

#include "core/command_table.hpp"
#include "core/path_keys.hpp"
#include "pdf/pdf.hpp"
#include "pdf/pdf_internal.hpp"

namespace lumora {

namespace {

constexpr std::uint32_t page_width = 1400;
constexpr std::uint32_t page_max_height = 2200;

/// What `get_pdf_open_limits` answers, in this key order.
struct PdfOpenLimits {
  std::uint64_t size_bytes = 0;
  bool warn = false;
  bool allowed = false;
};

void to_json(OrderedJson& out, const PdfOpenLimits& limits) {
  out = OrderedJson{{"size_bytes", limits.size_bytes},
                    {"warn", limits.warn},
                    {"allowed", limits.allowed},
                    {"max_bytes", pdf_max_bytes},
                    {"warn_bytes", pdf_warn_bytes}};
}

/// The path text as the checks and bodies take it: trimmed, resolved, and made text again.
Result<std::string> resolved_pdf_text(const std::string& path) {
  const auto resolved = resolve_input_path(existing_or_trimmed(path));
  std::error_code ec;
  if (!std::filesystem::is_regular_file(resolved, ec)) return std::unexpected("file not found: " + path_lossy_text(resolved));
  return path_to_slash_string(resolved);
}

/// The bodies' common start: the size checks again, the engine, the open document.
template <class F>
auto with_document(const std::string& text, F work) -> decltype(work(std::declval<const PdfDocument&>())) {
  if (auto size = check_pdf_size(text); !size) return std::unexpected(size.error());
  auto engine = pdfium_instance();
  if (!engine) return std::unexpected(engine.error());
  auto doc = open_pdf_document(*engine, std::filesystem::path(std::string(existing_or_trimmed(text))));
  if (!doc) return std::unexpected(pdf_error_text(doc.error()));
  return work(**doc);
}

std::string too_many_pages(std::uint64_t n) {
  return fmt::format("PDF has too many pages ({}); maximum supported is {}", n, pdf_page_limit);
}

/// The command task: path checks here, the body on the blocking pool; a body that ends without
/// a result (it threw) answers the command's prefix and the reason.
template <class T, class Body>
Result<T> run_pdf_task(shell::App& app, const std::string& path, std::string_view task_prefix, Body body) {
  auto text = resolved_pdf_text(path);
  if (!text) return std::unexpected(text.error());
  if (auto size = check_pdf_size(*text); !size) return std::unexpected(size.error());
  auto done = std::make_shared<std::promise<Result<T>>>();
  auto answer = done->get_future();
  app.spawn_blocking([done, body = std::move(body), text = std::move(*text)] {
    try {
      done->set_value(body(text));
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  try {
    return answer.get();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(task_prefix) + e.what());
  } catch (...) {
    return std::unexpected(std::string(task_prefix) + "the task ended without a result");
  }
}

Result<std::uint64_t> page_count_body(const std::string& text) {
  return with_document(text, [](const PdfDocument& doc) -> Result<std::uint64_t> { return doc.page_count(); });
}

Result<std::string> page_body(const std::string& text, std::uint64_t index) {
  return with_document(text, [index](const PdfDocument& doc) -> Result<std::string> {
    const std::uint64_t n = doc.page_count();
    if (n == 0) return std::unexpected(std::string("PDF has no pages"));
    if (n > pdf_page_limit) return std::unexpected(too_many_pages(n));
    if (index >= n)
      return std::unexpected(
          fmt::format("page index {} out of range (document has {} pages, valid 0..{})", index, n, n - 1));
    auto jpeg = render_page_jpeg(doc, index, page_width, page_max_height);
    if (!jpeg) {
      const auto& e = jpeg.error();
      const char* head = e.kind == PdfPageError::page ? "page" : e.kind == PdfPageError::render ? "render page" : "jpeg page";
      return std::unexpected(fmt::format("{} {}: {}", head, index + 1, e.message));
    }
    gchar* encoded = g_base64_encode(jpeg->data(), jpeg->size());
    std::string out(encoded);
    g_free(encoded);
    return out;
  });
}

/// The text of page i, or the failure named "page {i+1}: " / "page {i+1} text: ".
Result<std::string> page_text(const PdfDocument& doc, std::uint64_t index) {
  auto text = read_page_text(doc, index);
  if (text) return std::move(*text);
  const auto& e = text.error();
  if (e.kind == PdfPageError::text) return std::unexpected(fmt::format("page {} text: {}", index + 1, e.message));
  return std::unexpected(fmt::format("page {}: {}", index + 1, e.message));
}

Result<std::string> text_probe_body(const std::string& text) {
  return with_document(text, [](const PdfDocument& doc) -> Result<std::string> {
    if (doc.page_count() == 0) return std::string();
    return page_text(doc, 0);
  });
}

Result<std::string> extracted_text_body(const std::string& text) {
  return with_document(text, [](const PdfDocument& doc) -> Result<std::string> {
    const std::uint64_t n = doc.page_count();
    if (n > pdf_page_limit) return std::unexpected(too_many_pages(n));
    std::string joined;
    for (std::uint64_t i = 0; i < n; ++i) {
      auto page = page_text(doc, i);
      if (!page) return std::unexpected(page.error());
      const auto trimmed = trim_unicode_whitespace(*page);
      if (trimmed.empty()) continue;
      if (!joined.empty()) joined += "\n\n";
      joined += trimmed;
    }
    return joined;
  });
}

Result<PdfOpenLimits> get_pdf_open_limits(const std::string& path) {
  auto text = resolved_pdf_text(path);
  if (!text) return std::unexpected(text.error());
  auto size = pdf_file_size(*text);
  if (!size) return std::unexpected(size.error());
  return PdfOpenLimits{*size, *size > pdf_warn_bytes, *size <= pdf_max_bytes};
}

}  // namespace

void register_pdf_commands(CommandTable& t) {
  t.sync("get_pdf_open_limits", get_pdf_open_limits, Arg<std::string>{"path"});
  // The tasks only check the path and wait for their body on the blocking pool, where the
  // bodies queue for the engine one at a time.
  t.async_waiting(
      "get_pdf_page_count",
      [](shell::App& app, std::string path) {
        return run_pdf_task<std::uint64_t>(app, path, "pdf page count task: ", page_count_body);
      },
      AppParam{}, Arg<std::string>{"path"});
  t.async_waiting(
      "get_pdf_page",
      [](shell::App& app, std::string path, std::uint64_t index) {
        return run_pdf_task<std::string>(app, path, "pdf page render task: ",
                                         [index](const std::string& text) { return page_body(text, index); });
      },
      AppParam{}, Arg<std::string>{"path"}, Arg<std::uint64_t>{"pageIndex"});
  t.async_waiting(
      "get_pdf_text_probe",
      [](shell::App& app, std::string path) {
        return run_pdf_task<std::string>(app, path, "pdf text probe task: ", text_probe_body);
      },
      AppParam{}, Arg<std::string>{"path"});
  t.async_waiting(
      "get_pdf_extracted_text",
      [](shell::App& app, std::string path) {
        return run_pdf_task<std::string>(app, path, "pdf text task: ", extracted_text_body);
      },
      AppParam{}, Arg<std::string>{"path"});
}

}  // namespace lumora
