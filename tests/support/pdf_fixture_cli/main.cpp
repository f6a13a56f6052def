// lumora_pdf_fixture OUT.pdf JSON: writes a PDF fixture for the browser tests and benchmarks.
// JSON keys (all optional): "pages" [{width, height, rotate, text, art}], or "count" with
// "numbered" and "art"; "field", "unmapped", "password", "size" (see support/pdf_maker.hpp).
#include <cstdio>
#include <exception>

#include <nlohmann/json.hpp>

#include "support/pdf_maker.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: lumora_pdf_fixture OUT.pdf JSON\n", stderr);
    return 2;
  }
  try {
    const auto spec = nlohmann::json::parse(argv[2]);
    lumora::test::PdfFixture f;
    if (spec.contains("pages")) {
      for (const auto& p : spec["pages"])
        f.pages.push_back({p.value("width", 595.0), p.value("height", 842.0), p.value("rotate", 0),
                           p.value("text", std::string()), p.value("art", false)});
    } else {
      f = lumora::test::pdf_pages(spec.value("count", std::size_t{1}), spec.value("numbered", true));
      if (spec.value("art", false))
        for (auto& p : f.pages) p.art = true;
    }
    if (spec.contains("field")) f.field_value = spec["field"].get<std::string>();
    f.unmapped_text = spec.value("unmapped", std::string());
    if (spec.contains("password")) f.user_password = spec["password"].get<std::string>();
    f.file_size = spec.value("size", std::uint64_t{0});
    lumora::test::write_pdf(argv[1], f);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lumora_pdf_fixture: %s\n", e.what());
    return 1;
  }
  return 0;
}
