// The window of window mode in this process, on a virtual X server at scale 2: calls from
// another thread reach the GTK thread, geometry and monitors are in physical pixels, the
// configured minimum size holds, moves, resizes and the close come back as events, and the
// dialog plugin answers from GTK's chooser; a close waits for the page's before-close hook.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "shell/app_impl.hpp"
#include "shell/gtk_loop.hpp"
#include "shell/system_plugins.hpp"
#include "shell/window_gtk.hpp"
#include "support/lumora_process.hpp"
#include "support/scoped_env.hpp"
#include "window/test_window.hpp"
#include "window/x_session.hpp"

namespace lumora::test {
namespace {

using shell::PhysicalPosition;
using shell::PhysicalSize;
using shell::WindowEvent;

struct Seen {
  std::mutex mutex;
  std::vector<WindowEvent> events;
  std::vector<WindowEvent> copy() {
    std::lock_guard lock(mutex);
    return events;
  }
};

/// Each test starts a virtual X server and sets GTK up on it for this process.
class GtkWindowTest : public ::testing::Test {
 protected:
  /// Skips where no X server can be started or GTK was set up already.
  void start_gtk(std::optional<std::string> gdk_scale) {
    auto xvfb_bin = find_program("Xvfb");
    if (!xvfb_bin) GTEST_SKIP() << "Xvfb is not installed: the window test cannot run here";
    if (!take_gtk_for_this_process()) GTEST_SKIP() << "GTK was set up by another test of this process";
    x = std::make_unique<VirtualDisplay>(*xvfb_bin, home.environment(), home.root / "x.log");
    ASSERT_FALSE(x->display.empty());
    env.push_back(std::make_unique<ScopedEnv>("DISPLAY", x->display));
    env.push_back(std::make_unique<ScopedEnv>("WAYLAND_DISPLAY", std::nullopt));
    env.push_back(std::make_unique<ScopedEnv>("GDK_SCALE", gdk_scale));
    env.push_back(std::make_unique<ScopedEnv>("NO_AT_BRIDGE", "1"));
    // No session bus: one started for the display would end with it and take this process along.
    env.push_back(std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", "disabled:"));
    auto failed = shell::gtk::init();
    ASSERT_FALSE(failed) << *failed;
  }
  bool started() const { return !IsSkipped() && !HasFatalFailure(); }

  TempHome home;
  std::unique_ptr<VirtualDisplay> x;
  std::vector<std::unique_ptr<ScopedEnv>> env;
};

TEST_F(GtkWindowTest, CallsFromAnyThreadEventsAndTheClose) {
  start_gtk("2");
  if (!started()) return;
  ASSERT_TRUE(shell::gtk::is_x11());

  shell::WindowConfig config;
  config.label = "main";
  config.title = "Lumora window test";
  config.width = 640;
  config.height = 480;
  config.min_width = 480;
  config.min_height = 400;
  shell::NativeWindowOptions options;
  options.data_dir = home.data / "webview";
  options.cache_dir = home.cache / "webview";
  bool destroyed_callback = false;
  options.on_destroyed = [&] {
    destroyed_callback = true;
    shell::gtk::quit();
  };
  auto window = shell::make_gtk_window(config, std::move(options));
  Seen seen;
  window->on_event([&](const WindowEvent& event) {
    // Handlers run on the GTK thread.
    EXPECT_TRUE(shell::gtk::on_gtk_thread());
    std::lock_guard lock(seen.mutex);
    seen.events.push_back(event);
  });

  std::vector<std::string> problems;
  auto note = [&](bool ok, const std::string& what) {
    if (!ok) problems.push_back(what);
  };
  std::thread caller([&] {
    note(!shell::gtk::on_gtk_thread(), "the caller thread counts as the GTK thread");
    auto title = window->title();
    note(title && *title == "Lumora window test", "title");
    auto factor = window->scale_factor();
    note(factor && *factor == 2.0, "scale factor " + (factor ? std::to_string(*factor) : factor.error()));

    // The screen is 1600 x 1200 device pixels, reported by GDK as 800 x 600 at scale 2.
    auto monitors = window->available_monitors();
    note(monitors && monitors->size() == 1, "one monitor");
    if (monitors && monitors->size() == 1) {
      const auto& m = monitors->front();
      note(m.size.width == 1600 && m.size.height == 1200 && m.scale_factor == 2.0,
           "monitor size " + std::to_string(m.size.width) + "x" + std::to_string(m.size.height));
      note(m.work_size.width == 1600 && m.work_size.height == 1200 && m.work_position.x == 0, "work area");
    }
    auto primary = window->primary_monitor();
    note(primary && *primary && (*primary)->size.width == 1600, "primary monitor");

    note(window->set_size(PhysicalSize{1200, 900}).has_value(), "set_size");
    note(window->set_position(PhysicalPosition{400, 300}).has_value(), "set_position");
    note(eventually([&] {
           auto s = window->inner_size();
           auto p = window->outer_position();
           return s && p && s->width == 1200 && s->height == 900 && p->x == 400 && p->y == 300;
         }),
         "geometry after set_size/set_position");
    // The configured minimum (480 x 400 logical) holds against a smaller size.
    note(window->set_size(PhysicalSize{300, 200}).has_value(), "small set_size");
    note(eventually([&] {
           auto s = window->inner_size();
           return s && s->width == 960 && s->height == 800;
         }),
         "minimum size");
    note(eventually([&] {
           for (const auto& e : seen.copy())
             if (e.kind == WindowEvent::Kind::moved && e.position.x == 400 && e.position.y == 300) return true;
           return false;
         }),
         "moved event");
    note(eventually([&] {
           for (const auto& e : seen.copy())
             if (e.kind == WindowEvent::Kind::resized && e.size.width == 960 && e.size.height == 800) return true;
           return false;
         }),
         "resized event");
    auto maximized = window->is_maximized();
    note(maximized && !*maximized, "not maximized");
    // A call made on the GTK thread itself runs at once instead of waiting for the loop.
    auto nested = shell::gtk::call([&] { return window->title().value_or(""); }, std::string("loop gone"));
    note(nested == "Lumora window test", "call on the GTK thread: " + nested);

    // The dialog plugin in window mode: GTK's chooser, parented on the window, answered
    // when it closes; the calling thread is not held meanwhile.
    auto app = shell::make_detached_app(shell::Context{});
    app.impl().window_mode = true;
    app.impl().windows.push_back(window);
    auto plugin = shell::dialog_plugin();
    auto chooser_answer = [&](const shell::Json& chooser_options, int response, const std::string& folder) {
      auto answer = std::make_shared<std::promise<std::string>>();
      shell::Call call;
      call.name = "plugin:dialog|open";
      call.args = {{"options", chooser_options}};
      call.reply = std::make_shared<shell::Responder>([answer](bool ok, std::string text) {
        answer->set_value((ok ? "ok " : "err ") + text);
      });
      plugin.commands.at("open")(app, call);
      call.reply.reset();
      // Answer the chooser as its user would, once it is on screen and shows the folder.
      GtkWidget* dialog = nullptr;
      eventually([&] {
        dialog = shell::gtk::call(
            [&]() -> GtkWidget* {
              GtkWidget* found = nullptr;
              GList* list = gtk_window_list_toplevels();
              for (GList* it = list; it; it = it->next)
                if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_mapped(GTK_WIDGET(it->data)))
                  found = GTK_WIDGET(it->data);
              g_list_free(list);
              if (found && !folder.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(found), folder.c_str());
              return found;
            },
            static_cast<GtkWidget*>(nullptr));
        return dialog != nullptr;
      });
      bool answered = dialog && eventually([&] {
        return shell::gtk::call(
            [&] {
              gchar* shown = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
              bool ready = folder.empty() || (shown && folder == shown);
              g_free(shown);
              if (!ready) return false;
              bool parented = gtk_window_get_transient_for(GTK_WINDOW(dialog)) == shell::gtk_toplevel(window.get());
              gtk_dialog_response(GTK_DIALOG(dialog), response);
              return parented;
            },
            false);
      });
      note(answered, "a parented chooser appeared");
      auto future = answer->get_future();
      return future.wait_for(std::chrono::seconds(15)) == std::future_status::ready ? future.get() : "no answer";
    };
    auto picked = home.home / "Pictures";
    fs::create_directories(picked);
    auto cancelled = chooser_answer({{"directory", true}}, GTK_RESPONSE_CANCEL, "");
    note(cancelled == "ok null", "cancelled chooser: " + cancelled);
    auto chosen = chooser_answer({{"directory", true}}, GTK_RESPONSE_ACCEPT, picked.string());
    note(chosen == "ok " + shell::Json(picked.string()).dump(), "chosen folder: " + chosen);

    // The close: handlers see the request, then the destruction; the loop ends.
    shell::gtk::post([&] { gtk_window_close(shell::gtk_toplevel(window.get())); });
  });
  shell::gtk::run();
  caller.join();
  for (const auto& p : problems) ADD_FAILURE() << p;

