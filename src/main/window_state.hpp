// The main window's saved geometry: the window-state file, the window's events and the restore at start.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/window.hpp"

namespace lumora {

namespace shell {
class App;
}

/// The main window's saved geometry in logical pixels, with the format version it was read at.
struct SavedWindowState {
  std::optional<double> x, y;           ///< outer frame's left and top edge
  std::optional<double> width, height;  ///< inner area's size
  std::uint64_t v = 1;                  ///< format version: 0 and 1 stored physical pixels
  bool maximized = false;               ///< stored flag; never applied
  bool fullscreen = false;              ///< stored flag; never applied
};

/// The version every save writes.
inline constexpr std::uint64_t kWindowStateVersion = 4;
/// Bounds of a usable geometry, inclusive, logical pixels.
inline constexpr double kMinWindowWidth = 320, kMaxWindowWidth = 7680;
inline constexpr double kMinWindowHeight = 240, kMaxWindowHeight = 4320;
inline constexpr double kMaxWindowCoordinate = 16000;
/// The size of a window without a usable saved size.
inline constexpr double kDefaultWindowWidth = 900, kDefaultWindowHeight = 680;

/// True when the size is finite and within the width and height bounds.
bool window_size_in_bounds(double width, double height);
/// True when both coordinates are finite with an absolute value of at most 16000.
bool window_position_in_bounds(double x, double y);

/// The configuration folder joined with "window_state.json"; "config dir" when the folder is unknown.
std::expected<std::filesystem::path, std::string> window_state_path(const shell::App& app);

/// Reads and cleans the file: numbers of versions 0 and 1 divided by `scale`; a size out of bounds
/// becomes 900 x 680 without a position; a position out of bounds is dropped; the flags become
/// false. Nothing when the file cannot be read as UTF-8 text or is not JSON. Writes nothing. Any thread.
std::optional<SavedWindowState> sanitize_window_state(const std::filesystem::path& path, double scale);

/// True when the file reads as JSON and its stored numbers, taken as they are, hold a size out of
/// bounds or a position that is missing or out of bounds (the check that deletes a corrupt file).
bool stored_window_state_out_of_bounds(const std::filesystem::path& path);

/// The compact text of the file for a geometry, keys in alphabetical order, version 4.
std::string window_state_file_text(double x, double y, double width, double height);

/// One save of the window-state file: the text of a normal geometry, or nothing to keep the
/// file's last normal geometry (while maximised or fullscreen), read back with `scale` when the
/// save is written.
struct WindowStateSave {
  std::optional<std::string> text;
  double scale = 1.0;
};

/// The save for the window as it is now; nothing for a geometry out of bounds or a failed query.
/// Reads no file. Any thread.
std::optional<WindowStateSave> window_state_to_save(shell::Window& window, const std::filesystem::path& path);

/// Writes window-state files on a thread of its own, so that no disk wait (the temporary file,
/// its fsync, the rename, the folder's fsync) runs on the thread that asks. A save waiting for
/// the writer is replaced by a newer one of the same file, except that a geometry waiting stays
/// before a save that keeps the file's geometry. Any thread.
class WindowStateWriter {
 public:
  using WriteFile = std::function<void(const std::filesystem::path& path, const std::string& text)>;
  /// `write` replaces the file through a temporary file by default; a failed write is dropped.
  explicit WindowStateWriter(WriteFile write = {});
  /// Finishes the writes still waiting.
  ~WindowStateWriter();
  WindowStateWriter(const WindowStateWriter&) = delete;
  WindowStateWriter& operator=(const WindowStateWriter&) = delete;

