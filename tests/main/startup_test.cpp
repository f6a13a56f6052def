// Process start: the PDF worker switch, the setup hook's line, and the start-up files handed to the page.
#include "main/startup.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "library/library.hpp"
#include "shell/file_asset.hpp"
#include "shell/single_instance.hpp"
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
  auto notes = touch(home.tmp / "notes.txt").string();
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
      {"a relative name is left out", {"lumora", "photo 1.jpg", photo}, {photo}},
      {"a file of another kind goes on to the page, which decides", {"lumora", notes, photo}, {notes, photo}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(startup_paths_from_args(c.args), c.expected);
  }
}

TEST(StartupPaths, RelativeNamesOfFilesAreMadeAbsoluteAgainstTheStartersFolder) {
  TempHome home;
  const auto cwd = std::filesystem::canonical(home.tmp).string();
  touch(home.tmp / "a.jpg");
  touch(home.tmp / "sub" / "b 1.png");
  std::filesystem::create_symlink(home.tmp / "sub", home.tmp / "via");
  std::filesystem::create_symlink("a.jpg", home.tmp / "link.jpg");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"plain name", {"lumora", "a.jpg"}, {"lumora", cwd + "/a.jpg"}},
      {"dots and a folder", {"lumora", "./sub/../a.jpg", "sub/./b 1.png"}, {"lumora", cwd + "/a.jpg", cwd + "/sub/b 1.png"}},
      {"quotes and blanks around", {"lumora", " \"a.jpg\" "}, {"lumora", cwd + "/a.jpg"}},
      {"a linked folder is its real one", {"lumora", "via/b 1.png"}, {"lumora", cwd + "/sub/b 1.png"}},
      {"a linked file keeps its name", {"lumora", "link.jpg"}, {"lumora", cwd + "/link.jpg"}},
      {"a missing name, a folder and an absolute name stay",
       {"lumora", "missing.jpg", "sub", cwd + "/a.jpg"},
       {"lumora", "missing.jpg", "sub", cwd + "/a.jpg"}},
      {"the program path stays", {"a.jpg"}, {"a.jpg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(absolute_file_arguments(c.args, cwd), c.expected);
    EXPECT_EQ(absolute_file_arguments(c.args, cwd + "/"), c.expected);
  }
  // No absolute working folder: nothing is resolved, so nothing is opened.
  EXPECT_EQ(absolute_file_arguments({"lumora", "a.jpg"}, ""), (std::vector<std::string>{"lumora", "a.jpg"}));
}

std::set<std::string> desktop_mime_types() {
  std::ifstream entry(std::filesystem::path(LUMORA_SOURCE_DIR) / "data/linux/com.user.lumora.desktop");
  std::string line;
  std::set<std::string> types;
  while (std::getline(entry, line)) {
    if (!line.starts_with("MimeType=")) continue;
    std::stringstream list(line.substr(9));
    for (std::string type; std::getline(list, type, ';');)
      if (!type.empty()) types.insert(type);
  }
  return types;
}

// The desktop hands over every file of the types its entry lists: each extension the library
// lists opens at a start (in either letter case) and its type is one the entry claims.
TEST(StartupPaths, EveryExtensionTheLibraryListsOpensFromTheDesktop) {
  TempHome home;
  const auto types = desktop_mime_types();
  ASSERT_FALSE(types.empty());
  ASSERT_FALSE(media_extensions().empty());
  for (const std::string_view extension : media_extensions()) {
    SCOPED_TRACE(std::string(extension));
    std::string upper(extension);
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto lower_file = touch(home.tmp / ("file." + std::string(extension))).string();
    auto upper_file = touch(home.tmp / ("FILE." + upper)).string();
    EXPECT_EQ(startup_paths_from_args({"lumora", lower_file, upper_file}),
              (std::vector<std::string>{lower_file, upper_file}));
    const std::string type(shell::file_content_type(lower_file));
    if (type != "application/octet-stream") EXPECT_TRUE(types.contains(type)) << type;
  }
  // The table has both spellings of a TIFF.
  const auto& table = media_extensions();
  EXPECT_NE(std::find(table.begin(), table.end(), "tif"), table.end());
  EXPECT_NE(std::find(table.begin(), table.end(), "tiff"), table.end());
}

