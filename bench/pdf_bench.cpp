// PDF documents through a real `lumora --headless`, with poppler's own tools alongside in the
// same run: the pages of a 50-page document one after another against pdftocairo and
// pdftoppm, first-page thumbnails of 200 PDFs against pdftoppm per file, and the time until
// pages 1 to 3 of a document are on hand.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/bench_tools.hpp"
#include "support/lumora_process.hpp"
#include "support/pdf_maker.hpp"

using namespace lumora::test;
namespace fs = std::filesystem;

namespace {

constexpr int kPages = 50;
constexpr int kThumbFiles = 200;
constexpr int kRounds = 3;

/// A document of text and vector art on every page.
PdfFixture document(int pages) {
  PdfFixture f = pdf_pages(static_cast<std::size_t>(pages));
  for (auto& p : f.pages) {
    p.art = true;
    p.text += " - the quick brown fox jumps over the lazy dog";
  }
  return f;
}

/// The best of `kRounds` timings of `work`, in milliseconds.
template <class F>
double best_of(F work) {
  double best = 1e300;
  for (int r = 0; r < kRounds; ++r) {
    const auto start = BenchClock::now();
    work(r);
    best = std::min(best, ms_since(start));
  }
  return best;
}

void row(const char* what, double ours_ms, double peer_ms, const char* peer, double aim) {
  const double ratio = peer_ms / ours_ms;
  std::printf("%-46s %10.1f ms  %-30s %10.1f ms  ratio %5.2fx (aim >= %.1fx)%s\n", what, ours_ms, peer, peer_ms, ratio,
              aim, ratio >= aim ? "" : "  BELOW AIM");
}

}  // namespace

int main() {
  TempHome home;
  const fs::path docs = home.root / "docs";
  fs::create_directories(docs);
  const fs::path doc = docs / "fifty.pdf";
  write_pdf(doc, document(kPages));
  for (int i = 0; i < kThumbFiles; ++i) write_pdf(docs / "many" / fmt::format("doc{:03}.pdf", i), document(2));

  auto process = LumoraProcess::start({.home = std::make_shared<TempHome>()});
  auto ipc = IpcClient::connect(*process);
  if (!ipc) {
    std::fputs("pdf_bench: no connection to the program\n", stderr);
    return 1;
  }
  // One untimed page first: fonts and caches of the program and the file are warm for all.
  (void)ipc->wait(ipc->send("get_pdf_page", {{"path", doc.string()}, {"pageIndex", 0}}), 60s);
  (void)run_quiet({"pdftocairo", "-jpeg", "-f", "1", "-l", "1", doc.string(), (home.tmp / "warm").string()});

  // 1. Every page, one after another, 1400 pixels wide.
  const double ours_pages = best_of([&](int) {
    for (int i = 0; i < kPages; ++i) {
      auto a = ipc->wait(ipc->send("get_pdf_page", {{"path", doc.string()}, {"pageIndex", i}}), 60s);
      if (!a.ok) std::fprintf(stderr, "page %d: %s\n", i, a.error.c_str());
    }
  });
  const double cairo_pages = best_of([&](int r) {
    run_quiet({"pdftocairo", "-jpeg", "-scale-to-x", "1400", "-scale-to-y", "-1", doc.string(),
               (home.tmp / fmt::format("cairo{}", r)).string()});
  });
  const double ppm_pages = best_of([&](int r) {
    run_quiet({"pdftoppm", "-jpeg", "-scale-to-x", "1400", "-scale-to-y", "-1", doc.string(),
               (home.tmp / fmt::format("ppm{}", r)).string()});
  });

  // 2. First-page thumbnails at 180 of 200 files: each round on a fresh cache of its own size.
  const std::uint32_t sizes[kRounds] = {180, 181, 182};
  const double ours_thumbs = best_of([&](int r) {
    for (int i = 0; i < kThumbFiles; ++i) {
      const auto path = docs / "many" / fmt::format("doc{:03}.pdf", i);
      auto a = ipc->wait(ipc->send("get_thumbnail_binary", {{"path", path.string()}, {"size", sizes[r]}}), 60s);
      if (!a.ok) std::fprintf(stderr, "thumb %d: %s\n", i, a.error.c_str());
    }
  });
  const double ppm_thumbs = best_of([&](int r) {
    for (int i = 0; i < kThumbFiles; ++i)
      run_quiet({"pdftoppm", "-jpeg", "-scale-to", "180", "-f", "1", "-l", "1",
                 (docs / "many" / fmt::format("doc{:03}.pdf", i)).string(),
                 (home.tmp / fmt::format("t{}-{:03}", r, i)).string()});
  });

  // 3. Pages 1 to 3 on hand, as the viewer asks: limits, count, then three pages at once.
  std::vector<double> first_screen;
  for (int r = 0; r < 5; ++r) {
    const auto start = BenchClock::now();
    (void)ipc->invoke("get_pdf_open_limits", {{"path", doc.string()}});
    (void)ipc->wait(ipc->send("get_pdf_page_count", {{"path", doc.string()}}), 60s);
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(ipc->send("get_pdf_page", {{"path", doc.string()}, {"pageIndex", i}}));
    for (auto id : ids) (void)ipc->wait(id, 60s);
    first_screen.push_back(ms_since(start));
  }

  std::printf("PDF benchmark: %d-page document of text and vector art, %d one-page-plus documents, best of %d\n",
              kPages, kThumbFiles, kRounds);
  row("get_pdf_page x50, one after another", ours_pages, cairo_pages, "pdftocairo -jpeg 1400 wide", 1.0);
  row("get_pdf_page x50, one after another", ours_pages, ppm_pages, "pdftoppm -jpeg 1400 wide", 0.7);
  row("first-page thumbnails at 180, 200 files", ours_thumbs, ppm_thumbs, "pdftoppm -scale-to 180 per file", 1.0);
  const double p50 = percentile(first_screen, 0.5), worst = percentile(first_screen, 1.0);
  std::printf("%-46s %10.1f ms  (worst of 5: %.1f ms; aim < 300 ms)%s\n", "pages 1 to 3 on hand (limits, count, 3 pages)",
              p50, worst, p50 < 300 ? "" : "  ABOVE AIM");
  return 0;
}
