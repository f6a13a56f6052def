// The installed program: `cmake --install` into a scratch root, the desktop entry and the
// metainfo as the desktop's own validators read them, the manual page against the program's own
// usage text, the installed program run from a folder with no build tree in sight, and the Debian
// package built, checked by lintian, unpacked and run.
#include <gio/gio.h>

#include <cctype>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <vips/vips8>

#include "gps/gps_fixtures.hpp"
#include "library/library.hpp"
#include "media/media.hpp"
#include "media/media_fixtures.hpp"
#include "support/lumora_process.hpp"
#include "support/test_files.hpp"
#include "thumbs/request_fixtures.hpp"
#include "window/x_session.hpp"

namespace lumora::test {
namespace {

namespace fs = std::filesystem;

fs::path build_dir() {
  const char* bin = std::getenv("LUMORA_BIN");
  return fs::path(bin ? bin : LUMORA_BIN).parent_path();
}

/// Runs a program with extra environment entries (through env(1)); its exit status and output.
CapturedOutput run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                   std::chrono::seconds limit = std::chrono::seconds(300)) {
  std::vector<std::string> args = env;
  args.insert(args.end(), argv.begin(), argv.end());
  auto out = run_process_capture("/usr/bin/env", args, limit);
  EXPECT_TRUE(out) << (out ? "" : out.error());
  return out ? *out : CapturedOutput{};
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

/// The values of a desktop entry's key, split at ";".
std::set<std::string> desktop_list(const std::string& entry, const std::string& key) {
  std::istringstream lines(entry);
  std::set<std::string> out;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(key + "=")) continue;
    std::istringstream items(line.substr(key.size() + 1));
    for (std::string item; std::getline(items, item, ';');)
      if (!item.empty()) out.insert(item);
  }
  return out;
}

/// The lines of a text.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

/// The options of `lumora --help`: the first words of its indented lines ("--port N").
std::set<std::string> usage_options(const std::string& usage) {
  std::set<std::string> out;
  for (const auto& line : lines_of(usage)) {
    if (!line.starts_with("  --")) continue;
    const auto gap = line.find("  ", 2);
    out.insert(line.substr(2, gap == std::string::npos ? std::string::npos : gap - 2));
  }
  return out;
}

/// The options of a manual page's OPTIONS section, its roff escapes and quotes removed: the
/// macro line that opens each entry (".B \-\-headless", ".BI \-\-port \" N\"").
std::set<std::string> manual_options(const std::string& page) {
  std::set<std::string> out;
  bool in_options = false;
  bool after_tp = false;
  for (const auto& line : lines_of(page)) {
    if (line.starts_with(".SH ")) in_options = line == ".SH OPTIONS";
    if (!in_options) continue;
    if (after_tp && (line.starts_with(".B ") || line.starts_with(".BI "))) {
      std::string text;
      for (std::size_t i = line.find(' ') + 1; i < line.size(); ++i) {
        if (line[i] == '\\' || line[i] == '"') continue;
        text += line[i];
      }
      while (text.find("  ") != std::string::npos) text.erase(text.find("  "), 1);
      out.insert(text);
    }
    after_tp = line == ".TP";
  }
  return out;
}

/// Every distinct LUMORA_ name in a text (or a program's bytes).
std::set<std::string> lumora_variables(const std::string& text) {
  std::set<std::string> out;
  for (auto at = text.find("LUMORA_"); at != std::string::npos; at = text.find("LUMORA_", at + 1)) {
    auto end = at + 7;
    while (end < text.size() && (std::isupper(static_cast<unsigned char>(text[end])) ||
                                 std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '_'))
      ++end;
    while (end > at + 7 && text[end - 1] == '_') --end;
    if (end > at + 7) out.insert(text.substr(at, end - at));
  }
  return out;
}

