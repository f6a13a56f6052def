// PDF document access: the file checks, open errors by kind, exact page counts, page text
// (blank pages, unmapped characters) and page renders (sizes, rotation, white, form fields).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pdf/pdf_fixtures.hpp"
#include "pdf/pdf_internal.hpp"
#include "support/test_files.hpp"
#include "support/time_scale.hpp"

namespace lumora::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class PdfDocumentTest : public ::testing::Test {
 protected:
  TempHome home;
  fs::path dir = home.root / "docs";
  void SetUp() override { fs::create_directories(dir); }

  std::shared_ptr<const PdfDocument> open(const fs::path& path) {
    auto engine = pdfium_instance();
    EXPECT_TRUE(engine);
    auto doc = open_pdf_document(*engine, path);
    if (!doc) throw std::runtime_error(pdf_error_text(doc.error()));
    return std::move(*doc);
  }
  std::string open_error(const fs::path& path) {
    auto engine = pdfium_instance();
    auto doc = open_pdf_document(*engine, path);
    return doc ? std::string("opened") : pdf_error_text(doc.error());
  }
};

TEST_F(PdfDocumentTest, NamesAndSizes) {
  const std::string pdf = pdf_bytes(pdf_pages(1));
  for (const char* name : {"scan.PDF", "scan.pdf.txt", "pdf", ".pdf", "a b.pdf", "写真.pdf"})
    test::write_bytes(dir / name, pdf);
  fs::create_directories(dir / "x.pdf");
  const struct {
    std::string text;
    std::string want;  // "" for the file's size
  } cases[] = {
      // valid
      {(dir / "scan.PDF").string(), ""},
      {"  " + (dir / "a b.pdf").string() + "\t", ""},
      {(dir / "写真.pdf").string(), ""},
      // invalid
      {(dir / "scan.pdf.txt").string(), "not a .pdf file"},
      {(dir / "pdf").string(), "not a .pdf file"},
      {(dir / ".pdf").string(), "not a .pdf file"},
      {(dir / "x.pdf").string(), "file not found: " + (dir / "x.pdf").string()},
      {" " + (dir / "gone.pdf").string(), "file not found: " + (" " + (dir / "gone.pdf").string())},
      {"", "file not found: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto size = pdf_file_size(c.text);
    if (c.want.empty()) {
      ASSERT_TRUE(size) << size.error();
      EXPECT_EQ(*size, pdf.size());
    } else {
      ASSERT_FALSE(size);
      EXPECT_EQ(size.error(), c.want);
    }
  }
}

// Sparse files of 5 GiB and one byte more, and 6 GiB: the limit is inclusive, and a file
// between 4 GiB and the limit opens (64-bit length and offsets).
TEST_F(PdfDocumentTest, TheSizeLimitAndFilesBeyondFourGiB) {
  const std::uint64_t limit = 5'368'709'120ULL;
  const struct {
    std::uint64_t size;
    bool allowed;
  } cases[] = {{limit, true}, {limit + 1, false}, {6'442'450'944ULL, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    PdfFixture f = pdf_pages(2);
    f.file_size = c.size;
    const auto path = put_pdf(dir, "big.pdf", f);
    ASSERT_EQ(fs::file_size(path), c.size);
    auto checked = check_pdf_size(path.string());
    if (c.allowed) {
      ASSERT_TRUE(checked) << checked.error();
      auto doc = open(path);
      EXPECT_EQ(doc->page_count(), 2u);
      auto text = read_page_text(*doc, 1);
      ASSERT_TRUE(text);
      EXPECT_THAT(*text, HasSubstr("Page 2"));
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), "PDF file too large (max 5 GB)");
    }
    fs::remove(path);
  }
}

TEST_F(PdfDocumentTest, OpenErrorsByKind) {
  PdfFixture locked = pdf_pages(1);
  locked.user_password = "secret";
  const auto password = put_pdf(dir, "locked.pdf", locked);
  test::write_bytes(dir / "notes.pdf", "these are only notes, not a document\n");
  test::write_bytes(dir / "cut.pdf", pdf_bytes(pdf_pages(3)).substr(0, 40));

  EXPECT_THAT(open_error(password), StartsWith("LUMORA_PDF_ERR:PASSWORD|"));
  EXPECT_THAT(open_error(dir / "notes.pdf"), StartsWith("LUMORA_PDF_ERR:FORMAT|"));
  EXPECT_THAT(open_error(dir / "cut.pdf"), StartsWith("LUMORA_PDF_ERR:FORMAT|"));
  // Gone between the checks and the open: our own open fails first.
  EXPECT_THAT(open_error(dir / "deleted.pdf"), StartsWith("LUMORA_PDF_ERR:OTHER|open PDF: No such file or directory"));
}

