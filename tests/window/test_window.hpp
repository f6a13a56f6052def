// The window of window mode as the window tests make it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "shell/gtk_loop.hpp"
#include "shell/window_gtk.hpp"

namespace lumora::test {

/// The main window titled `title`, its web view's data and cache in "webview" under the given
/// folders; the GTK loop ends when the window is destroyed.
inline std::shared_ptr<shell::Window> make_test_window(const std::string& title, const std::filesystem::path& data,
                                                       const std::filesystem::path& cache) {
  shell::WindowConfig config;
  config.label = "main";
  config.title = title;
  shell::NativeWindowOptions options;
  options.data_dir = data / "webview";
  options.cache_dir = cache / "webview";
  options.on_destroyed = [] { shell::gtk::quit(); };
  return shell::make_gtk_window(config, std::move(options));
}

}  // namespace lumora::test
