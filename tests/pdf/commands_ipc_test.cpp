// The PDF commands and PDF thumbnails through the real program, as the page calls them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glib.h>

#include "pdf/pdf_fixtures.hpp"
#include "pdf/pdf_internal.hpp"
#include "support/test_files.hpp"
#include "thumbs/pipeline.hpp"

namespace lumora::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using nlohmann::json;

// One program and one client connection serve all tests of this suite, because SetUpTestSuite
// builds them once and keeps them in statics. The sample documents in docs are shared too, so a
// test that changes or removes one affects those that run after it. Each test sends commands
// through call and compares the answers with what these particular files must give.
class PdfCommandsIpc : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home = std::make_shared<TempHome>();
    docs = new fs::path(home->root / "docs");
    PdfFixture text = pdf_pages(3);
    text.pages[0].text = "First page";
    // A page holding only spaces sits between two with words, so the text test can show that a
    // blank page adds nothing to the joined result.
    text.pages[1].text = "   ";
    text.pages[2].text = "Third page";
    put_pdf(*docs, "three.pdf", text);
    // 401 pages is one more than the 400 the program accepts, the smallest count that draws the
    // page limit error.
    put_pdf(*docs, "many.pdf", pdf_pages(401));
    put_pdf(*docs, "empty.pdf", pdf_pages(0));
    PdfFixture big = pdf_pages(1);
    // 6,442,450,944 bytes is 6 * 1024^3, above the 5 * 1024^3 = 5,368,709,120 that the program
    // reports as max_bytes.
    big.file_size = 6'442'450'944ULL;
    put_pdf(*docs, "huge.pdf", big);
    // The name ends in .pdf but the content is plain text, so this file passes the name check and
    // fails only when it is parsed.
    test::write_bytes(*docs / "notes.pdf", "only notes\n");
    // release() hands ownership to the raw static pointers, which TearDownTestSuite must delete.
    process = LumoraProcess::start({.home = home}).release();
    ipc = IpcClient::connect(*process).release();
  }
  static void TearDownTestSuite() {
    // The client goes first because it was connected to the process, and the home is let go last,
    // after the process that was started with it.
    delete ipc;
    delete process;
    delete docs;
    home.reset();
  }
  static std::string at(const char* name) { return (*docs / name).string(); }
  // Sends one command and blocks until its own answer arrives, with a wait of up to 60 seconds
  // since opening or rendering a document can be slow.
  static IpcClient::Answer call(const std::string& cmd, const json& args) { return ipc->wait(ipc->send(cmd, args), 60s); }

  static std::shared_ptr<TempHome> home;
  static fs::path* docs;
  static LumoraProcess* process;
  static IpcClient* ipc;
};
std::shared_ptr<TempHome> PdfCommandsIpc::home;
fs::path* PdfCommandsIpc::docs = nullptr;
LumoraProcess* PdfCommandsIpc::process = nullptr;
IpcClient* PdfCommandsIpc::ipc = nullptr;

