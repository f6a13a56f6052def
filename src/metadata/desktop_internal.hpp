// What the file-action files share inside the folder: file URIs, GLib error texts and the
// desktop clipboard of the window.
#pragma once

#include <expected>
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

/// Puts an existing file on the desktop clipboard from the GTK thread, as a file (text/uri-list,
/// x-special/gnome-copied-files) and as its pixels, and hands it to the clipboard manager. Fails
/// with the reason in browser mode (no desktop clipboard) or when the window does not take it.
std::expected<void, std::string> put_file_on_clipboard(shell::App& app, const std::string& canonical_path);

}  // namespace lumora
