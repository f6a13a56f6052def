// The window follows the desktop's language as a browser follows its own: started under a
// Japanese desktop (LANGUAGE, else LC_ALL, LC_MESSAGES or LANG) its web view reports Japanese and
// the real page served by `lumora --headless` shows its Japanese texts, otherwise its English
// ones; and its Latin letters stay proportional where the desktop's fonts are the Japanese ones.
#include <clocale>
#include <cstdio>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/lumora_process.hpp"
#include "support/scoped_env.hpp"
#include "support/time_scale.hpp"
#include "window/test_window.hpp"
#include "window/x_session.hpp"

namespace lumora::test {
namespace {

// Where the parent tells the window's process which page to show.
constexpr const char* kPageUrlVariable = "LUMORA_TEST_LANGUAGE_PAGE";

// Reads the page once it has drawn its first screen: the web view's language, the first tab's
// label and whether "iiii" and "WWWW" take different widths in that label's font.
constexpr const char* kReadPage = R"js(
  if (document.documentElement.dataset.app === 'ready') {
    const label = document.querySelector('#bottomNav .nav-label');
    const text = label.textContent;
    const width = (letters) => {
      const probe = document.createElement('span');
      probe.textContent = letters;
      label.append(probe);
      const w = probe.getBoundingClientRect().width;
      probe.remove();
      return w;
    };
    const narrow = width('iiii'), wide = width('WWWW');
    document.title = `read language=${navigator.language} label=${text} latin=` +
        (wide > 1.5 * narrow ? 'proportional' : `monospaced (iiii ${narrow} px, WWWW ${wide} px)`);
  })js";

/// Shows the page in the window of window mode and prints what it reads; ends the process.
[[noreturn]] void report_the_window_page() {
  if (auto failed = shell::gtk::init()) {
    std::fprintf(stderr, "GTK did not start: %s\n", failed->c_str());
    std::_Exit(3);
  }
  const char* url = std::getenv(kPageUrlVariable);
  auto window = make_test_window("Lumora language test", std::getenv("XDG_DATA_HOME"), std::getenv("XDG_CACHE_HOME"));
  shell::load_window_page(*window, url ? url : "");
  std::thread reader([&] {
    std::string title;
    const bool read = poll_until(std::chrono::seconds(60), std::chrono::milliseconds(100), [&] {
      title = shell::gtk::call(
          [&] {
            if (WebKitWebView* view = web_view_of(*window))
              webkit_web_view_evaluate_javascript(view, kReadPage, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
            return page_title(*window);
          },
          std::string());
      return title.starts_with("read ");
    });
    std::fprintf(stderr, "%s\n", read ? title.c_str() : ("the page never drew its first screen; title: " + title).c_str());
    std::fflush(stderr);
    std::_Exit(read ? 0 : 4);
  });
  shell::gtk::run();
  std::_Exit(5);
}

bool locale_generated(const char* name) {
  locale_t locale = ::newlocale(LC_ALL_MASK, name, nullptr);
  if (locale == nullptr) return false;
  ::freelocale(locale);
  return true;
}

class WindowLanguage : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTK starts once a process: each desktop's window runs in a child that runs this test again,
    // on the parent's display, folders and page (its environment).
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (!GTEST_FLAG_GET(internal_run_death_test).empty()) return;
    auto xvfb_bin = find_program("Xvfb");
    if (!xvfb_bin) GTEST_SKIP() << "Xvfb is not installed: the window test cannot run here";
    home = std::make_shared<TempHome>();
    x = std::make_unique<VirtualDisplay>(*xvfb_bin, home->environment(), home->root / "x.log");
    ASSERT_FALSE(x->display.empty());
    LumoraProcess::Options options;
    options.home = home;
    server = LumoraProcess::start(options);
    ASSERT_TRUE(server) << "lumora --headless did not start";
    const std::map<std::string, std::optional<std::string>> vars{
        {"DISPLAY", x->display}, {"WAYLAND_DISPLAY", std::nullopt}, {"NO_AT_BRIDGE", "1"},
        {"GDK_BACKEND", "x11"}, {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
        {"HOME", home->home.string()}, {"XDG_CONFIG_HOME", home->config.string()},
        {"XDG_DATA_HOME", home->data.string()}, {"XDG_CACHE_HOME", home->cache.string()},
        {"XDG_RUNTIME_DIR", home->runtime.string()}, {kPageUrlVariable, server->url()},
        // Each case names the whole locale.
        {"LC_CTYPE", std::nullopt}, {"FC_LANG", std::nullopt}};
    for (const auto& [name, value] : vars) env.push_back(std::make_unique<ScopedEnv>(name, value));
  }

  std::shared_ptr<TempHome> home;
  std::unique_ptr<VirtualDisplay> x;
  std::unique_ptr<LumoraProcess> server;
  std::vector<std::unique_ptr<ScopedEnv>> env;
};

TEST_F(WindowLanguage, TheWindowShowsThePageInTheDesktopsLanguage) {
  struct Case {
    const char* what;
    std::optional<std::string> language, lc_all, lc_messages, lang;
    const char* page_language;  // what the web view reports begins with this
    const char* label;          // the timeline tab's label
    bool needs_japanese_locale;
  };
  const Case cases[] = {
      {"a Japanese desktop", "ja", {}, {}, "ja_JP.UTF-8", "ja", "タイムライン", true},
      {"a Japanese LC_MESSAGES", {}, {}, "ja_JP.UTF-8", "C.UTF-8", "ja", "タイムライン", false},
      {"a Japanese LANGUAGE in the C locale", "ja", {}, {}, "C.UTF-8", "ja", "タイムライン", false},
      {"a Japanese locale that is not generated", {}, {}, {}, "ja_JP.EUC-JP", "ja", "タイムライン", false},
      {"English in LANGUAGE on a Japanese locale", "en_US", {}, {}, "ja_JP.UTF-8", "en", "Images", true},
      {"an English desktop", {}, {}, {}, "en_US.UTF-8", "en", "Images", false},
      {"the C locale", {}, "C.UTF-8", {}, {}, "en", "Images", false},
  };
  const bool japanese_locale = locale_generated("ja_JP.UTF-8");
  std::vector<std::string> skipped;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_japanese_locale && !japanese_locale) {
      skipped.push_back(c.what);
      continue;
    }
    ScopedEnv language("LANGUAGE", c.language), lc_all("LC_ALL", c.lc_all), lc_messages("LC_MESSAGES", c.lc_messages),
        lang("LANG", c.lang);
    // Every case checks the Latin letters: under a Japanese LANG fontconfig's generic family is
    // the monospaced IPAGothic, which the page's own fonts must stand in front of.
    EXPECT_EXIT(report_the_window_page(), ::testing::ExitedWithCode(0),
                ::testing::AllOf(::testing::HasSubstr(std::string("read language=") + c.page_language),
                                 ::testing::HasSubstr(std::string(" label=") + c.label + " "),
                                 ::testing::HasSubstr("latin=proportional")));
  }
  if (!skipped.empty())
    GTEST_SKIP() << "the locale ja_JP.UTF-8 is not generated here (scripts/setup generates it), so "
                 << skipped.size() << " cases did not run, the first: " << skipped.front();
}

}  // namespace
}  // namespace lumora::test
