// Process start: the PDF worker switch, the setup hook's line, and the start-up files handed to the page.
#include "main/startup.hpp"

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "support/lumora_process.hpp"

namespace lumora::test {
namespace {

std::filesystem::path touch(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "x";
  return path;
}

TEST(StartupPaths, OnlyExistingRegularFilesInCommandLineOrder) {
  TempHome home;
  auto photo = touch(home.tmp / "photo 1.jpg").string();
  auto second = touch(home.tmp / "写真.png").string();
  auto folder = (home.tmp / "album").string();
  std::filesystem::create_directories(folder);
  auto bad_name = touch(home.tmp / "bad\xff.jpg").string();
  auto link = (home.tmp / "link.jpg").string();
  std::filesystem::create_symlink(photo, link);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"no arguments", {"lumora"}, {}},
      {"folder and photo", {"lumora", folder, photo}, {photo}},
      {"twice stays twice", {"lumora", photo, second, photo}, {photo, second, photo}},
      {"quotes and blanks around", {"lumora", "  \"\"" + photo + "\"  ", "\u3000" + second + "\u00a0"}, {photo, second}},
      {"blanks inside quotes stay", {"lumora", "\" " + photo + "\""}, {}},
      {"missing and empty", {"lumora", photo + ".missing", "", "   ", "\"\""}, {}},
      {"a link to a file is a file", {"lumora", link}, {link}},
      {"program path is never a file argument", {photo}, {}},
      {"a name that is not UTF-8 keeps its bytes", {"lumora", bad_name, photo}, {bad_name, photo}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(startup_paths_from_args(c.args), c.expected);
  }
}

TEST(StartupHandOver, WebviewReadySendsTheStartupFilesOnce) {
  TempHome scratch;
  auto photo = touch(scratch.tmp / "a.jpg").string();
  auto process = LumoraProcess::start({.args = {scratch.tmp.string(), photo, photo}});
  auto ipc = IpcClient::connect(*process);
  ASSERT_TRUE(ipc->listen("open-files"));
  ipc->emit("webview-ready", nullptr);
  auto files = ipc->next_event("open-files");
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, nlohmann::json::array({photo, photo}));
  // A reloaded page reports ready again; the files are not sent twice.
  ipc->emit("webview-ready", nullptr);
  EXPECT_FALSE(ipc->next_event("open-files", 500ms));
}

TEST(StartupHandOver, NoFileArgumentsSendNothing) {
  auto process = LumoraProcess::start();
  auto ipc = IpcClient::connect(*process);
  ASSERT_TRUE(ipc->listen("open-files"));
  ipc->emit("webview-ready", nullptr);
  EXPECT_FALSE(ipc->next_event("open-files", 500ms));
  EXPECT_NE(process->stderr_text().find(
                "[convert] diagnostic trace enabled: stderr + config/convert-trace.log + UI event convert_trace\n"),
            std::string::npos);
}

TEST(SingleInstance, ASecondStartHandsOverItsFilesAndEndsWithZero) {
  auto first = LumoraProcess::start();
  auto ipc = IpcClient::connect(*first);
  ASSERT_TRUE(ipc->listen("open-files"));

  // The second start runs in a folder of its own; its relative argument means that folder.
  auto elsewhere = first->home().root / "elsewhere";
  auto photo = touch(elsewhere / "IMG 0001.JPG");
  auto second = LumoraProcess::start({.args = {"IMG 0001.JPG", "missing.jpg", elsewhere.string()},
                                      .home = first->shared_home(),
                                      .cwd = elsewhere,
                                      .wait_for_address = false});
  EXPECT_EQ(second->wait_exit(10s), 0);
  EXPECT_EQ(second->stdout_text().find("Lumora: "), std::string::npos);
  auto files = ipc->next_event("open-files");
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, nlohmann::json::array({photo.string()}));

  // Without file arguments it only brings the window forward.
  auto third = LumoraProcess::start({.home = first->shared_home(), .wait_for_address = false});
  EXPECT_EQ(third->wait_exit(10s), 0);
  EXPECT_FALSE(ipc->next_event("open-files", 300ms));
}

