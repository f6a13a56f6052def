// The window of window mode as the window tests make it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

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

}  // namespace lumora::test
