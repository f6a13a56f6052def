// The native window of window mode: a GTK window holding a WebKitGTK web view.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "shell/context.hpp"
#include "shell/window.hpp"

typedef struct _GtkWindow GtkWindow;

namespace lumora::shell {

struct NativeWindowOptions {
  std::filesystem::path data_dir;   ///< the web view's storage (local storage, IndexedDB, cookies)
  std::filesystem::path cache_dir;  ///< the web view's caches
  std::array<std::uint8_t, 16 * 16 * 4> icon{};
  /// Runs on the GTK thread once the window is gone (after the destroyed handlers).
  std::function<void()> on_destroyed;
  /// Opens an address of another site in the user's default browser (the opener's call); the
  /// window itself only ever shows the origin of the page it was given. GTK thread.
  std::function<void(const std::string& uri)> open_external;
};

/// Creates the window from its configuration, shown but with an empty page.
/// Must run on the GTK thread.
std::shared_ptr<Window> make_gtk_window(const WindowConfig& config, NativeWindowOptions options);

/// Loads `url` into the window's web view (any thread).
void load_window_page(Window& window, const std::string& url);

/// The GTK window behind a window of window mode, or null for any other window.
/// Use only on the GTK thread.
GtkWindow* gtk_toplevel(Window* window);

}  // namespace lumora::shell
