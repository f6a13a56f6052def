// Page 1 renders for thumbnails (sizes, switches, the log line) and the worker mode, run as a
// child process the way a parent would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pdf/pdf.hpp"
#include "pdf/pdf_fixtures.hpp"
#include "support/scoped_env.hpp"
#include "support/test_files.hpp"

// Checks page 1 rendering through three ways in: render_pdf_first_page directly, pdf_thumbnail
// with its environment switches, and the built binary started with LUMORA_PDF_WORKER set. One
// folder and one portrait PDF serve the whole suite, and tests add their own files beside it.
// Pictures are judged by decoding the JPEG and comparing its size with numbers worked out from the
// page. For the binary, run_worker builds the environment, starts the child, waits for it and then
// collects what it wrote.
extern char** environ;

namespace lumora::test {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Both statics are pointers so that they are built in SetUpTestSuite and freed in
// TearDownTestSuite, not at program start and exit. Tests share them, so portrait.pdf must not be
// overwritten.
class PdfFirstPageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home = new TempHome();
    portrait = new fs::path(put_pdf(home->root, "portrait.pdf", one_page(595, 842)));
  }
  static void TearDownTestSuite() {
    delete portrait;
    delete home;
  }
  static TempHome* home;
  static fs::path* portrait;
};
TempHome* PdfFirstPageTest::home = nullptr;
fs::path* PdfFirstPageTest::portrait = nullptr;

TEST_F(PdfFirstPageTest, TheLongerSideIsTheClampedBound) {
  const auto landscape = put_pdf(home->root, "landscape.pdf", one_page(842, 595));
  const auto square = put_pdf(home->root, "square.pdf", one_page(500, 500));
  // The longer side takes max_dim clamped to 64..4096 and the other side follows the page's ratio.
  // For 595x842 at 256 the width is 595 * 256 / 842 = 180.9, so 181. Bounds of 0 and 32 become 64,
  // and 5000 becomes 4096.
  const struct {
    fs::path path;
    std::uint32_t max_dim;
    int want_w, want_h;
  } cases[] = {
      {*portrait, 256, 181, 256}, {landscape, 256, 256, 181}, {square, 256, 256, 256},
      {*portrait, 0, 45, 64},     {*portrait, 32, 45, 64},    {landscape, 5000, 4096, 2894},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.path.filename() << " " << c.max_dim);
    auto jpeg = render_pdf_first_page(c.path.string(), c.max_dim);
    ASSERT_TRUE(jpeg) << jpeg.error();
    const auto picture = decode_jpeg(*jpeg);
    EXPECT_EQ(picture.width, c.want_w);
    EXPECT_EQ(picture.height, c.want_h);
  }
}

TEST_F(PdfFirstPageTest, FailuresInOrder) {
  test::write_bytes(home->root / "notes.pdf", "plain text\n");
  test::write_bytes(home->root / "photo.jpg", "x");
  const auto empty = put_pdf(home->root, "empty.pdf", pdf_pages(0));
  const auto many = put_pdf(home->root, "many.pdf", pdf_pages(401, false));
  // The files fail at successive stages: photo.jpg exists but has the wrong extension, notes.pdf
  // has the right name but not the content, and empty.pdf opens but holds no page.
  const struct {
    std::string path;
    std::string want_prefix;
  } cases[] = {
      {(home->root / "gone.pdf").string(), "file not found: " + (home->root / "gone.pdf").string()},
      {(home->root / "photo.jpg").string(), "not a .pdf file"},
      {(home->root / "notes.pdf").string(), "LUMORA_PDF_ERR:FORMAT|"},
      {empty.string(), "PDF has no pages"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto jpeg = render_pdf_first_page(c.path, 256);
    ASSERT_FALSE(jpeg);
    EXPECT_THAT(jpeg.error(), StartsWith(c.want_prefix));
  }
  EXPECT_TRUE(render_pdf_first_page(many.string(), 256));  // no page limit for page 1
}

TEST_F(PdfFirstPageTest, ThumbnailSwitchesAndLogLine) {
  {
    // The path does not exist, yet the error names the switches, so they are tested before the
    // file is. The override must end with this block because the portrait render below has to
    // succeed.
    ScopedEnv off("LUMORA_DISABLE_PDFIUM", "1");
    auto refused = pdf_thumbnail("/nowhere/at/all.pdf", 256);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "PDF thumbnails disabled (LUMORA_DISABLE_PDF_THUMBS=1 or LUMORA_DISABLE_PDFIUM=1)");
  }
  ScopedEnv log("LUMORA_PDF_THUMB_LOG", "1");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(pdf_thumbnail(portrait->string(), 300));
  (void)pdf_thumbnail("/", 10);
  (void)pdf_thumbnail("bare.pdf", 10);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr(fmt::format("[pdf-thumb] BEGIN path={} bytes={} parent={} max_dim=300\n",
                                         portrait->string(), fs::file_size(*portrait), home->root.string())));
  // The root has no parent and logs "?", while a bare name logs an empty one. Neither call's
  // result matters, only that the BEGIN line is written.
  EXPECT_THAT(err, ContainsRegex("\\[pdf-thumb\\] BEGIN path=/ bytes=[0-9]+ parent=\\? max_dim=10\n"));
  EXPECT_THAT(err, HasSubstr("[pdf-thumb] BEGIN path=bare.pdf bytes=0 parent= max_dim=10\n"));
}

