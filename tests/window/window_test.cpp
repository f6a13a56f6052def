// The real window under a virtual X server: start, move and resize, close through the
// window's close request, start again at the saved geometry, and a look at the page.
#include <fstream>

#include <gtest/gtest.h>

#include "support/lumora_process.hpp"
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

  std::unique_ptr<Child> start_lumora(const std::map<std::string, std::string>& extra_env = {}) {
    return std::make_unique<Child>(std::vector<std::string>{LUMORA_BIN, "--port", "0"}, env(extra_env), log);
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

}  // namespace
}  // namespace lumora::test