/// A scratch root with the program installed under /usr, shared by the tests of this file.
class InstalledTree : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch = new TempHome();
    root = new fs::path(scratch->root / "root");
    auto install = run({"cmake", "--install", build_dir().string(), "--prefix", "/usr", "--strip"},
                       {"DESTDIR=" + root->string()});
    install_output = new std::string(install.out + install.err);
    installed = install.status == 0;
  }
  static void TearDownTestSuite() {
    delete install_output;
    delete root;
    delete scratch;
  }
  void SetUp() override { ASSERT_TRUE(installed) << *install_output; }

  static fs::path usr() { return *root / "usr"; }

  static inline TempHome* scratch = nullptr;
  static inline fs::path* root = nullptr;
  static inline std::string* install_output = nullptr;
  static inline bool installed = false;
};

TEST_F(InstalledTree, PutsTheProgramItsFilesAndTheDesktopFilesWhereTheyBelong) {
  for (const char* file : {"bin/lumora", LUMORA_WINDOW_MODULE_DIR "/lumora-window.so",
                           "share/lumora/export_assets/leaflet/leaflet.js",
                           "share/lumora/export_assets/chartjs/chart.umd.js",
                           "share/applications/com.user.lumora.desktop", "share/metainfo/com.user.lumora.metainfo.xml",
                           "share/icons/hicolor/scalable/apps/com.user.lumora.svg",
                           "share/icons/hicolor/48x48/apps/com.user.lumora.png",
                           "share/icons/hicolor/256x256/apps/com.user.lumora.png", "share/man/man1/lumora.1.gz",
                           "share/doc/lumora/copyright", "share/doc/lumora/changelog.gz"}) {
    SCOPED_TRACE(file);
    EXPECT_TRUE(fs::is_regular_file(usr() / file));
  }
  EXPECT_EQ(::access((usr() / "bin/lumora").c_str(), X_OK), 0);
  // Nothing of the build (tests, benchmarks, objects) is installed, nor a source map of the libraries.
  for (auto it = fs::recursive_directory_iterator(usr()); it != fs::recursive_directory_iterator(); ++it) {
    const auto name = it->path().filename().string();
    EXPECT_FALSE(name.ends_with("_test") || name.ends_with("_bench") || name.ends_with(".o") || name.ends_with(".a") ||
                 name.ends_with(".map"))
        << it->path();
  }
  // Every bitmap is the size its folder names.
  for (const int size : {16, 24, 32, 48, 64, 128, 256, 512}) {
    const auto png = usr() / fmt::format("share/icons/hicolor/{0}x{0}/apps/com.user.lumora.png", size);
    auto header = run({"vipsheader", "-f", "width", png.string()});
    EXPECT_EQ(header.out, fmt::format("{}\n", size)) << png;
  }
}

TEST_F(InstalledTree, TheDesktopEntryAndTheMetainfoValidate) {
  const auto entry = usr() / "share/applications/com.user.lumora.desktop";
  const auto metainfo = usr() / "share/metainfo/com.user.lumora.metainfo.xml";
  if (!find_program("desktop-file-validate") || !find_program("appstreamcli"))
    GTEST_SKIP() << "desktop-file-utils or appstream is not installed";
  auto desktop = run({"desktop-file-validate", entry.string()});
  EXPECT_EQ(desktop.status, 0) << desktop.out << desktop.err;
  EXPECT_EQ(desktop.out + desktop.err, "");
  auto appstream = run({"appstreamcli", "validate", "--no-net", "--pedantic", metainfo.string()});
  EXPECT_EQ(appstream.status, 0) << appstream.out << appstream.err;

  const std::string text = read_text(entry);
  EXPECT_NE(text.find("\nExec=lumora %F\n"), std::string::npos);
  EXPECT_EQ(desktop_list(text, "Categories"), (std::set<std::string>{"Graphics", "Photography", "Viewer"}));
  const std::string info = read_text(metainfo);
  EXPECT_NE(info.find("<summary>Fast image viewer and optimizer</summary>"), std::string::npos);
  EXPECT_NE(info.find("<release version=\"1.4.0\""), std::string::npos);
}

