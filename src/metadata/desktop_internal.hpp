// What the file-action files share inside the folder: file URIs, GLib error texts and the
// desktop clipboard of the window.
#pragma once

#include <cairo.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

typedef struct _GError GError;

namespace lumora {

namespace shell {
class App;
}

/// The file:// URI of an absolute path; "" when the path is not absolute.
std::string file_uri(const std::string& path);

/// The error's message (fallback when there is none); frees the error.
std::string gio_error_text(GError* error, std::string_view fallback);

/// The longest side of the picture handed to the printer or put on the clipboard: far above any page's dots.
constexpr int kPrintSide = 4096;

/// The picture as cairo wants it: premultiplied BGRA rows, at most kPrintSide on a side, upright.
struct PrintPicture {
  cairo_surface_t* surface = nullptr;
  PrintPicture() = default;
  PrintPicture(const PrintPicture&) = delete;
  PrintPicture& operator=(const PrintPicture&) = delete;
  ~PrintPicture() {
    if (surface) cairo_surface_destroy(surface);
  }
};

/// Puts an existing file on the desktop clipboard from the GTK thread, as a file (text/uri-list,
/// x-special/gnome-copied-files) and as its pixels, and hands it to the clipboard manager. Fails
/// with the reason in browser mode (no desktop clipboard) or when the window does not take it.
std::expected<void, std::string> put_file_on_clipboard(shell::App& app, const std::string& canonical_path);

}  // namespace lumora

// The window module's half of the file actions (desktop_window_gtk.cpp); each waits for the GTK
// thread's answer.
extern "C" {
/// Window mode only.
std::expected<void, std::string> lumora_desktop_put_file_on_clipboard(lumora::shell::App& app, const std::string& canonical_path);
/// The GTK app chooser for an existing file; the chosen application opens it.
std::expected<void, std::string> lumora_desktop_open_with_chooser(lumora::shell::App& app, const std::string& file_path);
/// The print dialog for the picture, fitted to the page; `name` is the job's name.
std::expected<void, std::string> lumora_desktop_print(lumora::shell::App& app, std::shared_ptr<lumora::PrintPicture> picture,
                                                      const std::string& name);
}
