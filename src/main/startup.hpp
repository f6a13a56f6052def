// Process start and assembly: the setup hook and the hand-over of start-up files to the page.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"

namespace lumora {

struct UrgentThumbRuntime;
class CommandTable;

/// Assembles the application and runs it; returns only after a fatal failure has ended the process.
void app_main(shell::LaunchOptions options);

/// Window mode's early picture of a start-up photo: when the first start-up file of the
/// library's kinds is a still picture, it is decoded at once on a thread of its own, and the
/// window draws it over its page (`attach_startup_cover`, when the window is made) until
/// `end_startup_cover`: the page's viewer has shown the photo, or the page has been ready for a
/// few seconds (`end_startup_cover_later`). Nothing happens in browser mode.
void begin_startup_cover(const shell::LaunchOptions& options);
/// The start-up file the cover shows: the first of `paths` that the page opens (the text after
/// the last dot of its name, a leading dot included, is a media extension in any letter case),
/// when that one is a still picture; nothing when it is a video, a PDF or an SVG, or when no path
/// is one the page opens.
std::optional<std::string> startup_cover_path(const std::vector<std::string>& paths);
void attach_startup_cover(const std::shared_ptr<shell::Window>& window);
void end_startup_cover(std::string_view why);
void end_startup_cover_later(std::function<void(std::chrono::milliseconds, std::function<void()>)> later);

/// The setup hook: runs once on the main thread when the event loop starts.
std::expected<void, std::string> setup_app(shell::App& app, std::shared_ptr<UrgentThumbRuntime> urgent);

/// The file arguments worth opening: the program path dropped, each argument
/// trimmed and stripped of surrounding double quotes, only existing regular
/// files with an absolute name kept, in slash form and command-line order. Their kinds are the
/// page's to judge: it opens those of the library's extensions (`media_extensions`).
std::vector<std::string> startup_paths_from_args(const std::vector<std::string>& args);

/// The arguments (program path first) with each relative name of an existing regular file under
/// `cwd` made absolute: the real path of its folder joined with its own name (a link keeps its
/// name). Other arguments, and all of them when `cwd` is not absolute, stay as given. The start
/// runs it over its own arguments before they reach the page or a running instance, whose
/// working folder is another.
std::vector<std::string> absolute_file_arguments(std::vector<std::string> args, const std::string& cwd);

/// A second start handed over its arguments: bring the window forward and send "open-files".
/// Relative arguments are resolved against `cwd`, the second start's own working folder.
void emit_open_files(shell::App& app, std::vector<std::string> args, const std::string& cwd);

/// Emits "open-files" with the paths to every listener; an empty list sends nothing. Any thread.
void send_open_files(shell::App& app, const std::vector<std::string>& paths);
/// Sends the window's drag of outside files to the page as "window-drag-drop" {type, paths}:
/// "enter", "over", "leave", and "drop" with the dropped paths that are valid UTF-8. Other
/// window events send nothing.
void send_window_drag(shell::App& app, const shell::WindowEvent& event);

/// The window steps of the setup hook: the first geometry restore of the window "main", its event
/// handler, its decorations, bringing it to the front and the second and third restores. Fails
/// with "config dir" when the configuration folder is unknown; without the window it does nothing.
/// Main thread.
std::expected<void, std::string> place_main_window(shell::App& app);

/// Puts the window in its normal shown state: out of fullscreen, unmaximised, unminimised, shown, focused.
void bring_main_window_to_front(shell::Window& window);

/// The `lumimg` scheme (picture_scheme.cpp): "/lumimg/?path=ABSOLUTE" answers a TIFF as JPEG, or
/// as PNG when it has alpha (upright, no metadata); 400 without an absolute path, 415 for another
/// extension or a file that does not decode (with the decoder's text), 404 for no regular file.
void register_picture_scheme(shell::Builder& builder);
/// The files the scheme converts: the extensions tif and tiff, in any letter case.
bool is_picture_scheme_path(std::string_view path);
struct PagePicture {
  std::string content_type;
  std::string bytes;
};
/// The first picture of the bytes as the page gets it, or the decoder's error text. Any thread.
std::expected<PagePicture, std::string> page_picture(const std::string& bytes);
shell::SchemeResponse serve_picture_scheme(const shell::SchemeRequest& request);

/// Every command of every subsystem, declared once.
const CommandTable& command_table();

}  // namespace lumora