TEST_F(InstalledTree, TheManualPageListsTheProgramsOwnOptionsAndVariables) {
  const auto program = (usr() / "bin/lumora").string();
  auto help = run({program, "--help"});
  ASSERT_EQ(help.status, 0) << help.err;
  auto unpacked = run({"gzip", "-dc", (usr() / "share/man/man1/lumora.1.gz").string()});
  ASSERT_EQ(unpacked.status, 0) << unpacked.err;
  const std::string page = unpacked.out;

  // The same options, each written the same way, in the page and in the program's usage text.
  const auto options = usage_options(help.out);
  EXPECT_EQ(options, (std::set<std::string>{"--headless", "--port N", "--help"})) << help.out;
  EXPECT_EQ(manual_options(page), options) << page;
  // The page is of the version installed with it (the metainfo's release).
  const std::string info = read_text(usr() / "share/metainfo/com.user.lumora.metainfo.xml");
  const auto at = info.find("<release version=\"");
  ASSERT_NE(at, std::string::npos);
  const std::string version = info.substr(at + 18, info.find('"', at + 18) - at - 18);
  EXPECT_NE(page.find(".TH LUMORA 1 "), std::string::npos);
  EXPECT_NE(page.find("\"Lumora " + version + "\""), std::string::npos) << "the page is not of version " << version;

  // Every LUMORA_ variable the page names is one the program reads, and the program reads none
  // that a user would set and the page leaves out. Not for users: the PDF worker's variables and
  // its error prefix, and the benchmarks' switch.
  const auto in_program = lumora_variables(read_text(program));
  const auto in_page = lumora_variables(page);
  for (const auto& name : in_page) EXPECT_TRUE(in_program.contains(name)) << name << " is not the program's";
  const std::set<std::string> internal = {"LUMORA_PDF_WORKER", "LUMORA_PDF_PATH", "LUMORA_PDF_MAX_DIM",
                                          "LUMORA_PDF_ERR", "LUMORA_CONVERT_BENCH"};
  for (const auto& name : in_program)
    if (!internal.contains(name)) EXPECT_TRUE(in_page.contains(name)) << name << " is missing from the manual page";
}

TEST_F(InstalledTree, TheEntryOpensEveryTypeTheLibraryLists) {
  const auto mime_types = desktop_list(read_text(usr() / "share/applications/com.user.lumora.desktop"), "MimeType");
  // Every extension the library takes is a type the entry offers to open, as the desktop's own
  // type database names it; a type the library does not take is not offered.
  const char* extensions[] = {"jpg", "jpeg", "png", "webp", "bmp", "gif", "svg", "tiff", "heic", "heif", "avif",
                              "mp4", "mov", "m4v", "webm", "pdf", "txt", "mkv", "doc", "mp3"};
  for (const char* extension : extensions) {
    SCOPED_TRACE(extension);
    const std::string name = std::string("x.") + extension;
    gchar* type = g_content_type_guess(name.c_str(), nullptr, 0, nullptr);
    gchar* mime = g_content_type_get_mime_type(type);
    const std::string mime_type = mime ? mime : "";
    g_free(mime);
    g_free(type);
    EXPECT_EQ(mime_types.contains(mime_type), is_media_path(name)) << mime_type;
  }
}

