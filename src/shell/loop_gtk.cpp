// The GTK main loop of window mode and the hand-over of work onto its thread (window module).
#include "shell/window_exports.hpp"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <atomic>
#include <memory>
#include <thread>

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

extern "C" {

std::optional<std::string> lumora_gtk_init() {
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

bool lumora_gtk_loop_alive() { return alive.load(); }

bool lumora_gtk_on_gtk_thread() { return alive.load() && std::this_thread::get_id() == gtk_thread; }

bool lumora_gtk_is_x11() {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gdk_display_get_default();
  return display && GDK_IS_X11_DISPLAY(display);
#else
  return false;
#endif
}

void lumora_gtk_post(std::function<void()> fn) {
  if (!alive.load()) return;
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), drop_posted);
}

void lumora_gtk_run() {
  gtk_main();
  alive.store(false);
}

void lumora_gtk_quit() {
  if (lumora_gtk_on_gtk_thread()) return gtk_main_quit();
  lumora_gtk_post([] { gtk_main_quit(); });
}

}  // extern "C"