  EXPECT_TRUE(destroyed_callback);
  auto events = seen.copy();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2].kind, WindowEvent::Kind::close_requested);
  EXPECT_EQ(events.back().kind, WindowEvent::Kind::destroyed);
  // After its end the window answers every call with an error instead of hanging.
  auto late = window->inner_size();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "the window is closed");
  // The display goes before its server does, so GDK never sees the connection drop.
  gdk_display_close(gdk_display_get_default());
}

// A suite of its own, so that CTest starts it in a process of its own (GTK is set up once a process).
class GtkWindowCloseTest : public GtkWindowTest {};

// A close asked for while the page still has work to finish (deletes the user made) waits for
// the page's hook to settle; only then do the handlers see the request and the window go.
TEST_F(GtkWindowCloseTest, ACloseWaitsForThePagesBeforeCloseHook) {
  start_gtk(std::nullopt);
  if (!started()) return;

  auto window = make_test_window("Lumora close test", home.data, home.cache);
  std::mutex mutex;
  std::vector<std::string> titles_at_close;
  window->on_event([&](const WindowEvent& event) {
    if (event.kind != WindowEvent::Kind::close_requested) return;
    std::lock_guard lock(mutex);
    titles_at_close.push_back(page_title(*window));
  });
  // The hook finishes its work a while after it was called.
  shell::load_window_page(*window,
                          "data:text/html,<title>open</title><script>window.__lumoraBeforeClose = () => new "
                          "Promise((done) => setTimeout(() => { document.title = 'flushed'; setTimeout(done, 200); }, 300));"
                          "</script>");
  std::thread caller([&] {
    const bool loaded = eventually([&] { return shell::gtk::call([&] { return page_title(*window); }, std::string()) == "open"; });
    EXPECT_TRUE(loaded) << "the page did not load";
    shell::gtk::post([&] { gtk_window_close(shell::gtk_toplevel(window.get())); });
  });
  shell::gtk::run();
  caller.join();
  std::lock_guard lock(mutex);
  ASSERT_EQ(titles_at_close.size(), 1u) << "one close request reaches the handlers";
  EXPECT_EQ(titles_at_close.front(), "flushed");
  gdk_display_close(gdk_display_get_default());
}