TEST_F(InstalledTree, TheInstalledProgramRunsFromAnyFolder) {
  // A folder of its own, far from the build tree; ffmpeg comes from PATH.
  const auto elsewhere = scratch->root / "elsewhere";
  fs::create_directories(elsewhere);
  auto app = LumoraProcess::start({.cwd = elsewhere, .program = usr() / "bin/lumora"});
  ASSERT_NE(app->port(), 0) << app->stderr_text();
  auto page = http_request(app->port(), "GET", "/",
                           {{"Host", fmt::format("127.0.0.1:{}", app->port())}, {"Cookie", session_cookie(*app)}});
  EXPECT_EQ(page.status, 200u);
  EXPECT_TRUE(page.headers["content-type"].starts_with("text/html")) << page.headers["content-type"];
  // The ID photo maker's face models travel inside the program.
  auto model = http_request(app->port(), "GET", "/models/tiny_face_detector_model-shard1",
                            {{"Host", fmt::format("127.0.0.1:{}", app->port())}, {"Cookie", session_cookie(*app)}});
  EXPECT_EQ(model.status, 200u);
  EXPECT_EQ(model.body.size(), 193321u);

  auto ipc = IpcClient::connect(*app);
  const auto pictures = app->home().home / "Pictures";
  request_fixtures::write_gradient_jpeg(pictures / "trip" / "a.jpg", 64, 48, 1);
  auto scan = ipc->wait(ipc->send("scan_all_images"), 30s);
  ASSERT_TRUE(scan.ok) << scan.error;
  auto all = ipc->invoke("get_all_images");
  ASSERT_TRUE(all.ok) << all.error;
  ASSERT_EQ(all.value.size(), 1u) << all.value.dump();
  EXPECT_EQ(all.value[0].at("path"), (pictures / "trip" / "a.jpg").string());

  // ffmpeg comes from PATH: the installed tree ships none beside the program.
  make_clip(scratch->root / "clip.mp4", 2, 64, 48);
  auto duration = ipc->invoke("get_video_duration_secs", {{"path", (scratch->root / "clip.mp4").string()}});
  ASSERT_TRUE(duration.ok) << duration.error;
  EXPECT_NEAR(duration.value.get<double>(), 2.0, 0.2);

  // The travel export copies its map library from the installed share/lumora.
  // A mark only the installed copy has shows which copy the export took.
  write_bytes(usr() / "share/lumora/export_assets/leaflet/installed-copy.txt", "share/lumora");
  const auto trip = scratch->root / "trip";
  const GpsTags position{{{35, 1}, {39, 1}, {0, 1}}, {{139, 1}, {44, 1}, {0, 1}}, {}, "N", "E", std::nullopt};
  write_bytes(trip / "tokyo.jpg", photo_jpeg("2024:05:03 10:15:30", position));
  const auto out = scratch->root / "export";
  auto exported = ipc->wait(
      ipc->send("export_photo_travel_map", {{"folder", trip.string()}, {"outputDir", out.string()}}), 60s);
  EXPECT_TRUE(exported.ok) << exported.error;
  EXPECT_TRUE(fs::is_regular_file(out / "leaflet" / "leaflet.js")) << exported.error;
  EXPECT_TRUE(fs::is_regular_file(out / "leaflet" / "installed-copy.txt")) << exported.error;
}

/// A solid-coloured photo, large enough that the viewer fills most of its window with it.
void write_solid_jpeg(const fs::path& path, double red, double green, double blue) {
  fs::create_directories(path.parent_path());
  auto image = vips::VImage::black(1200, 900, vips::VImage::option()->set("bands", 3)).new_from_image({red, green, blue});
  image.cast(VIPS_FORMAT_UCHAR).jpegsave(path.c_str());
}

