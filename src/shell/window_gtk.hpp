// The native window of window mode: a GTK window holding a WebKitGTK web view.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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

/// The language tags for locale names as GLib lists the desktop's languages (LANGUAGE, else
/// LC_ALL, LC_MESSAGES or LANG, with their shorter forms): "ja_JP.UTF-8" gives "ja-JP", the
/// codeset and modifier dropped; "C", "POSIX" and names that make no tag are left out, each tag
/// is kept once, in the order given. Any thread.
std::vector<std::string> language_tags(const std::vector<std::string>& locale_names);

/// The languages the window's web view reports to the page (navigator.language first): the
/// tags of the desktop's languages, or "en-US" where it names none but the C locale. Any thread.
std::vector<std::string> desktop_language_tags();

/// True when `dev` (the device folder, "/dev") holds a graphics device this process may use: a
/// render node of the kernel's graphics drivers (dri/renderD*, a link to one included) or
/// NVIDIA's control node. A virtual machine's display adapter without 3D still has a render node,
/// though Mesa draws in software there: it counts as a device, and the web view keeps OpenGL, as
/// it would without this test. Any thread.
bool graphics_device_present(const std::filesystem::path& dev);

/// A yes of one of Mesa's switches, read as Mesa reads it: 1, true, y or yes in any letter case;
/// anything else (0, false, n, no, a word Mesa does not know, null) is no.
bool mesa_switch_on(const char* value);

/// This process's OpenGL is Mesa's software renderer: no graphics device (`graphics_device_present`
/// of "/dev"), or LIBGL_ALWAYS_SOFTWARE switched on. Any thread.
bool opengl_is_software();

/// The web view's processes draw with the processor (Skia's CPU rasteriser) rather than through
/// OpenGL: true without a graphics device, where OpenGL is Mesa's software renderer and each
/// frame of the page costs more, or when LIBGL_ALWAYS_SOFTWARE asks Mesa for that renderer (1,
/// true, y or yes in any case, as Mesa reads it). Never when the user set
/// WEBKIT_SKIA_ENABLE_CPU_RENDERING (`cpu_rendering` not null), either way. The arguments are
/// those variables' values, null when unset.
bool web_view_should_draw_with_cpu(bool graphics_device, const char* cpu_rendering, const char* always_software);

/// Sets WEBKIT_SKIA_ENABLE_CPU_RENDERING=1 for the web view's processes, which inherit it, when
/// `web_view_should_draw_with_cpu` says so for this machine. Window mode only; call before any
/// thread starts: it changes the environment.
void choose_window_rendering();

}  // namespace lumora::shell