// A suite of its own, so that CTest starts it in a process of its own (GTK is set up once a process).
class GtkWindowNavigationTest : public GtkWindowTest {};

// The window only ever shows its own page's origin: a link to another site goes to the default
// browser through the opener, and the page stays; a link within the origin is followed.
TEST_F(GtkWindowNavigationTest, LinksToOtherSitesOpenOutsideAndThePageStays) {
  start_gtk(std::nullopt);
  if (!started()) return;

  const std::filesystem::path site = home.root / "site";
  std::filesystem::create_directories(site);
  const auto write_file = [](const std::filesystem::path& file, const std::string& text) { std::ofstream(file) << text; };
  write_file(site / "second.html", "<title>second</title>");
  // The clicks run one after another; the page names each step in its title.
  write_file(site / "page.html",
             "<title>home</title><a id=web href='https://example.invalid/releases/v2'>r</a>"
             "<a id=mail href='mailto:someone@example.invalid'>m</a><a id=own href='second.html'>o</a>"
             "<script>const at = (id) => document.getElementById(id).click();"
             "setTimeout(() => { at('web'); setTimeout(() => { at('mail'); setTimeout(() => {"
             "document.title = 'stayed'; }, 300); }, 300); }, 100);</script>");
  std::mutex mutex;
  std::vector<std::string> opened;
  auto window = make_test_window("Lumora navigation test", home.data, home.cache, [&](const std::string& uri) {
    std::lock_guard lock(mutex);
    opened.push_back(uri);
  });
  const auto title = [&] { return shell::gtk::call([&] { return page_title(*window); }, std::string()); };
  const auto opened_now = [&] {
    std::lock_guard lock(mutex);
    return opened;
  };
  shell::load_window_page(*window, "file://" + (site / "page.html").string());
  std::thread caller([&] {
    EXPECT_TRUE(eventually([&] { return title() == "stayed"; })) << "the page left its origin: " << title();
    EXPECT_EQ(opened_now(), (std::vector<std::string>{"https://example.invalid/releases/v2", "mailto:someone@example.invalid"}));
    // A link within the page's own origin is followed in the window.
    shell::gtk::post([&] {
      GtkWidget* view = gtk_bin_get_child(GTK_BIN(shell::gtk_toplevel(window.get())));
      webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), "document.getElementById('own').click()", -1, nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    });
    EXPECT_TRUE(eventually([&] { return title() == "second"; })) << title();
    EXPECT_EQ(opened_now().size(), 2u);
    shell::gtk::post([&] { gtk_window_close(shell::gtk_toplevel(window.get())); });
  });
  shell::gtk::run();
  caller.join();
  gdk_display_close(gdk_display_get_default());
}