// The window's own picture of the start-up photo is the file the page's viewer opens first.
TEST(StartupCover, IsTheFileThePageOpensFirstWhenThatIsAStill) {
  using Paths = std::vector<std::string>;
  struct Case {
    const char* what;
    Paths paths;
    std::optional<std::string> cover;
  };
  const Case cases[] = {
      {"one photo", {"/p/a.jpg"}, "/p/a.jpg"},
      {"the first of several", {"/p/b.png", "/p/a.jpg"}, "/p/b.png"},
      {"kinds the page leaves out come before it", {"/p/notes.txt", "/p/report.docx", "/p/a.JPG"}, "/p/a.JPG"},
      {"a name that is only an extension opens in the page", {"/p/.jpg", "/p/b.jpg"}, "/p/.jpg"},
      {"a name ending in a dot", {"/p/a.", "/p/b.heic"}, "/p/b.heic"},
      {"no extension", {"/p/jpg", "/p/b.webp"}, "/p/b.webp"},
      {"a dot in a folder name only", {"/p/x.jpg/photo", "/p/b.tif"}, "/p/b.tif"},
      // The page opens these first, and the window draws no picture of them.
      {"a video first", {"/p/clip.mp4", "/p/a.jpg"}, std::nullopt},
      {"a PDF first", {"/p/doc.pdf", "/p/a.jpg"}, std::nullopt},
      {"a drawing first", {"/p/logo.svg", "/p/a.jpg"}, std::nullopt},
      {"nothing the page opens", {"/p/notes.txt"}, std::nullopt},
      {"no files", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(startup_cover_path(c.paths), c.cover);
  }
}

TEST(StartupHandOver, WebviewReadySendsTheStartupFilesOnce) {
  TempHome scratch;
  auto photo = touch(scratch.tmp / "a.jpg").string();
  touch(scratch.tmp / "b.tif");
  // A relative name means the folder the program was started in, whatever folder it moves to.
  auto process = LumoraProcess::start({.args = {scratch.tmp.string(), photo, "b.tif", photo}, .cwd = scratch.tmp});
  auto ipc = IpcClient::connect(*process);
  ASSERT_TRUE(ipc->listen("open-files"));
  ipc->emit("webview-ready", nullptr);
  auto files = ipc->next_event("open-files");
  ASSERT_TRUE(files);
  const auto relative = (std::filesystem::canonical(scratch.tmp) / "b.tif").string();
  EXPECT_EQ(*files, nlohmann::json::array({photo, relative, photo}));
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
  ipc->emit("webview-ready", nullptr);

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

// "Open with" twice in quick succession: the second start comes before the first one's page is
// ready, and its files follow the start-up files once it is, as an event of their own.
TEST(SingleInstance, ASecondStartBeforeThePageIsReadyWaitsForIt) {
  TempHome scratch;
  const auto first_photo = touch(scratch.tmp / "first.jpg").string();
  auto first = LumoraProcess::start({.args = {first_photo}});
  auto ipc = IpcClient::connect(*first);
  ASSERT_TRUE(ipc->listen("open-files"));
  const auto second_photo = touch(scratch.tmp / "second.jpg").string();
  auto second = LumoraProcess::start(
      {.args = {second_photo}, .home = first->shared_home(), .wait_for_address = false});
  EXPECT_EQ(second->wait_exit(10s), 0);
  EXPECT_FALSE(ipc->next_event("open-files", 300ms)) << "sent before the page could listen";
  ipc->emit("webview-ready", nullptr);
  auto files = ipc->next_event("open-files");
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, nlohmann::json::array({first_photo}));
  files = ipc->next_event("open-files");
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, nlohmann::json::array({second_photo}));
}

// Every "Open with" while the running instance is stopped (or frozen) would leave one more
// waiting process: the second start gives up after its limit, says so and ends with an error.
TEST(SingleInstance, ASecondStartGivesUpOnAStoppedInstance) {
  auto first = LumoraProcess::start();
  const auto photo = touch(first->home().tmp / "c.jpg");
  ASSERT_EQ(::kill(first->pid(), SIGSTOP), 0);
  auto second = LumoraProcess::start(
      {.args = {photo.string()}, .home = first->shared_home(), .wait_for_address = false});
  const auto code = second->wait_exit(shell::SingleInstance::hand_over_limit + 10s);
  ::kill(first->pid(), SIGCONT);
  if (!code) second->terminate();
  ASSERT_TRUE(code) << "the second start still waits";
  EXPECT_NE(*code, 0);
  const auto text = second->stderr_text();
  EXPECT_NE(text.find("[single-instance] the running instance did not take the files within"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("Lumora: "), std::string::npos);
}

// A FIFO at a file the program reads (nobody writes into it) would hold its reader for ever: at
// the start (the window's state), in a synchronous command (the settings, the favourites). Each
// reads as missing, and what is saved replaces it without opening it.
TEST(StartupFiles, FifosAtTheConfigFilesReadAsMissing) {
  auto home = std::make_shared<TempHome>();
  const auto folder = home->config / "com.user.lumora";
  std::filesystem::create_directories(folder);
  for (const char* name : {"settings.json", "favorites.json", "window_state.json"})
    ASSERT_EQ(::mkfifo((folder / name).c_str(), 0600), 0) << name;
  auto process = LumoraProcess::start({.home = home});
  ASSERT_FALSE(process->url().empty()) << process->stderr_text();
  auto ipc = IpcClient::connect(*process);
  auto settings = ipc->invoke("load_settings");
  ASSERT_TRUE(settings.ok) << settings.error;
  EXPECT_EQ(settings.value["format"], "auto");
  auto favorites = ipc->invoke("get_favorites");
  ASSERT_TRUE(favorites.ok) << favorites.error;
  EXPECT_EQ(favorites.value, nlohmann::json::array());
  EXPECT_TRUE(ipc->invoke("save_window_state_now").ok);

  settings.value["quality"] = 60;
  ASSERT_TRUE(ipc->invoke("save_settings", {{"settings", settings.value}}).ok);
  ASSERT_TRUE(ipc->invoke("add_favorite", {{"path", "/p/a.jpg"}}).ok);
  for (const char* name : {"settings.json", "favorites.json"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / name));
  }
  EXPECT_EQ(ipc->invoke("load_settings").value["quality"], 60);
  EXPECT_EQ(ipc->invoke("get_favorites").value, nlohmann::json::array({"/p/a.jpg"}));
  EXPECT_NE(process->stderr_text().find("window_state.json is a FIFO, not a regular file: read as missing"),
            std::string::npos)
      << process->stderr_text();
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