/// The worker as a child: its exit status, standard output and standard error.
struct WorkerRun {
  int status = -1;
  std::string out, err;
};

WorkerRun run_worker(const std::map<std::string, std::string>& env, bool close_stdout = false) {
  TempHome scratch;
  const auto out_file = scratch.tmp / "out", err_file = scratch.tmp / "err";
  std::vector<std::string> vars;
  // LUMORA_ variables of the test process are dropped, so the child sees only those given in env.
  for (char** e = environ; *e != nullptr; ++e)
    if (!std::string_view(*e).starts_with("LUMORA_")) vars.emplace_back(*e);
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
  // Pointers are taken only once vars is complete: growing it moves the strings, and a short
  // string may keep its text inside the object.
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int pipe_fds[2] = {-1, -1};
  if (close_stdout) {
    // A pipe nobody reads: the reading end is closed before the child starts.
    EXPECT_EQ(::pipe(pipe_fds), 0);
    ::close(pipe_fds[0]);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  } else {
    // Files rather than pipes, so the child cannot block on a full pipe while the parent sits in
    // waitpid.
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string bin = LUMORA_BIN;
  char* argv[] = {bin.data(), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  if (close_stdout) ::close(pipe_fds[1]);
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  WorkerRun run;
  // A death by signal becomes 128 plus its number, so SIGPIPE (13) would show as 141, distinct
  // from the exit status 3 expected for a failed delivery.
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  auto slurp = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  if (!close_stdout) run.out = slurp(out_file);
  run.err = slurp(err_file);
  return run;
}

TEST_F(PdfFirstPageTest, WorkerWritesOneFrame) {
  auto run = run_worker({{"LUMORA_PDF_WORKER", "1"}, {"LUMORA_PDF_PATH", portrait->string()}});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  ASSERT_GE(run.out.size(), 4u);
  const auto* p = reinterpret_cast<const unsigned char*>(run.out.data());
  // The length is little-endian: bytes 10 27 00 00 (hex) mean 10,000. The top byte is widened to
  // unsigned first, since shifting a value of 128 or more by 24 would not fit an int.
  const std::uint32_t length = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  // Equality also proves that nothing follows the frame on standard output.
  ASSERT_EQ(run.out.size(), 4u + length);
  const auto picture = decode_jpeg({p + 4, length});
  EXPECT_EQ(picture.height, 256);  // the default bound
}

TEST_F(PdfFirstPageTest, WorkerBoundsAndFailures) {
  // A leading plus is accepted, but trailing text or a minus sign makes the value count as unset,
  // which gives the default of 256 and not an error.
  const struct {
    std::string max_dim;
    int want_height;
  } dims[] = {{"+300", 300}, {"300px", 256}, {"-1", 256},};
  for (const auto& d : dims) {
    SCOPED_TRACE(d.max_dim);
    auto run = run_worker(
        {{"LUMORA_PDF_WORKER", "1"}, {"LUMORA_PDF_PATH", portrait->string()}, {"LUMORA_PDF_MAX_DIM", d.max_dim}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(decode_jpeg({reinterpret_cast<const std::uint8_t*>(run.out.data()) + 4, run.out.size() - 4}).height,
              d.want_height);
  }
  auto no_path = run_worker({{"LUMORA_PDF_WORKER", "1"}});
  EXPECT_EQ(no_path.status, 1);
  EXPECT_EQ(no_path.err, "file not found: \n");
  EXPECT_EQ(no_path.out, "");

  // Nobody reads the frame: a failed delivery is 3, never 0 and never a signal.
  auto closed = run_worker({{"LUMORA_PDF_WORKER", "1"}, {"LUMORA_PDF_PATH", portrait->string()}}, true);
  EXPECT_EQ(closed.status, 3);
}

}  // namespace
}  // namespace lumora::test