TEST(PdfWorkerSwitch, OnlyExactlyOneMakesAWorker) {
  auto worker = LumoraProcess::start({.env = {{"LUMORA_PDF_WORKER", "1"}}, .wait_for_address = false});
  auto code = worker->wait_exit(10s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);  // no page could be rendered
  EXPECT_EQ(worker->stdout_text(), "");
  EXPECT_EQ(worker->stderr_text().find("[convert]"), std::string::npos);

  for (const char* value : {"1 ", "01", "true", ""}) {
    SCOPED_TRACE(value);
    auto app = LumoraProcess::start({.env = {{"LUMORA_PDF_WORKER", value}}});
    EXPECT_NE(app->port(), 0);
  }
}

// With HOME and the XDG folders unset the program has no folders of its own: whether it starts or
// not, it deletes, creates and writes nothing in its working folder (the thumbnail cache once fell
// back to "./thumbs" and the start-up purge emptied it).
TEST(StartupFailure, WithoutAHomeTheWorkingFolderIsLeftAlone) {
  auto home = std::make_shared<TempHome>();
  const std::filesystem::path work = home->root / "work";
  std::filesystem::create_directories(work / "thumbs");
  const std::map<std::string, std::string> files = {
      {"thumbs/tiny.jpg", std::string(40, 't')}, {"thumbs/x.fail", "marker"},
      {"thumbs/a.jpg.tmp.1.2", "part"},         {"notes.txt", "mine"}};
  for (const auto& [name, bytes] : files) std::ofstream(work / name, std::ios::binary) << bytes;
  auto process = LumoraProcess::start({.env = {{"HOME", ""}, {"XDG_CONFIG_HOME", ""}, {"XDG_DATA_HOME", ""},
                                               {"XDG_CACHE_HOME", ""}},
                                       .home = home,
                                       .cwd = work,
                                       .wait_for_address = false});
  if (!process->wait_exit(20s)) process->terminate();
  std::map<std::string, std::string> left;
  for (const auto& e : std::filesystem::recursive_directory_iterator(work)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    left[std::filesystem::relative(e.path(), work).string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(left, files) << process->stderr_text();
}

}  // namespace
}  // namespace lumora::test

namespace lumora::test {
namespace {

TEST(StartupFailure, APortInUseEndsWith101AndTheStartupError) {
  auto first = LumoraProcess::start();
  auto second = LumoraProcess::start({.args = {"--port", std::to_string(first->port())},
                                      .home = std::make_shared<TempHome>(),
                                      .wait_for_address = false});
  EXPECT_EQ(second->wait_exit(10s), 101);
  EXPECT_NE(second->stderr_text().find("起動エラー: cannot listen on 127.0.0.1:" + std::to_string(first->port())),
            std::string::npos)
      << second->stderr_text();
}

// Browser mode loads no window toolkit: neither GTK nor WebKitGTK is mapped once the address is
// out, and a copy of the program without its window module beside it starts the same. Nor are
// poppler and libheif, which the first PDF or HEIF EXIF read opens (the PDF and metadata tests
// go through that opening).
TEST(BrowserModeStart, MapsNoWindowToolkitAndNeedsNoWindowModule) {
  TempHome scratch;
  const auto alone = scratch.tmp / "alone" / "lumora";
  std::filesystem::create_directories(alone.parent_path());
  std::filesystem::copy_file(LUMORA_BIN, alone);
  for (const std::filesystem::path& program : {std::filesystem::path(LUMORA_BIN), alone}) {
    SCOPED_TRACE(program.string());
    auto process = LumoraProcess::start({.program = program});
    ASSERT_FALSE(process->url().empty()) << process->stderr_text();
    std::ifstream maps("/proc/" + std::to_string(process->pid()) + "/maps");
    const std::string mapped(std::istreambuf_iterator<char>(maps), {});
    ASSERT_NE(mapped.find("libglib-2.0.so"), std::string::npos);  // the maps were read
    for (const char* toolkit : {"libgtk-3.so", "libgdk-3.so", "libwebkit2gtk-4.1.so", "libjavascriptcoregtk-4.1.so"})
      EXPECT_EQ(mapped.find(toolkit), std::string::npos) << toolkit << " is mapped";
    for (const char* later : {"libpoppler-glib.so", "libpoppler.so", "libheif.so", "libx265.so", "libde265.so"})
      EXPECT_EQ(mapped.find(later), std::string::npos) << later << " is mapped";
  }
}

}  // namespace
}  // namespace lumora::test
