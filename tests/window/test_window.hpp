// The window of window mode as the window tests make it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/gtk_loop.hpp"
#include "shell/window_gtk.hpp"

namespace lumora::test {

/// The main window titled `title`, its web view's data and cache in "webview" under the given
/// folders; the GTK loop ends when the window is destroyed. Addresses of other sites go to
/// `open_external` (none: they are dropped).
inline std::shared_ptr<shell::Window> make_test_window(const std::string& title, const std::filesystem::path& data,
                                                       const std::filesystem::path& cache,
                                                       std::function<void(const std::string&)> open_external = {}) {
  shell::WindowConfig config;
  config.label = "main";
  config.title = title;
  shell::NativeWindowOptions options;
  options.data_dir = data / "webview";
  options.cache_dir = cache / "webview";
  options.on_destroyed = [] { shell::gtk::quit(); };
  options.open_external = std::move(open_external);
  return shell::make_gtk_window(config, std::move(options));
}

/// The window's web view; on the GTK thread.
inline WebKitWebView* web_view_of(shell::Window& window) {
  GtkWidget* view = gtk_bin_get_child(GTK_BIN(shell::gtk_toplevel(&window)));
  return view ? WEBKIT_WEB_VIEW(view) : nullptr;
}

/// The page's title as the web view reports it; on the GTK thread.
inline std::string page_title(shell::Window& window) {
  WebKitWebView* view = web_view_of(window);
  const char* title = view ? webkit_web_view_get_title(view) : nullptr;
  return title ? title : "";
}

}  // namespace lumora::test
