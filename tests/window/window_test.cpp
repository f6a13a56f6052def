// The real window under a virtual X server: start, move and resize, close through the
// window's close request, start again at the saved geometry, and a look at the page.
#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "shell/window_gtk.hpp"
#include "support/lumora_process.hpp"
#include "support/pdf_maker.hpp"
#include "thumbs/request_fixtures.hpp"
#include "window/x_session.hpp"

namespace lumora::test {
namespace {

class RealWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    auto xvfb_bin = find_program("Xvfb");
    if (!xvfb_bin) GTEST_SKIP() << "Xvfb is not installed: the real-window test cannot run here";
    for (const char* tool : {"xdotool", "xwininfo", "import"})
      if (!find_program(tool)) GTEST_SKIP() << tool << " is not installed: the real-window test cannot run here";
    home = std::make_shared<TempHome>();
    log = home->root / "x.log";
    xvfb = std::make_unique<VirtualDisplay>(*xvfb_bin, home->environment(), log);
    ASSERT_FALSE(xvfb->display.empty()) << "Xvfb did not start: " << read_log();
    display = xvfb->display;
  }

  std::vector<std::string> env(const std::map<std::string, std::string>& extra = {}) const {
    // No accessibility bus and no session bus started for the display in a test session.
    std::map<std::string, std::string> all{
        {"DISPLAY", display}, {"NO_AT_BRIDGE", "1"}, {"GDK_BACKEND", "x11"}, {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
    all.insert(extra.begin(), extra.end());
    return home->environment(all);
  }

  std::string read_log() const {
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::unique_ptr<Child> start_lumora(const std::map<std::string, std::string>& extra_env = {},
                                      const std::vector<std::string>& files = {}) {
    std::vector<std::string> argv{LUMORA_BIN, "--port", "0"};
    argv.insert(argv.end(), files.begin(), files.end());
    return std::make_unique<Child>(argv, env(extra_env), log);
  }

  /// The id of the visible window titled "Lumora", waiting for it to be mapped.
  std::optional<unsigned long> find_window(std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (auto out = run_tool({"xdotool", "search", "--onlyvisible", "--name", "^Lumora$"}, env())) {
        unsigned long id = std::strtoul(out->c_str(), nullptr, 10);
        if (id != 0) return id;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
  }

  std::optional<Geometry> geometry(unsigned long window) {
    auto out = run_tool({"xwininfo", "-id", std::to_string(window)}, env());
    if (!out) return std::nullopt;
    Geometry g;
    auto field = [&](const char* label) {
      auto at = out->find(label);
      return at == std::string::npos ? -1 : std::atoi(out->c_str() + at + std::strlen(label));
    };
    g.x = field("Absolute upper-left X:");
    g.y = field("Absolute upper-left Y:");
    g.width = field("Width:");
    g.height = field("Height:");
    return g;
  }

  /// Waits until the window reports `want` (the X server applies moves asynchronously).
  Geometry wait_geometry(unsigned long window, const Geometry& want) {
    Geometry last;
    auto end = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < end) {
      if (auto g = geometry(window)) {
        last = *g;
        if (last == want) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return last;
  }

  /// Takes screenshots of the window until one holds more than `colours_wanted` colours (the page
  /// has drawn), and keeps the last one.
  std::size_t wait_for_page_shot(unsigned long window, const fs::path& shot, std::size_t colours_wanted = 64) {
    std::size_t colours = 0;
    auto end = Clock::now() + std::chrono::seconds(40);
    while (Clock::now() < end) {
      if (run_tool({"import", "-window", std::to_string(window), shot.string()}, env())) {
        if (auto out = run_tool({"convert", shot.string(), "-format", "%k", "info:"}, env()))
          colours = std::strtoul(out->c_str(), nullptr, 10);
        if (colours > colours_wanted) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return colours;
  }

  /// The pixels of column `x` of a screenshot, from the top, as red, green and blue.
  std::vector<std::array<int, 3>> column_pixels(const fs::path& shot, int x) {
    std::vector<std::array<int, 3>> pixels;
    auto out = run_tool({"convert", shot.string(), "-crop", "1x4000+" + std::to_string(x) + "+0", "+repage", "-depth",
                         "8", "txt:-"},
                        env());
    if (!out) return pixels;
    std::istringstream lines(*out);
    for (std::string line; std::getline(lines, line);) {
      int col = 0, row = 0, r = 0, g = 0, b = 0;
      if (std::sscanf(line.c_str(), "%d,%d: (%d,%d,%d", &col, &row, &r, &g, &b) == 5) pixels.push_back({r, g, b});
    }
    return pixels;
  }

  /// The first row, from the top, where column `x` of a screenshot holds a strongly coloured
  /// pixel (a channel spread above 160): the top of a test-pattern picture on the dark page.
  std::optional<int> first_coloured_row(const fs::path& shot, int x) {
    const auto pixels = column_pixels(shot, x);
    for (std::size_t row = 0; row < pixels.size(); ++row) {
      const auto& [r, g, b] = pixels[row];
      if (std::max({r, g, b}) - std::min({r, g, b}) > 160) return static_cast<int>(row);
    }
    return std::nullopt;
  }

  /// The first row where column `x` starts `run` white rows in a row: the top of a blank page's
  /// picture on the dark page (text is never that tall; the window's grey before the page
  /// draws is not white enough).
  std::optional<int> first_white_run(const fs::path& shot, int x, int run) {
    const auto pixels = column_pixels(shot, x);
    int length = 0;
    for (std::size_t row = 0; row < pixels.size(); ++row) {
      const auto& [r, g, b] = pixels[row];
      length = std::min({r, g, b}) > 250 ? length + 1 : 0;
      if (length == run) return static_cast<int>(row) - run + 1;
    }
    return std::nullopt;
  }

  /// Whether two screenshots differ inside the rectangle (x, y, width, height).
  bool region_differs(const fs::path& a, const fs::path& b, int x, int y, int width, int height) {
    const std::string crop = std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" +
                             std::to_string(y);
    auto mean = run_tool({"convert", a.string(), b.string(), "-crop", crop, "+repage", "-compose", "difference",
                          "-composite", "-colorspace", "Gray", "-format", "%[fx:mean]", "info:"},
                         env());
    return mean && std::atof(mean->c_str()) > 0.001;
  }

  /// Waits until the program's log holds `text`.
  bool wait_for_log(const std::string& text, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (read_log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }

  std::shared_ptr<TempHome> home;
  fs::path log;
  std::unique_ptr<VirtualDisplay> xvfb;
  std::string display;
};

TEST_F(RealWindow, ComesBackWhereItWasLeftAndShowsThePage) {
  auto first = start_lumora();
  auto window = find_window();
  ASSERT_TRUE(window) << "no window titled Lumora appeared\n" << read_log();

  // The page is drawn in the window: a screenshot holds text and controls, not a blank area.
  auto shot = home->root / "window.png";
  auto colours = wait_for_page_shot(*window, shot);
  if (const char* keep = std::getenv("LUMORA_WINDOW_SCREENSHOT")) {
    std::error_code ec;
    fs::copy_file(shot, keep, fs::copy_options::overwrite_existing, ec);
  }
  EXPECT_GT(colours, 64u) << "the window shows no page\n" << read_log();
  // Lumora's page is dark; an error page of the web view (it cannot reach the server) is white.
  auto mean = run_tool({"convert", shot.string(), "-colorspace", "Gray", "-format", "%[fx:mean]", "info:"}, env());
  ASSERT_TRUE(mean);
  EXPECT_LT(std::atof(mean->c_str()), 0.3) << "the window shows a light page, not Lumora's";

  const Geometry moved{200, 150, 1000, 700};
  ASSERT_TRUE(run_tool({"xdotool", "windowsize", std::to_string(*window), "1000", "700"}, env()));
  ASSERT_TRUE(run_tool({"xdotool", "windowmove", std::to_string(*window), "200", "150"}, env()));
  EXPECT_EQ(wait_geometry(*window, moved), moved);

  // The close request runs the program's close path, which saves the geometry and ends the process.
  ASSERT_TRUE(send_close_request(display, *window));
  auto code = first->wait_exit(std::chrono::seconds(20));
  ASSERT_TRUE(code) << "the program did not end after the close request\n" << read_log();
  EXPECT_EQ(*code, 0) << read_log();
  auto state = home->config / "com.user.lumora" / "window_state.json";
  std::ifstream saved(state);
  std::string saved_text((std::istreambuf_iterator<char>(saved)), {});

  auto second = start_lumora();
  auto again = find_window();
  ASSERT_TRUE(again) << "no window on the second start\n" << read_log();
  EXPECT_EQ(wait_geometry(*again, moved), moved) << "saved state: " << saved_text << "\n" << read_log();
  ASSERT_TRUE(send_close_request(display, *again));
  EXPECT_EQ(second->wait_exit(std::chrono::seconds(20)), std::optional<int>(0)) << read_log();
}

/// The processes below `root` whose command is `name` (its first 15 bytes, as /proc gives it).
std::vector<pid_t> descendants_named(pid_t root, const std::string& name) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> command;
  for (const auto& entry : fs::directory_iterator("/proc", fs::directory_options::skip_permission_denied)) {
    const auto pid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
    if (pid <= 0) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= text.size()) continue;
    command[pid] = text.substr(open + 1, close - open - 1);
    parent[pid] = static_cast<pid_t>(std::atoi(text.c_str() + close + 4));
  }
  std::vector<pid_t> found;
  for (const auto& [pid, cmd] : command) {
    if (cmd != name.substr(0, 15)) continue;
    for (pid_t up = parent[pid]; up > 1; up = parent.count(up) ? parent[up] : 0)
      if (up == root) {
        found.push_back(pid);
        break;
      }
  }
  return found;
}

/// The value of `name` in the environment a process started with.
std::optional<std::string> environment_value(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
  for (std::string entry; std::getline(in, entry, '\0');)
    if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
  return std::nullopt;
}

// Without a graphics device OpenGL is Mesa's software renderer, through which every frame of
// the page costs several times what the processor's own rasteriser needs.
TEST_F(RealWindow, TheWebViewDrawsWithTheProcessorWhereThereIsNoGraphicsDevice) {
  auto child = start_lumora();
  auto window = find_window();
  ASSERT_TRUE(window) << "no window titled Lumora appeared\n" << read_log();
  EXPECT_GT(wait_for_page_shot(*window, home->root / "page.png"), 64u) << "the window shows no page\n" << read_log();

  const auto pages = descendants_named(child->pid(), "WebKitWebProcess");
  ASSERT_FALSE(pages.empty()) << "no web process below the program";
  const bool device = shell::graphics_device_present("/dev");
  for (pid_t page : pages) {
    const auto value = environment_value(page, "WEBKIT_SKIA_ENABLE_CPU_RENDERING");
    if (device) {
      EXPECT_EQ(value, std::nullopt) << "a machine with a graphics device draws through it";
    } else {
      EXPECT_EQ(value, std::optional<std::string>("1")) << "no graphics device here: the processor draws";
    }
  }
  ASSERT_TRUE(send_close_request(display, *window));
  EXPECT_EQ(child->wait_exit(std::chrono::seconds(20)), std::optional<int>(0)) << read_log();
}

TEST_F(RealWindow, AStartUpPhotoIsOnScreenBeforeThePageAndItsViewerTakesItOver) {
  using request_fixtures::write_gradient_jpeg;
  // Larger than the window, so the window's own picture fills its height, as the viewer's does not
  // (the viewer sits below its toolbar).
  const auto photo = home->root / "shots" / "harbour.jpg";
  write_gradient_jpeg(photo, 2400, 1800, 5);
  auto child = start_lumora({{"LUMORA_DEBUG", "1"}}, {photo.string()});
  auto window = find_window();
  ASSERT_TRUE(window) << "no window titled Lumora appeared\n" << read_log();
  const auto size = geometry(*window);
  ASSERT_TRUE(size);
  const int middle = size->width / 2;

  // The photo's first coloured row in the middle column: at the top while the window draws the photo over
  // the page, below the viewer's toolbar once the page's viewer shows it.
  const auto shot = home->root / "open.png";
  std::vector<int> tops;
  const auto end = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < end && (tops.empty() || tops.back() <= 5)) {
    if (!run_tool({"import", "-window", std::to_string(*window), shot.string()}, env())) continue;
    if (auto top = first_coloured_row(shot, middle)) tops.push_back(*top);
  }
  ASSERT_FALSE(tops.empty()) << "the photo never showed\n" << read_log();
  EXPECT_LE(tops.front(), 5) << "the first picture of the photo was not the window's own, over the whole height";
  EXPECT_GT(tops.back(), 20) << "the page's viewer never showed the photo\n" << read_log();
  // The window's picture went because the viewer drew the photo, not after its time limit.
  EXPECT_TRUE(wait_for_log("start-up photo ends: the page's viewer shows it", std::chrono::seconds(5))) << read_log();
  EXPECT_NE(read_log().find("the window draws the start-up photo until the page's viewer shows it: " + photo.string()),
            std::string::npos);

  // "Open with" on the running program: the second start hands the photo over and ends, and
  // decodes no picture of it for a window it never makes.
  const auto second_log = home->root / "second.log";
  std::vector<std::string> argv{LUMORA_BIN, "--port", "0", photo.string()};
  Child second(argv, env({{"LUMORA_DEBUG", "1"}}), second_log);
  EXPECT_EQ(second.wait_exit(std::chrono::seconds(20)), std::optional<int>(0));
  std::ifstream in(second_log);
  const std::string second_text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(second_text.find("the window draws the start-up photo"), std::string::npos) << second_text;
  ASSERT_TRUE(send_close_request(display, *window));
  EXPECT_EQ(child->wait_exit(std::chrono::seconds(20)), std::optional<int>(0)) << read_log();
}

TEST_F(RealWindow, TheTimelineAsksForTheThumbnailsOfTheFirstScreen) {
  using request_fixtures::write_gradient_jpeg;
  // Three days of photos, each day its own colours, newest day first on the timeline.
  const auto pictures = home->home / "Pictures";
  const auto now = fs::file_time_type::clock::now();
  for (int day = 0; day < 3; ++day) {
    for (int i = 0; i < 30; ++i) {
      const auto p = pictures / ("d" + std::to_string(day) + "_" + std::to_string(i) + ".jpg");
      write_gradient_jpeg(p, 240, 180, day * 40 + i);
      fs::last_write_time(p, now - std::chrono::hours(24 * day) - std::chrono::minutes(i));
    }
  }
  auto child = start_lumora({{"LUMORA_DEBUG", "1"}});
  auto window = find_window();
  ASSERT_TRUE(window) << "no window titled Lumora appeared\n" << read_log();

  // The cells of the first screen ask for their thumbnails: the urgent side, which serves the page
  // (the background backfill logs its own tag), makes those of the newest day's first photos.
  std::size_t served = 0;
  const auto end = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < end) {
    const auto text = read_log();
    served = 0;
    for (int i = 0; i < 8; ++i)
      if (text.find("[Urgent] Generating: d0_" + std::to_string(i) + ".jpg") != std::string::npos) ++served;
    if (served == 8) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_EQ(served, 8u) << read_log();

  // The window shows them: a screenshot of the timeline holds the photos' many colours.
  auto shot = home->root / "timeline.png";
  EXPECT_GT(wait_for_page_shot(*window, shot, 1000), 1000u);
  if (const char* keep = std::getenv("LUMORA_WINDOW_TIMELINE_SCREENSHOT")) {
    std::error_code ec;
    fs::copy_file(shot, keep, fs::copy_options::overwrite_existing, ec);
  }
  ASSERT_TRUE(send_close_request(display, *window));
  EXPECT_EQ(child->wait_exit(std::chrono::seconds(20)), std::optional<int>(0)) << read_log();
}

TEST_F(RealWindow, TheViewerPlaysAnH264ClipThroughTheWebView) {
  if (!find_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed: no clip can be made";
  // Twenty seconds of the moving test pattern, H.264 with its index first, as cameras and phones write it.
  const auto clip = home->home / "Pictures" / "clip.mp4";
  fs::create_directories(clip.parent_path());
  ASSERT_TRUE(run_tool({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc=duration=20:size=320x240:rate=25", "-c:v", "libx264", "-preset", "ultrafast",
                        "-pix_fmt", "yuv420p", "-movflags", "+faststart", clip.string()},
                       env()));
  ASSERT_TRUE(fs::exists(clip));

  auto child = start_lumora({{"LUMORA_DEBUG", "1"}});
  auto window = find_window();
  ASSERT_TRUE(window) << "no window titled Lumora appeared\n" << read_log();

  // The timeline shows the clip's poster frame; a click on it opens the viewer.
  const auto shot = home->root / "timeline.png";
  std::optional<int> top;
  const auto end = Clock::now() + std::chrono::seconds(60);
  while (!top && Clock::now() < end) {
    if (run_tool({"import", "-window", std::to_string(*window), shot.string()}, env())) top = first_coloured_row(shot, 60);
    if (!top) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_TRUE(top) << "the clip's cell never showed its poster\n" << read_log();
  const auto win = std::to_string(*window);
  ASSERT_TRUE(run_tool({"xdotool", "mousemove", "--window", win, "60", std::to_string(*top + 40), "click", "1"}, env()));
  // The viewer asks for the clip's large poster frame once it shows the clip.
  ASSERT_TRUE(wait_for_log("min(iw,1920)", std::chrono::seconds(30))) << "the viewer did not open\n" << read_log();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // Space starts playback: the page prepares the mirror, the web view's media stack reads it
  // through the playback route and decodes the H.264 stream.
  // A key sent while the page is still settling can be lost: press again until the start is logged.
  bool started = false;
  for (int press = 0; press < 5 && !started; ++press) {
    run_tool({"xdotool", "windowfocus", "--sync", win}, env());
    ASSERT_TRUE(run_tool({"xdotool", "key", "--clearmodifiers", "space"}, env()));
    started = wait_for_log("\"event\":\"startPlayback-begin\"", std::chrono::seconds(5));
  }
  ASSERT_TRUE(started) << "Space did not start the clip\n" << read_log();
  EXPECT_TRUE(wait_for_log("\"event\":\"prepare-ok\"", std::chrono::seconds(30))) << read_log();
  EXPECT_TRUE(wait_for_log("[lumvp] request (scheme) GET /play/", std::chrono::seconds(30))) << read_log();
  ASSERT_TRUE(wait_for_log("\"event\":\"loadedmetadata\",\"duration\":20,\"videoWidth\":320,\"videoHeight\":240",
                           std::chrono::seconds(30)))
      << "the web view did not read the clip's metadata\n" << read_log();

  // It plays: the picture in the middle of the viewer changes from one second to the next.
  const auto geometry_now = geometry(*window);
  ASSERT_TRUE(geometry_now);
  const int cx = geometry_now->width / 2, cy = geometry_now->height / 2;
  bool moving = false;
  const auto a = home->root / "frame_a.png", b = home->root / "frame_b.png";
  for (int attempt = 0; attempt < 10 && !moving; ++attempt) {
    ASSERT_TRUE(run_tool({"import", "-window", win, a.string()}, env()));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    ASSERT_TRUE(run_tool({"import", "-window", win, b.string()}, env()));
    moving = region_differs(a, b, cx - 150, cy - 100, 300, 200);
  }
  if (const char* keep = std::getenv("LUMORA_WINDOW_VIDEO_SCREENSHOT")) {
    std::error_code ec;
    fs::copy_file(b, keep, fs::copy_options::overwrite_existing, ec);
  }
  EXPECT_TRUE(moving) << "the viewer shows a still picture, not the playing clip\n" << read_log();

  ASSERT_TRUE(send_close_request(display, *window));
  EXPECT_EQ(child->wait_exit(std::chrono::seconds(20)), std::optional<int>(0)) << read_log();
}

TEST_F(RealWindow, TheViewerShowsAPdfsPagesInTheWebView) {
  // Three A4 pages of shapes and a line of text: the timeline shows the first page as its
  // thumbnail, the viewer the pages themselves.
  auto fixture = pdf_pages(3);
  for (auto& page : fixture.pages) page.art = true;
  const auto pdf = home->home / "Pictures" / "shapes.pdf";
  fs::create_directories(pdf.parent_path());
  write_pdf(pdf, fixture);

  auto child = start_lumora();
  auto window = find_window();
  ASSERT_TRUE(window) << "no window titled Lumora appeared\n" << read_log();
  const auto win = std::to_string(*window);

  const auto shot = home->root / "timeline.png";
  ASSERT_GT(wait_for_page_shot(*window, shot), 64u) << "the window shows no page\n" << read_log();
  std::optional<int> top;
  const auto end = Clock::now() + std::chrono::seconds(60);
  while (!top && Clock::now() < end) {
    if (run_tool({"import", "-window", win, shot.string()}, env())) top = first_white_run(shot, 100, 20);
    if (!top) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_TRUE(top) << "the document's cell never showed its first page\n" << read_log();

  // A click opens the viewer, which renders the pages through the PDF commands: the middle of
  // the window, dark on the timeline, turns into the white of a page as wide as the viewer.
  // A click that lands while the timeline redraws after its scan is lost: click again.
  const auto viewer = home->root / "viewer.png";
  double middle = 0;
  for (int click = 0; click < 4 && middle <= 0.9; ++click) {
    ASSERT_TRUE(run_tool({"xdotool", "mousemove", "--window", win, "100", std::to_string(*top + 10), "click", "1"}, env()));
    const auto shown_by = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < shown_by && middle <= 0.9) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      if (!run_tool({"import", "-window", win, viewer.string()}, env())) continue;
      auto geometry_now = geometry(*window);
      if (!geometry_now) continue;
      const auto mean_of = [&](const std::string& crop) {
        auto mean = run_tool({"convert", viewer.string(), "-crop", crop, "+repage", "-colorspace", "Gray", "-format",
                              "%[fx:mean]", "info:"},
                             env());
        return mean ? std::atof(mean->c_str()) : 0.0;
      };
      // Lumora's dark header stays on top: the white is the page's, not the window's.
      if (mean_of(std::to_string(geometry_now->width) + "x30+0+0") > 0.3) continue;
      middle = mean_of("300x150+" + std::to_string(geometry_now->width / 2 - 150) + "+" +
                       std::to_string(geometry_now->height / 2 - 75));
    }
  }
  if (const char* keep = std::getenv("LUMORA_WINDOW_PDF_SCREENSHOT")) {
    std::error_code ec;
    fs::copy_file(viewer, keep, fs::copy_options::overwrite_existing, ec);
  }
  EXPECT_GT(middle, 0.9) << "the viewer does not show the document's first page\n" << read_log();

  ASSERT_TRUE(send_close_request(display, *window));
  EXPECT_EQ(child->wait_exit(std::chrono::seconds(20)), std::optional<int>(0)) << read_log();
}

// The window module is found from the program's own folder: in the module folder beside it, as an
// install lays it out; a program without it serves the page for a browser and says why.
TEST_F(RealWindow, TheWindowModuleIsFoundFromTheProgramsOwnFolder) {
  const fs::path module = fs::path(LUMORA_BIN).parent_path() / "lumora-window.so";
  const fs::path installed = home->root / "prefix" / "bin" / "lumora";
  const fs::path alone = home->root / "alone" / "lumora";
  for (const auto& program : {installed, alone}) fs::create_directories(program.parent_path());
  const fs::path module_dir = home->root / "prefix" / LUMORA_WINDOW_MODULE_DIR;
  fs::create_directories(module_dir);
  fs::copy_file(LUMORA_BIN, installed);
  fs::copy_file(LUMORA_BIN, alone);
  fs::copy_file(module, module_dir / "lumora-window.so");

  {
    Child lumora({installed.string(), "--port", "0"}, env(), log);
    auto window = find_window();
    ASSERT_TRUE(window) << "no window from the installed layout\n" << read_log();
    ASSERT_TRUE(send_close_request(display, *window));
    EXPECT_EQ(lumora.wait_exit(std::chrono::seconds(20)), std::optional<int>(0)) << read_log();
  }
  Child lumora({alone.string(), "--port", "0"}, env(), log);
  EXPECT_TRUE(wait_for_log("Lumora: http://127.0.0.1:", std::chrono::seconds(20))) << read_log();
  const std::string text = read_log();
  EXPECT_NE(text.find("the window module lumora-window.so is missing"), std::string::npos) << text;
  EXPECT_NE(text.find("serving the page for a browser instead"), std::string::npos) << text;
}

}  // namespace
}  // namespace lumora::test
