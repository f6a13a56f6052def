// The GTK loop as the program sees it: each call goes to the window module, which is opened by
// `init`; before a successful `init` there is no loop and the module is not touched.
#include "shell/gtk_loop.hpp"

#include <glib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "shell/window_exports.hpp"

namespace lumora::shell {

namespace {
std::atomic<bool> module_loop{false};
}  // namespace

/// A function of the window module once its loop started; a module without it is a broken install.
template <class F>
F* window_module_required(const char* name) {
  auto function = window_function<F>(name);
  if (!function) {
    std::fprintf(stderr, "[shell] %s\n", function.error().c_str());
    std::abort();
  }
  return *function;
}

namespace gtk {

std::optional<std::string> init() {
  auto start = window_function<decltype(lumora_gtk_init)>("lumora_gtk_init");
  if (!start) return start.error();
  auto failed = (*start)();
  if (!failed) module_loop.store(true);
  return failed;
}

bool loop_alive() {
  if (!module_loop.load()) return false;
  static auto* alive = window_module_required<decltype(lumora_gtk_loop_alive)>("lumora_gtk_loop_alive");
  return alive();
}

bool on_gtk_thread() {
  if (!module_loop.load()) return false;
  static auto* here = window_module_required<decltype(lumora_gtk_on_gtk_thread)>("lumora_gtk_on_gtk_thread");
  return here();
}

bool is_x11() {
  if (!module_loop.load()) return false;
  static auto* x11 = window_module_required<decltype(lumora_gtk_is_x11)>("lumora_gtk_is_x11");
  return x11();
}

void post(std::function<void()> fn) {
  if (!module_loop.load()) return;
  static auto* queue = window_module_required<decltype(lumora_gtk_post)>("lumora_gtk_post");
  queue(std::move(fn));
}

void run() {
  if (!module_loop.load()) return;
  static auto* loop = window_module_required<decltype(lumora_gtk_run)>("lumora_gtk_run");
  loop();
}

void quit() {
  if (!module_loop.load()) return;
  static auto* end = window_module_required<decltype(lumora_gtk_quit)>("lumora_gtk_quit");
  end();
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

}  // namespace gtk

std::shared_ptr<Window> make_gtk_window(const WindowConfig& config, NativeWindowOptions options) {
  static auto* make = window_module_required<decltype(lumora_gtk_make_window)>("lumora_gtk_make_window");
  return make(config, std::move(options));
}

void load_window_page(Window& window, const std::string& url) {
  static auto* load = window_module_required<decltype(lumora_gtk_load_page)>("lumora_gtk_load_page");
  load(window, url);
}

void show_window_cover(Window& window, CoverPicture picture) {
  if (!module_loop.load()) return;
  static auto* show = window_module_required<decltype(lumora_gtk_show_cover)>("lumora_gtk_show_cover");
  show(window, std::move(picture));
}

void hide_window_cover(Window& window) {
  if (!module_loop.load()) return;
  static auto* hide = window_module_required<decltype(lumora_gtk_hide_cover)>("lumora_gtk_hide_cover");
  hide(window);
}

GtkWindow* gtk_toplevel(Window* window) {
  if (!module_loop.load()) return nullptr;
  static auto* toplevel = window_module_required<decltype(lumora_gtk_toplevel)>("lumora_gtk_toplevel");
  return toplevel(window);
}

}  // namespace lumora::shell