/// A loopback HTTP server answering each GET with the page of its path (404 for others), so
/// that a test page has an http origin of its own: every file: address shares one origin.
class PageServer {
 public:
  explicit PageServer(std::map<std::string, std::string> pages) : pages_(std::move(pages)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~PageServer() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool ready() const { return port_ != 0; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + path; }

 private:
  void serve() {
    while (true) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const auto n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      const auto start = std::min(request.find(" /"), request.size());
      const auto end = request.find_first_of(" ?#", start + 2);
      const std::string path = start + 2 < request.size() ? request.substr(start + 2, end - start - 2) : "";
      const auto page = pages_.find(path);
      const std::string body = page == pages_.end() ? "" : page->second;
      const std::string reply = std::string("HTTP/1.1 ") + (page == pages_.end() ? "404 Not Found" : "200 OK") +
                                "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      for (std::size_t sent = 0; sent < reply.size();) {
        const auto n = ::write(client, reply.data() + sent, reply.size() - sent);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(client);
    }
  }

  std::map<std::string, std::string> pages_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

class GtkWindowRefusalTest : public GtkWindowTest {};

// A page of an http origin, like the program's own: a link with target=_blank and window.open
// to another site go to the default browser and no second window opens; file:, data: and
// about:blank (by a link or by the location) are refused, and the page stays.
TEST_F(GtkWindowRefusalTest, NewWindowsGoThroughTheOpenerAndOtherSchemesAreRefused) {
  start_gtk(std::nullopt);
  if (!started()) return;
  PageServer server(std::map<std::string, std::string>{
      {"page.html",
       "<title>home</title><a id=blank target=_blank href='https://example.invalid/blank'"
       " style='position:fixed;left:0;top:0;width:120px;height:120px;display:block'>b</a>"
       "<a id=file href='file:///etc/hostname'>f</a><a id=data href='data:text/html,<title>data</title>'>d</a>"
       "<a id=about href='about:blank'>a</a>"
       "<script>const at = (id) => () => document.getElementById(id).click();"
       "const steps = [at('file'), at('data'), at('about'), () => { location.href = 'about:blank'; },"
       "() => { location.href = 'data:text/html,<title>data</title>'; }, () => { document.title = 'stayed'; }];"
       "let i = 0; const next = () => { steps[i++](); if (i < steps.length) setTimeout(next, 300); };"
       "setTimeout(next, 100);</script>"},
  });
  ASSERT_TRUE(server.ready());
  std::mutex mutex;
  std::vector<std::string> opened;
  auto window = make_test_window("Lumora refusal test", home.data, home.cache, [&](const std::string& uri) {
    std::lock_guard lock(mutex);
    opened.push_back(uri);
  });
  const auto title = [&] { return shell::gtk::call([&] { return page_title(*window); }, std::string()); };
  const auto opened_now = [&] {
    std::lock_guard lock(mutex);
    return opened;
  };
  const auto windows = [&] {
    return shell::gtk::call(
        [] {
          GList* all = gtk_window_list_toplevels();
          const auto n = g_list_length(all);
          g_list_free(all);
          return static_cast<int>(n);
        },
        -1);
  };
  shell::load_window_page(*window, server.url("page.html"));
  std::thread caller([&] {
    EXPECT_TRUE(eventually([&] { return title() == "stayed"; })) << "the page was left: " << title();
    // New windows are the user's own acts: a click on the link, then one that calls window.open.
    const auto click = [&] {
      shell::gtk::post([&] {
        GtkWidget* view = gtk_bin_get_child(GTK_BIN(shell::gtk_toplevel(window.get())));
        for (const GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
          GdkEvent* event = gdk_event_new(type);
          event->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(view)));
          event->button.send_event = TRUE;
          event->button.time = GDK_CURRENT_TIME;
          event->button.x = 40;
          event->button.y = 40;
          event->button.button = 1;
          gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
          gtk_widget_event(view, event);
          gdk_event_free(event);
        }
      });
    };
    click();
    EXPECT_TRUE(eventually([&] { return opened_now().size() >= 1; }));
    shell::gtk::post([&] {
      GtkWidget* view = gtk_bin_get_child(GTK_BIN(shell::gtk_toplevel(window.get())));
      webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view),
                                          "const b = document.getElementById('blank'); b.removeAttribute('href');"
                                          "b.onclick = () => window.open('https://example.invalid/popup');",
                                          -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
    click();
    EXPECT_TRUE(eventually([&] { return opened_now().size() >= 2; }));
    EXPECT_EQ(opened_now(), (std::vector<std::string>{"https://example.invalid/blank", "https://example.invalid/popup"}));
    EXPECT_EQ(title(), "stayed");
    EXPECT_EQ(windows(), 1) << "no second window";
    shell::gtk::post([&] { gtk_window_close(shell::gtk_toplevel(window.get())); });
  });
  shell::gtk::run();
  caller.join();
  gdk_display_close(gdk_display_get_default());
}

}  // namespace
}  // namespace lumora::test
