// A native window as the application sees it; window mode and browser mode each implement it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lumora::shell {

struct PhysicalPosition { std::int32_t x = 0, y = 0; };
struct PhysicalSize { std::uint32_t width = 0, height = 0; };

/// A monitor with its work area, in physical pixels.
struct Monitor {
  std::optional<std::string> name;
  PhysicalPosition position;
  PhysicalSize size;
  PhysicalPosition work_position;
  PhysicalSize work_size;
  double scale_factor = 1.0;
};

/// What happened to a window.
struct WindowEvent {
  /// drag_enter, drag_over and drag_leave: files from outside the window are dragged over it;
  /// file_drop ends such a drag with the dropped paths.
  enum class Kind { moved, resized, close_requested, destroyed, file_drop, drag_enter, drag_over, drag_leave } kind;
  PhysicalPosition position;       ///< moved
  PhysicalSize size;               ///< resized
  std::vector<std::string> paths;  ///< file_drop
};

template <class T>
using WindowResult = std::expected<T, std::string>;

/// Queries and operations of one window. Every call may come from any thread;
/// an implementation marshals onto its own event loop.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;

  virtual WindowResult<double> scale_factor() const = 0;
  virtual WindowResult<PhysicalPosition> inner_position() const = 0;
  virtual WindowResult<PhysicalPosition> outer_position() const = 0;
  virtual WindowResult<PhysicalSize> inner_size() const = 0;
  virtual WindowResult<PhysicalSize> outer_size() const = 0;
  virtual WindowResult<bool> is_fullscreen() const = 0;
  virtual WindowResult<bool> is_maximized() const = 0;
  virtual WindowResult<bool> is_minimized() const = 0;
  virtual WindowResult<bool> is_visible() const = 0;
  virtual WindowResult<bool> is_decorated() const = 0;
  virtual WindowResult<bool> is_focused() const = 0;
  virtual WindowResult<std::string> title() const = 0;
  virtual WindowResult<std::optional<Monitor>> current_monitor() const = 0;
  virtual WindowResult<std::optional<Monitor>> primary_monitor() const = 0;
  virtual WindowResult<std::vector<Monitor>> available_monitors() const = 0;

  virtual WindowResult<void> set_fullscreen(bool on) = 0;
  virtual WindowResult<void> unmaximize() = 0;
  virtual WindowResult<void> unminimize() = 0;
  virtual WindowResult<void> show() = 0;
  virtual WindowResult<void> set_focus() = 0;
  virtual WindowResult<void> set_decorations(bool on) = 0;
  virtual WindowResult<void> set_size(PhysicalSize size) = 0;
  virtual WindowResult<void> set_position(PhysicalPosition position) = 0;
  virtual WindowResult<void> center() = 0;

  /// Adds a handler of this window's events; it runs on the event loop's thread.
  virtual void on_event(std::function<void(const WindowEvent&)> handler) = 0;
};

}  // namespace lumora::shell
