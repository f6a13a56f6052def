// The GTK main loop of window mode and the hand-over of work onto its thread.
#include "shell/gtk_loop.hpp"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <memory>
#include <thread>

namespace lumora::shell::gtk {
namespace {

std::atomic<bool> alive{false};
std::thread::id gtk_thread;

gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}

void drop_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

std::optional<std::string> init() {
  // X11 first: there the window's position can be read and set; a Wayland-only
  // session still opens, and the compositor places the window.
  gdk_set_allowed_backends("x11,wayland");
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return std::string("cannot open the display (DISPLAY=") + (display ? display : "") +
           ", WAYLAND_DISPLAY=" + (wayland ? wayland : "") + ")";
  }
  gtk_thread = std::this_thread::get_id();
  alive.store(true);
  return std::nullopt;
}

bool loop_alive() { return alive.load(); }

bool on_gtk_thread() { return alive.load() && std::this_thread::get_id() == gtk_thread; }

bool is_x11() {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gdk_display_get_default();
  return display && GDK_IS_X11_DISPLAY(display);
#else
  return false;
#endif
}

void post(std::function<void()> fn) {
  if (!alive.load()) return;
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), drop_posted);
}

void run() {
  gtk_main();
  alive.store(false);
}

void quit() {
  if (on_gtk_thread()) return gtk_main_quit();
  post([] { gtk_main_quit(); });
}

std::vector<std::string> uri_list_to_paths(std::string_view uri_list) {
  std::vector<std::string> paths;
  std::size_t start = 0;
  while (start <= uri_list.size()) {
    auto end = uri_list.find('\n', start);
    if (end == std::string_view::npos) end = uri_list.size();
    std::string line(uri_list.substr(start, end - start));
    start = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    std::size_t lead = line.find_first_not_of(" \t");
    if (lead == std::string::npos || line[lead] == '#') continue;
    line.erase(0, lead);
    // g_filename_from_uri accepts only "file:" URIs and undoes the percent-encoding;
    // a file of another host is not a local path.
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(line.c_str(), &host, nullptr);
    bool local = path && (!host || std::string_view(host) == "localhost");
    if (local) paths.emplace_back(path);
    g_free(path);
    g_free(host);
  }
  return paths;
}

}  // namespace lumora::shell::gtk