/// The share of a screenshot's pixels within 60 of the colour.
double share_of_colour(const fs::path& shot, double red, double green, double blue) {
  auto image = vips::VImage::new_from_file(shot.c_str(), vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
  // A screenshot of a grey window comes as one band, of the page as three or four.
  image = image.colourspace(VIPS_INTERPRETATION_sRGB).extract_band(0, vips::VImage::option()->set("n", 3));
  auto near = ((image - std::vector<double>{red, green, blue}).abs() < 60).bandand();
  return near.avg() / 255.0;
}

/// "Open with Lumora" from a file manager: the installed desktop entry started with a file under a
/// virtual X server, then a second start with another file while the first runs.
TEST_F(InstalledTree, OpenWithStartsTheWindowOnTheFileAndASecondStartHandsItsFileOver) {
  auto xvfb_bin = find_program("Xvfb");
  if (!xvfb_bin) GTEST_SKIP() << "Xvfb is not installed: the window cannot be started here";
  for (const char* tool : {"gio", "xdotool", "import"})
    if (!find_program(tool)) GTEST_SKIP() << tool << " is not installed: the launch cannot be checked here";
  TempHome home;
  const auto log = home.root / "x.log";
  VirtualDisplay xvfb(*xvfb_bin, home.environment(), log);
  ASSERT_FALSE(xvfb.display.empty());
  const char* path = std::getenv("PATH");
  // The desktop's view of the installed tree: its programs on PATH, its entries in the data folders.
  const auto env = home.environment({{"DISPLAY", xvfb.display},
                                     {"NO_AT_BRIDGE", "1"},
                                     {"GDK_BACKEND", "x11"},
                                     {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
                                     {"LUMORA_DEBUG", "1"},
                                     {"PATH", (usr() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
                                     {"XDG_DATA_DIRS", (usr() / "share").string() + ":/usr/share"}});
  auto read_log = [&] { return read_text(log); };
  const auto red = home.root / "files" / "red photo.jpg";
  const auto green = home.root / "files" / "green photo.jpg";
  write_solid_jpeg(red, 220, 20, 20);
  write_solid_jpeg(green, 20, 200, 20);
  const auto entry = usr() / "share/applications/com.user.lumora.desktop";

  Child launch({*find_program("gio"), "launch", entry.string(), red.string()}, env, log);
  ASSERT_TRUE(launch.started());
  EXPECT_EQ(launch.wait_exit(std::chrono::seconds(30)), std::optional<int>(0)) << read_log();

  std::optional<unsigned long> window;
  eventually(
      [&] {
        if (auto out = run_tool({"xdotool", "search", "--onlyvisible", "--name", "^Lumora$"}, env)) {
          if (const unsigned long id = std::strtoul(out->c_str(), nullptr, 10); id != 0) window = id;
        }
        return window.has_value();
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(window) << "no window titled Lumora appeared\n" << read_log();
  // The window's class is the entry's StartupWMClass, so the desktop ties the two together.
  const auto wm_classes = desktop_list(read_text(entry), "StartupWMClass");
  ASSERT_EQ(wm_classes.size(), 1u);
  const auto wm_class = run_tool({"xprop", "-id", std::to_string(*window), "WM_CLASS"}, env);
  ASSERT_TRUE(wm_class);
  EXPECT_TRUE(wm_class->ends_with(", \"" + *wm_classes.begin() + "\"\n")) << *wm_class;

  // The viewer shows the file it was opened with: most of the window is its colour.
  const auto shot = home.root / "shot.png";
  auto shows = [&](double r, double g, double b) {
    return eventually(
        [&] {
          return run_tool({"import", "-window", std::to_string(*window), shot.string()}, env) &&
                 share_of_colour(shot, r, g, b) > 0.3;
        },
        std::chrono::seconds(60));
  };
  EXPECT_TRUE(shows(220, 20, 20)) << "the viewer did not show the opened file\n" << read_log();

  // A second start, as the entry's Exec line runs it, hands its file to the running window and ends.
  Child second({(usr() / "bin/lumora").string(), green.string()}, env, log);
  EXPECT_EQ(second.wait_exit(std::chrono::seconds(30)), std::optional<int>(0)) << read_log();
  EXPECT_TRUE(shows(20, 200, 20)) << "the running window did not open the handed-over file\n" << read_log();

  ASSERT_TRUE(send_close_request(xvfb.display, *window));
  EXPECT_TRUE(eventually(
      [&] { return !run_tool({"xdotool", "search", "--onlyvisible", "--name", "^Lumora$"}, env).has_value(); },
      std::chrono::seconds(20)))
      << read_log();
}

/// The Debian package, made by `make package`'s own command into a scratch folder once for the suite.
class DebianPackage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch = new TempHome();
    for (const char* tool : {"cpack", "dpkg-deb", "dpkg-shlibdeps", "file"})
      if (!find_program(tool)) *missing_tool() = tool;
    if (!missing_tool()->empty()) return;
    auto made = run({"cpack", "-G", "DEB", "--config", (build_dir() / "CPackConfig.cmake").string(), "-B",
                     (scratch->root / "package").string()});
    *output() = made.out + made.err;
  }
  static void TearDownTestSuite() { delete scratch; }
  void SetUp() override {
    if (!missing_tool()->empty()) GTEST_SKIP() << *missing_tool() << " is not installed: no package can be made here";
    ASSERT_TRUE(fs::is_regular_file(deb())) << *output();
  }
  static fs::path deb() { return scratch->root / "package" / "lumora_1.4.0_amd64.deb"; }
  static std::string field(const char* name) { return run({"dpkg-deb", "-f", deb().string(), name}).out; }
  static std::string* missing_tool() {
    static std::string name;
    return &name;
  }
  static std::string* output() {
    static std::string text;
    return &text;
  }
  static inline TempHome* scratch = nullptr;
};

TEST_F(DebianPackage, NamesItsVersionAndTheLibrariesItLinks) {
  EXPECT_EQ(field("Package"), "lumora\n");
  EXPECT_EQ(field("Version"), "1.4.0\n");
  EXPECT_EQ(field("Architecture"), "amd64\n");
  const std::string depends = field("Depends");
  // The libraries the program links, read from it, and the media tools it starts.
  for (const char* dependency : {"ffmpeg", "libvips42", "libwebkit2gtk-4.1-0", "libexiv2-27", "libpoppler-glib8", "libc6"})
    EXPECT_NE(depends.find(dependency), std::string::npos) << dependency << " missing from: " << depends;
  const std::string contents = run({"dpkg-deb", "-c", deb().string()}).out;
  for (const char* file : {"./usr/bin/lumora", "./usr/" LUMORA_WINDOW_MODULE_DIR "/lumora-window.so",
                           "./usr/share/applications/com.user.lumora.desktop",
                           "./usr/share/metainfo/com.user.lumora.metainfo.xml",
                           "./usr/share/icons/hicolor/scalable/apps/com.user.lumora.svg",
                           "./usr/share/lumora/export_assets/leaflet/leaflet.js", "./usr/share/man/man1/lumora.1.gz",
                           "./usr/share/doc/lumora/copyright", "./usr/share/doc/lumora/changelog.gz"}) {
    EXPECT_NE(contents.find(file), std::string::npos) << file;
  }
  EXPECT_EQ(contents.find(".map\n"), std::string::npos) << "a source map is packaged";
  // A plain maintainer, and the GStreamer sets the Linux panel checks among the recommendations.
  EXPECT_EQ(field("Maintainer"), "Lumora developers <lumora-app@users.noreply.github.com>\n");
  for (const char* recommended : {"gstreamer1.0-libav", "gstreamer1.0-plugins-bad", "gstreamer1.0-gl"})
    EXPECT_NE(field("Recommends").find(recommended), std::string::npos) << recommended;
}

TEST_F(DebianPackage, LintianFindsNoErrorOrWarning) {
  if (!find_program("lintian")) GTEST_SKIP() << "lintian is not installed (scripts/setup installs it)";
  auto checked = run({"lintian", "--allow-root", "--no-tag-display-limit", deb().string()});
  // lintian's exit status counts errors only; every error and warning line is a failure here.
  std::vector<std::string> findings;
  for (const auto& line : lines_of(checked.out + checked.err))
    if (line.starts_with("E: ") || line.starts_with("W: ")) findings.push_back(line);
  EXPECT_TRUE(findings.empty()) << checked.out << checked.err;
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
}

TEST_F(DebianPackage, RunsNoMaintainerScriptAndDocumentsItsVersion) {
  const auto control = scratch->root / "control";
  auto extracted = run({"dpkg-deb", "-e", deb().string(), control.string()});
  ASSERT_EQ(extracted.status, 0) << extracted.err;
  // The window module lies outside the linker's folders: nothing for ldconfig, so no scripts.
  for (const char* script : {"preinst", "postinst", "prerm", "postrm"})
    EXPECT_FALSE(fs::exists(control / script)) << script << ":\n" << read_text(control / script);

  const auto root = scratch->root / "docs";
  ASSERT_EQ(run({"dpkg-deb", "-x", deb().string(), root.string()}).status, 0);
  auto changelog = run({"gzip", "-dc", (root / "usr/share/doc/lumora/changelog.gz").string()});
  ASSERT_EQ(changelog.status, 0) << changelog.err;
  std::string version = field("Version");
  version.pop_back();
  EXPECT_TRUE(changelog.out.starts_with("lumora (" + version + ") ")) << changelog.out;
  // The copyright file names each library the program carries or installs, with its licence.
  const std::string copyright = read_text(root / "usr/share/doc/lumora/copyright");
  EXPECT_TRUE(copyright.starts_with("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"));
  for (const char* component : {"leaflet", "chart.js", "@kurkle/color", "@vladmandic/face-api", "@tensorflow/tfjs-core",
                                "@tensorflow/tfjs-backend-wasm", "@tensorflow/tfjs-layers",
                                "@tensorflow-models/body-segmentation", "@mediapipe/selfie_segmentation", "long",
                                "seedrandom"})
    EXPECT_NE(copyright.find(std::string(" node_modules/") + component + "/*\n"), std::string::npos) << component;
  EXPECT_NE(copyright.find("Files: blake3-*/c/*\n"), std::string::npos);
}

TEST_F(DebianPackage, RunsOnceUnpackedAndReportsThePackagesVersion) {
  const auto root = scratch->root / "unpacked";
  auto unpacked = run({"dpkg-deb", "-x", deb().string(), root.string()});
  ASSERT_EQ(unpacked.status, 0) << unpacked.err;

  auto app = LumoraProcess::start({.cwd = scratch->root, .program = root / "usr/bin/lumora"});
  ASSERT_NE(app->port(), 0) << app->stderr_text();
  auto page = http_request(app->port(), "GET", "/",
                           {{"Host", fmt::format("127.0.0.1:{}", app->port())}, {"Cookie", session_cookie(*app)}});
  EXPECT_EQ(page.status, 200u);
  auto ipc = IpcClient::connect(*app);
  // One version: the program's, the package's and the metainfo's release.
  auto version = ipc->invoke("plugin:app|version");
  ASSERT_TRUE(version.ok) << version.error;
  EXPECT_EQ(field("Version"), version.value.get<std::string>() + "\n");
  const std::string info = read_text(root / "usr/share/metainfo/com.user.lumora.metainfo.xml");
  EXPECT_NE(info.find("<release version=\"" + version.value.get<std::string>() + "\""), std::string::npos);

  request_fixtures::write_gradient_jpeg(app->home().home / "Pictures" / "b.jpg", 64, 48, 2);
  auto scan = ipc->wait(ipc->send("scan_all_images"), 30s);
  ASSERT_TRUE(scan.ok) << scan.error;
  auto all = ipc->invoke("get_all_images");
  ASSERT_TRUE(all.ok) << all.error;
  ASSERT_EQ(all.value.size(), 1u) << all.value.dump();
  EXPECT_EQ(all.value[0].at("path"), (app->home().home / "Pictures" / "b.jpg").string());
}

}  // namespace
}  // namespace lumora::test