TEST_F(PdfCommandsIpc, OpenLimits) {
  // The spaces around the path are deliberate: the answer must still describe three.pdf itself,
  // whose real size is put into the expected text below.
  auto small = call("get_pdf_open_limits", {{"path", "  " + at("three.pdf") + " "}});
  ASSERT_TRUE(small.ok) << small.error;
  // The raw frame is searched instead of the parsed value, so the field names, their order and the
  // number format are all fixed. Doubled braces are how fmt writes a literal brace.
  EXPECT_THAT(small.frame, HasSubstr(fmt::format(
                               R"({{"size_bytes":{},"warn":false,"allowed":true,"max_bytes":5368709120,"warn_bytes":125829120}})",
                               fs::file_size(*docs / "three.pdf"))));
  auto huge = call("get_pdf_open_limits", {{"path", at("huge.pdf")}});
  ASSERT_TRUE(huge.ok) << huge.error;
  EXPECT_EQ(huge.value["size_bytes"], 6'442'450'944ULL);
  EXPECT_EQ(huge.value["warn"], true);
  EXPECT_EQ(huge.value["allowed"], false);
}

TEST_F(PdfCommandsIpc, PagesAndCounts) {
  auto count = call("get_pdf_page_count", {{"path", at("three.pdf")}});
  ASSERT_TRUE(count.ok) << count.error;
  EXPECT_EQ(count.value, 3);
  auto many = call("get_pdf_page_count", {{"path", at("many.pdf")}});
  EXPECT_EQ(many.value, 401);

  // pageIndex counts from zero, so 2 is the last of the three pages.
  auto page = call("get_pdf_page", {{"path", at("three.pdf")}, {"pageIndex", 2}});
  ASSERT_TRUE(page.ok) << page.error;
  const std::string b64 = page.value.get<std::string>();
  gsize len = 0;
  guchar* raw = g_base64_decode(b64.c_str(), &len);
  const auto picture = decode_jpeg({raw, len});
  // The decoded bytes come from GLib and must go back through g_free. After this only the
  // picture's dimensions are read.
  g_free(raw);
  EXPECT_EQ(picture.width, 1400);
  // The height follows from the width by the page's proportions: a 595 by 842 page at 1400 wide
  // gives 1400 * 842 / 595 = 1981.2, so 1981.
  EXPECT_EQ(picture.height, 1981);
}

TEST_F(PdfCommandsIpc, TextJoinsPagesAndTheProbeIsPageOne) {
  auto all = call("get_pdf_extracted_text", {{"path", at("three.pdf")}});
  ASSERT_TRUE(all.ok) << all.error;
  // Pages are joined by one empty line. Page 2 leaves no trace, otherwise a second separator would
  // stand between the two texts.
  EXPECT_EQ(all.value, "First page\n\nThird page");
  auto probe = call("get_pdf_text_probe", {{"path", at("three.pdf")}});
  ASSERT_TRUE(probe.ok) << probe.error;
  // The probe is page 1 as read, with whatever white space the engine gives it.
  auto engine = pdfium_instance();
  // The expected text is read here in the test's own process, with the same helper functions the
  // test links, and then compared with what the running program answered.
  auto doc = open_pdf_document(*engine, *docs / "three.pdf");
  ASSERT_TRUE(doc);
  EXPECT_EQ(probe.value, *read_page_text(**doc, 0));
  EXPECT_THAT(probe.value.get<std::string>(), StartsWith("First page"));
  // The probe answers for 401 pages, although full extraction refuses the same file for having too
  // many.
  EXPECT_THAT(call("get_pdf_text_probe", {{"path", at("many.pdf")}}).value.get<std::string>(), StartsWith("Page 1"));
  // A document without pages gives empty text here, not the "PDF has no pages" error that
  // get_pdf_page returns for it.
  EXPECT_EQ(call("get_pdf_text_probe", {{"path", at("empty.pdf")}}).value, "");
  EXPECT_EQ(call("get_pdf_extracted_text", {{"path", at("empty.pdf")}}).value, "");
}

/// Every file under the folder with its size and modification time.
std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> listing(const fs::path& dir) {
  // The map is sorted by path, so two listings compare equal whatever order the directory is
  // walked in. A file added, removed, resized or rewritten makes them differ.
  std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[e.path().string()] = {e.file_size(), e.last_write_time()};
  return out;
}

TEST_F(PdfCommandsIpc, ErrorsInTheirOrder) {
  test::write_bytes(*docs / "photo.jpg", "x");
  fs::create_symlink(*docs / "photo.jpg", *docs / "photo-link.pdf");
  // Taken after the photo and its link are created, since those two would otherwise show up as
  // changes at the end.
  const auto before = listing(*docs);
  const std::string gone = at("gone.pdf");
  // The rows follow the order of the checks. For example, pageIndex -1 and 1.5 are refused as
  // arguments before the document matters, while 3 is a valid argument and fails only against the
  // three pages of the opened file.
  const struct {
    std::string cmd;
    json args;
    std::string want;  // the whole text, or its start when it ends in "|"
  } cases[] = {
      // arguments first
      {"get_pdf_page", {{"path", at("three.pdf")}, {"pageIndex", -1}}, "invalid args `pageIndex` for command `get_pdf_page`: "},
      {"get_pdf_page", {{"path", at("three.pdf")}, {"pageIndex", 1.5}}, "invalid args `pageIndex` for command `get_pdf_page`: "},
      {"get_pdf_page_count", json::object(), "invalid args `path` for command `get_pdf_page_count`: "},
      {"get_pdf_open_limits", {{"path", 7}}, "invalid args `path` for command `get_pdf_open_limits`: "},
      // then the file
      {"get_pdf_page_count", {{"path", gone}}, "file not found: " + gone},
      {"get_pdf_open_limits", {{"path", gone}}, "file not found: " + gone},
      {"get_pdf_text_probe", {{"path", (*docs).string()}}, "file not found: " + (*docs).string()},
      {"get_pdf_extracted_text", {{"path", at("notes.pdf") + ".txt"}}, "file not found: "},
      {"get_pdf_page", {{"path", at("huge.pdf")}, {"pageIndex", 0}}, "PDF file too large (max 5 GB)"},
      {"get_pdf_extracted_text", {{"path", at("huge.pdf")}}, "PDF file too large (max 5 GB)"},
      {"get_pdf_page_count", {{"path", at("notes.pdf")}}, "LUMORA_PDF_ERR:FORMAT|"},
      // hostile: the name the link gives is not what is read, a path out of the folder, a huge path
      {"get_pdf_page_count", {{"path", at("photo-link.pdf")}}, "not a .pdf file"},
      {"get_pdf_open_limits", {{"path", at("../../../../../../../../etc/passwd")}}, "not a .pdf file"},
      {"get_pdf_page_count", {{"path", "/" + std::string(100'000, 'a') + ".pdf"}}, "file not found: /aaaa"},
      // then the body's own
      {"get_pdf_page", {{"path", at("empty.pdf")}, {"pageIndex", 0}}, "PDF has no pages"},
      {"get_pdf_page", {{"path", at("many.pdf")}, {"pageIndex", 0}}, "PDF has too many pages (401); maximum supported is 400"},
      {"get_pdf_extracted_text", {{"path", at("many.pdf")}}, "PDF has too many pages (401); maximum supported is 400"},
      {"get_pdf_page", {{"path", at("three.pdf")}, {"pageIndex", 3}}, "page index 3 out of range (document has 3 pages, valid 0..2)"},
      // compared whole: 65,536 is not page 0 of a 16-bit index
      {"get_pdf_page", {{"path", at("three.pdf")}, {"pageIndex", 65536}}, "page index 65536 out of range (document has 3 pages, valid 0..2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd + " " + c.args.dump());
    auto a = call(c.cmd, c.args);
    ASSERT_FALSE(a.ok) << a.frame;
    // These three endings mark a want that is only the start of the message, used where the rest
    // is parser detail or a very long path. A new row whose complete text happens to end this way
    // would be compared by its start only.
    if (c.want.ends_with(": ") || c.want.ends_with("|") || c.want.ends_with("aaaa"))
      EXPECT_THAT(a.error, StartsWith(c.want));
    else
      EXPECT_EQ(a.error, c.want);
  }
  // The photo under its real name gets the same refusal as the link to it in the table, so a .pdf
  // link name gains nothing.
  EXPECT_EQ(call("get_pdf_page_count", {{"path", at("photo.jpg")}}).error, "not a .pdf file");
  // PDFs are only read.
  EXPECT_EQ(listing(*docs), before);
}

// A path given with surrounding spaces resolves; several page requests at once all answer.
TEST_F(PdfCommandsIpc, ConcurrentPagesAllAnswer) {
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 3; ++i)
    ids.push_back(ipc->send("get_pdf_page", {{"path", " " + at("three.pdf") + " "}, {"pageIndex", i}}));
  // Waiting starts only after all three requests are sent, which keeps them pending together; a
  // wait inside the sending loop would run them one by one.
  for (auto id : ids) {
    auto a = ipc->wait(id, 60s);
    EXPECT_TRUE(a.ok) << a.error;
  }
}

/// One program per switch setting, with its own cache folder.
class PdfThumbIpc : public ::testing::Test {
 protected:
  // Must stay declared before docs, whose initializer reads home->root. GoogleTest builds a new
  // fixture object for each test, so every test begins with an empty thumbnail folder.
  std::shared_ptr<TempHome> home = std::make_shared<TempHome>();
  fs::path docs = home->root / "docs";
  fs::path thumbs() const { return home->data / "com.user.lumora" / "thumbs"; }
  // Asks the running program for the key, so the cache file names computed in the tests rest on
  // the identity the program itself uses.
  std::string key_of(IpcClient& c, const fs::path& p) {
    return c.invoke("thumb_identity_key", {{"path", p.string()}}).value.get<std::string>();
  }
  // The size 180 must match the 180 passed to thumb_request_hash in the tests, or they would look
  // for a different cache file.
  static IpcClient::Answer thumb(IpcClient& c, const fs::path& p) {
    return c.wait(c.send("get_thumbnail_binary", {{"path", p.string()}, {"size", 180}}), 60s);
  }
};

TEST_F(PdfThumbIpc, ThumbnailsRenderAreCachedAndKeepTheirFailures) {
  const auto doc = put_pdf(docs, "doc.pdf", one_page(595, 842));
  test::write_bytes(docs / "damaged.pdf", std::string(5000, 'x'));
  auto process = LumoraProcess::start({.home = home});
  auto ipc = IpcClient::connect(*process);

  auto first = thumb(*ipc, doc);
  ASSERT_TRUE(first.ok) << first.error;
  gsize len = 0;
  guchar* raw = g_base64_decode(first.value["base64"].get<std::string>().c_str(), &len);
  const auto picture = decode_jpeg({raw, len});
  g_free(raw);
  // The page is portrait, so the requested 180 bounds its height; the width comes out smaller,
  // about 180 * 595 / 842 = 127.
  EXPECT_EQ(picture.height, 180);
  const auto cache = thumbs() / (thumb_request_hash(key_of(*ipc, doc), 180) + ".jpg");
  ASSERT_TRUE(fs::exists(cache));
  // The next request comes by the fast path: the same bytes, from the file.
  auto cached = ipc->wait(ipc->send("get_thumbnail_binary_disk_cache_only", {{"path", doc.string()}, {"size", 180}}));
  ASSERT_TRUE(cached.ok);
  EXPECT_EQ(cached.value["contentHash"], first.value["contentHash"]);

  auto damaged = thumb(*ipc, docs / "damaged.pdf");
  ASSERT_FALSE(damaged.ok);
  EXPECT_THAT(damaged.error, StartsWith("LUMORA_PDF_ERR:FORMAT|"));
  // A failure is stored under the same hash as a thumbnail would be, with .fail in place of .jpg.
  const auto marker = thumbs() / (thumb_request_hash(key_of(*ipc, docs / "damaged.pdf"), 180) + ".fail");
  std::ifstream in(marker, std::ios::binary);
  // The marker holds the error text word for word. A missing marker would read as an empty string
  // and fail this comparison too.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), damaged.error);

  // Nothing of an engine is written anywhere in the private home.
  for (const auto& entry : fs::recursive_directory_iterator(home->root)) {
    // filename() is only the last part of the path, and the walk visits folders as well as files,
    // so either name is caught at any depth.
    EXPECT_NE(entry.path().filename(), "pdfium.dll");
    EXPECT_NE(entry.path().filename(), "pdfium-7690");
  }
}

TEST_F(PdfThumbIpc, TheSwitchRefusesThumbnailsWhileCommandsWork) {
  const auto doc = put_pdf(docs, "doc.pdf", one_page(595, 842));
  auto process = LumoraProcess::start({.env = {{"LUMORA_DISABLE_PDF_THUMBS", "1"}}, .home = home});
  auto ipc = IpcClient::connect(*process);
  auto refused = thumb(*ipc, doc);
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "PDF thumbnails disabled (LUMORA_DISABLE_PDF_THUMBS=1)");
  const auto marker = thumbs() / (thumb_request_hash(key_of(*ipc, doc), 180) + ".fail");
  std::ifstream in(marker, std::ios::binary);
  // The marker carries a shorter text than the error sent to the page, unlike the damaged file's
  // marker, which repeats its error exactly.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "pdf thumbs disabled");
  // The same document still renders through the page command, so the switch affects thumbnails and
  // not the reading of PDFs.
  auto page = ipc->wait(ipc->send("get_pdf_page", {{"path", doc.string()}, {"pageIndex", 0}}), 60s);
  EXPECT_TRUE(page.ok) << page.error;
}

}  // namespace
}  // namespace lumora::test
