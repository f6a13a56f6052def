// The shell's functions inside the window module (loop_gtk.cpp, window_gtk.cpp, dialog_gtk.cpp,
// compiled into "lumora-window.so" only), as the program looks them up by name.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.hpp"
#include "shell/window_gtk.hpp"

namespace lumora::shell {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

/// What a file chooser shows, read from the page's call.
struct ChooserOptions {
  bool directory = false, multiple = false;
  std::vector<FileFilter> filters;
  std::optional<std::string> default_path, title;
};

enum class ChooserAction { open, select_folder, save };

/// The message dialog's texts, read from the page's call.
struct MessageOptions {
  std::string message, title, kind, buttons;
};

}  // namespace lumora::shell

extern "C" {
std::optional<std::string> lumora_gtk_init();
bool lumora_gtk_loop_alive();
bool lumora_gtk_on_gtk_thread();
bool lumora_gtk_is_x11();
void lumora_gtk_post(std::function<void()> fn);
void lumora_gtk_run();
void lumora_gtk_quit();
std::shared_ptr<lumora::shell::Window> lumora_gtk_make_window(const lumora::shell::WindowConfig& config,
                                                              lumora::shell::NativeWindowOptions options);
void lumora_gtk_load_page(lumora::shell::Window& window, const std::string& url);
GtkWindow* lumora_gtk_toplevel(lumora::shell::Window* window);
void lumora_gtk_show_cover(lumora::shell::Window& window, lumora::shell::CoverPicture picture);
void lumora_gtk_hide_cover(lumora::shell::Window& window);
/// Shows a file chooser (GTK thread); `reply` is answered when the user closes it.
void lumora_gtk_run_chooser(lumora::shell::App app, const std::string& label, std::shared_ptr<lumora::shell::Responder> reply,
                            lumora::shell::ChooserOptions options, lumora::shell::ChooserAction action);
/// Shows a message dialog (GTK thread); `reply` is answered with whether the user agreed.
void lumora_gtk_run_message(lumora::shell::App app, const std::string& label, std::shared_ptr<lumora::shell::Responder> reply,
                            lumora::shell::MessageOptions options);
}
