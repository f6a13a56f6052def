// The start of window mode in a process of its own, on a virtual X server: the web view is
// asked for the page before the setup hook runs, so its page process starts while the hook works.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "shell/shell.hpp"
#include "support/lumora_process.hpp"
#include "support/scoped_env.hpp"
#include "support/time_scale.hpp"
#include "window/x_session.hpp"

namespace lumora::test {
namespace {

/// The names (`comm`) of this process's children.
std::vector<std::string> child_names() {
  std::vector<std::string> names;
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (!proc) return names;
  while (dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // "PID (COMM) STATE PPID ...": the name may hold spaces and brackets, so it ends at the last ')'.
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    if (rest >> state >> parent && parent == self) names.push_back(text.substr(open + 1, close - open - 1));
  }
  ::closedir(proc);
  return names;
}

/// Runs the shell in window mode with `setup` as its setup hook; ends the process.
[[noreturn]] void run_window_mode_with(shell::SetupHook setup) {
  shell::LaunchOptions options;
  options.args = {"lumora"};
  options.port = 0;
  shell::Builder builder(std::move(options));
  builder.setup(std::move(setup));
  shell::Context context;
  context.package.product_name = "Lumora start test";
  context.package.identifier = "com.user.lumora-start-test";
  shell::WindowConfig window;
  window.label = "main";
  window.title = "Lumora start test";
  window.width = 480;
  window.height = 400;
  context.windows.push_back(window);
  auto ran = builder.run(std::move(context));
  std::fprintf(stderr, "the shell did not start: %s\n", ran ? "" : ran.error().c_str());
  std::_Exit(3);
}

class WindowModeStart : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shell ends its process: each start runs in a child that runs this test again. The
    // child uses the parent's display and folders, which it inherits (an Xvfb of its own would
    // hold the child's status pipe open).
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (!GTEST_FLAG_GET(internal_run_death_test).empty()) return;
    auto xvfb_bin = find_program("Xvfb");
    if (!xvfb_bin) GTEST_SKIP() << "Xvfb is not installed: the window test cannot run here";
    home = std::make_unique<TempHome>();
    x = std::make_unique<VirtualDisplay>(*xvfb_bin, home->environment(), home->root / "x.log");
    ASSERT_FALSE(x->display.empty());
    const std::map<std::string, std::optional<std::string>> vars{
        {"DISPLAY", x->display}, {"WAYLAND_DISPLAY", std::nullopt}, {"NO_AT_BRIDGE", "1"},
        {"GDK_BACKEND", "x11"}, {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
        {"HOME", home->home.string()}, {"XDG_CONFIG_HOME", home->config.string()},
        {"XDG_DATA_HOME", home->data.string()}, {"XDG_CACHE_HOME", home->cache.string()},
        {"XDG_RUNTIME_DIR", home->runtime.string()}};
    for (const auto& [name, value] : vars) env.push_back(std::make_unique<ScopedEnv>(name, value));
  }

  std::unique_ptr<TempHome> home;
  std::unique_ptr<VirtualDisplay> x;
  std::vector<std::unique_ptr<ScopedEnv>> env;
};

// The web view's page process is already running while the setup hook works (its requests wait
// for the hook: the server lets the page in only after it).
TEST_F(WindowModeStart, TheWebViewStartsItsPageProcessWhileTheSetupHookRuns) {
  EXPECT_EXIT(run_window_mode_with([](shell::App& app) -> std::expected<void, std::string> {
                const bool started = poll_until(std::chrono::seconds(20), std::chrono::milliseconds(20), [] {
                  for (const auto& name : child_names())
                    if (name.starts_with("WebKitWebProces")) return true;
                  return false;
                });
                std::fprintf(stderr, "web process during the setup hook: %s\n", started ? "yes" : "no");
                app.exit(0);
                return {};
              }),
              ::testing::ExitedWithCode(0), "web process during the setup hook: yes");
}

}  // namespace
}  // namespace lumora::test