TEST_F(PdfDocumentTest, PageCountsAreExact) {
  // 65,537 pages would count as 1 if the count were cut to 16 bits.
  for (std::size_t count : {std::size_t{0}, std::size_t{3}, std::size_t{65'537}}) {
    SCOPED_TRACE(count);
    auto doc = open(put_pdf(dir, "n.pdf", pdf_pages(count, /*numbered=*/count < 100)));
    EXPECT_EQ(doc->page_count(), count);
  }
}

// The next operation on the same unchanged file gets the document kept open; a changed file,
// or another file in between, is opened again.
TEST_F(PdfDocumentTest, TheLastDocumentIsKeptWhileTheFileIsUnchanged) {
  const auto path = put_pdf(dir, "kept.pdf", pdf_pages(2));
  auto first = open(path);
  EXPECT_EQ(open(path), first);
  put_pdf(dir, "kept.pdf", pdf_pages(5));
  auto changed = open(path);
  EXPECT_NE(changed, first);
  EXPECT_EQ(changed->page_count(), 5u);
  (void)open(put_pdf(dir, "other.pdf", pdf_pages(1)));
  EXPECT_NE(open(path), changed);
  fs::remove(path);
  EXPECT_THAT(open_error(path), StartsWith("LUMORA_PDF_ERR:OTHER|open PDF: "));
}

/// How many of this process's descriptors name `path`.
int open_descriptors_of(const fs::path& path) {
  int n = 0;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(fd.path(), link_ec) == path) ++n;
  }
  return n;
}

// A document left alone lets go of its file after the idle time; the next operation opens it again.
TEST_F(PdfDocumentTest, TheKeptDocumentIsClosedOnceIdle) {
  const auto path = fs::canonical(put_pdf(dir, "idle.pdf", pdf_pages(2)));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(open(path)->page_count(), 2u);
  EXPECT_GT(open_descriptors_of(path), 0);
  ASSERT_TRUE(poll_until(std::chrono::seconds(30), std::chrono::milliseconds(20),
                         [&] { return open_descriptors_of(path) == 0; }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, pdf_idle_close_after);
  auto again = open(path);
  EXPECT_EQ(again->page_count(), 2u);
  EXPECT_GT(open_descriptors_of(path), 0);
}

TEST_F(PdfDocumentTest, PageText) {
  PdfFixture f = pdf_pages(3);
  f.pages[1].text = "";
  f.unmapped_text = "xAyBz";
  auto doc = open(put_pdf(dir, "text.pdf", f));
  auto first = read_page_text(*doc, 0);
  ASSERT_TRUE(first);
  // "A" maps to U+FFFD, "B" to a lone surrogate, which becomes U+FFFD in its place: the rest of
  // the page is kept.
  EXPECT_THAT(*first, HasSubstr("Page 1"));
  EXPECT_THAT(*first, HasSubstr("x\uFFFDy\uFFFDz"));
  auto blank = read_page_text(*doc, 1);
  ASSERT_TRUE(blank);
  EXPECT_EQ(*blank, "");
  auto missing = read_page_text(*doc, 3);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, PdfPageError::page);
}

TEST_F(PdfDocumentTest, RenderSizes) {
  const struct {
    double w, h;
    int rotate;
    std::int64_t want_w, want_h;
  } cases[] = {
      {595, 842, 0, 1400, 1981},   // A4: the width decides
      {612, 1008, 0, 1336, 2200},  // the height limit decides
      {595, 842, 90, 1400, 989},   // turned: the size after /Rotate
      {842, 595, 0, 1400, 989},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " rotate " << c.rotate);
    const auto size = pdf_bitmap_size(c.rotate % 180 ? c.h : c.w, c.rotate % 180 ? c.w : c.h, 1400, 2200);
    EXPECT_EQ(size.width, c.want_w);
    EXPECT_EQ(size.height, c.want_h);
    auto doc = open(put_pdf(dir, fmt::format("size-{}-{}-{}.pdf", c.w, c.h, c.rotate), one_page(c.w, c.h, c.rotate)));
    auto jpeg = render_page_jpeg(*doc, 0, 1400, 2200);
    ASSERT_TRUE(jpeg) << jpeg.error().message;
    const auto picture = decode_jpeg(*jpeg);
    EXPECT_EQ(picture.width, c.want_w);
    EXPECT_EQ(picture.height, c.want_h);
    EXPECT_EQ(picture.image.bands(), 3);
  }
  EXPECT_EQ(pdf_bitmap_size(0, 0, 1400, 2200).width, 0);  // undefined: no bitmap, a render error
}

TEST_F(PdfDocumentTest, RenderIsWhiteAndDrawsFilledFields) {
  PdfFixture f = one_page(595, 842);
  f.pages[0] = {.text = ""};
  f.field_value = "WWWWWWWW";
  auto doc = open(put_pdf(dir, "form.pdf", f));
  auto jpeg = render_page_jpeg(*doc, 0, 595, 842);  // one pixel a point
  ASSERT_TRUE(jpeg);
  const auto picture = decode_jpeg(*jpeg);
  EXPECT_GE(picture.min_in(0, 0, 60, 60), 245);             // an empty corner is white
  EXPECT_LE(picture.min_in(72, 842 - 680, 448, 80), 60);    // the field's value is drawn
  EXPECT_GE(picture.min_in(72, 842 - 560, 448, 200), 245);  // and nothing below it
}

// Two operations never use the engine at the same time: the second waits for the first.
TEST(PdfEngineLock, TwoOperationsNeverOverlap) {
  std::atomic<int> inside{0}, most{0};
  auto work = [&] {
    for (int i = 0; i < 20; ++i) {
      auto engine = pdfium_instance();
      ASSERT_TRUE(engine);
      const int now = ++inside;
      most = std::max(most.load(), now);
      std::this_thread::yield();
      --inside;
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(most.load(), 1);
}

}  // namespace
}  // namespace lumora::test