  /// Hands `save` to the writer and returns at once.
  void post(std::filesystem::path path, WindowStateSave save);
  /// Waits until every text handed over so far is written.
  void flush();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

/// The process's writer of the main window's file.
WindowStateWriter& window_state_writer();

/// Saves the window's current normal geometry (see `window_state_to_save`), replacing the file
/// through a temporary file on the process's writer, and waits for it. A geometry out of bounds,
/// a failed query or a failed write leaves the old file and reports nothing. Any thread but the
/// window's.
void save_window_state(shell::Window& window, const std::filesystem::path& path);

// ---------------------------------------------------------------------------------------------
// Main-window events

/// Milliseconds of a clock that never goes back.
using MonotonicMillis = std::function<std::uint64_t()>;
/// The steady clock in milliseconds.
std::uint64_t steady_clock_millis();
/// A move or resize is saved only when at least this long has passed since the last such save.
inline constexpr std::uint64_t kWindowSaveThrottleMs = 400;

/// The dropped paths that are valid UTF-8, as they are, in their order.
std::vector<std::string> dropped_paths_to_strings(const std::vector<std::string>& paths);

/// The handler of the main window's events: dropped files go to `send_open_files`, a move or a
/// resize saves the geometry at most once per 400 ms of `clock` (the first one at once), a close
/// request and the destruction save it at once. Runs on the window's event-loop thread, which
/// only reads the geometry: `writer` writes the file. After the destruction the handler waits
/// for that last write, since the process may end right after.
class MainWindowEventHandler {
 public:
  MainWindowEventHandler(std::weak_ptr<shell::Window> window, std::filesystem::path state_path,
                         std::function<void(const std::vector<std::string>&)> send_open_files,
                         MonotonicMillis clock = steady_clock_millis, WindowStateWriter* writer = nullptr);
  /// `on_main_window_event`: acts on one event; never cancels a close.
  void operator()(const shell::WindowEvent& event);

 private:
  void save_now();
  std::weak_ptr<shell::Window> window_;
  std::filesystem::path state_path_;
  std::function<void(const std::vector<std::string>&)> send_open_files_;
  MonotonicMillis clock_;
  WindowStateWriter* writer_;  ///< the process's writer unless one was given
  // Shared by the copies that std::function makes, so every copy throttles against one time.
  std::shared_ptr<std::optional<std::uint64_t>> last_throttled_save_ms_;
};

// ---------------------------------------------------------------------------------------------
// Geometry restore

/// Runs `task` once after `delay`, without waiting for it (the async runtime at start-up).
using DelayedTask = std::function<void(std::chrono::milliseconds delay, std::function<void()> task)>;

/// Brings the window to its normal shown state, sets the saved size, then the saved position
/// clamped into the first monitor's work area that it overlaps, or centres it on the primary
/// monitor when it overlaps none. Answers the geometry report. Any thread.
std::string apply_window_geometry(shell::Window& window, const SavedWindowState& state, std::string_view label);

/// Sizes and centres the window on the primary monitor's work area (else the first monitor's,
/// else the shell's own centring). Answers the geometry report. Any thread.
std::string center_on_primary_monitor(shell::Window& window, double width, double height, std::string_view label);

/// Sizes the window to the wanted size within the area (at least 320 x 240) and centres it there;
/// all values logical pixels. Answers the geometry report. Any thread.
std::string center_window_in_area(shell::Window& window, double left, double top, double area_width,
                                  double area_height, double width, double height, std::string_view label);

/// The first restore at start: centres a 900 x 680 window when the file is unusable, deletes a
/// file whose stored size or position is out of bounds, then applies the cleaned state. Main thread.
std::string restore_window_state(shell::Window& window, const std::filesystem::path& path);

/// The second restore, right after the window was brought to the front; when the file is usable it
/// also hands a third one to `later`, 500 ms on, with the state read now. Main thread.
void restore_after_show(std::shared_ptr<shell::Window> window, const std::filesystem::path& path,
                        const DelayedTask& later);

/// One "[window-restore]" debug line about the window, the saved state and its monitor.
void log_window_status(std::string_view label, const shell::Window& window, const SavedWindowState* state);

class CommandTable;
/// save_window_state_now.
void register_window_state_commands(CommandTable& table);

}  // namespace lumora
