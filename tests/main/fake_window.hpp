// A window of the tests: geometry kept in memory, monitors given by the test, every operation recorded.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "shell/window.hpp"

namespace lumora::test {

/// A monitor whose whole area is its work area unless `work` is given; physical pixels.
inline shell::Monitor make_monitor(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                                   double scale = 1.0, const char* name = "fake") {
  shell::Monitor m;
  m.name = name;
  m.position = {x, y};
  m.size = {width, height};
  // Position and size of the work area are plain fields of the returned value, so a test can
  // narrow them afterwards to leave room for a panel.
  m.work_position = {x, y};
  m.work_size = {width, height};
  m.scale_factor = scale;
  return m;
}

// The setters write to the same fields the queries read, so code under test sees the effect of its
// own calls. No setter raises an event: a test that needs one calls the stored handlers itself.
class FakeWindow final : public shell::Window {
 public:
  // What the window reports; a test sets these directly.
  double scale = 1.0;
  // Serves both the inner and the outer query, as `size` does, so this window has no frame: both
  // positions are equal, and so are both sizes.
  shell::PhysicalPosition position{0, 0};  ///< outer position
  shell::PhysicalSize size{900, 680};      ///< inner size
  bool maximized = false, fullscreen = false, minimized = false, visible = false, decorated = false;
  std::vector<shell::Monitor> monitors;
  // Independent of `monitors`: filling that list does not make a primary monitor, a test has to
  // set this one as well.
  std::optional<shell::Monitor> primary;
  bool fail_queries = false;       ///< every geometry query answers an error
  bool fail_set_size = false;      ///< set_size answers an error
  bool fail_set_position = false;  ///< set_position answers an error

  // What was asked of it, in order ("set_size 900x680", "set_position 10,20", "center", "show", ...).
  std::vector<std::string> calls;

  std::string label() const override { return "main"; }
  shell::WindowResult<double> scale_factor() const override { return scale; }
  shell::WindowResult<shell::PhysicalPosition> inner_position() const override { return query(position); }
  shell::WindowResult<shell::PhysicalPosition> outer_position() const override { return query(position); }
  shell::WindowResult<shell::PhysicalSize> inner_size() const override { return query(size); }
  shell::WindowResult<shell::PhysicalSize> outer_size() const override { return query(size); }
  shell::WindowResult<bool> is_fullscreen() const override { return fullscreen; }
  shell::WindowResult<bool> is_maximized() const override { return maximized; }
  shell::WindowResult<bool> is_minimized() const override { return minimized; }
  shell::WindowResult<bool> is_visible() const override { return visible; }
  shell::WindowResult<bool> is_decorated() const override { return decorated; }
  // Fixed answer; set_focus is recorded but changes nothing here.
  shell::WindowResult<bool> is_focused() const override { return true; }
  shell::WindowResult<std::string> title() const override { return std::string("Lumora"); }
  shell::WindowResult<std::optional<shell::Monitor>> current_monitor() const override {
    // The current monitor is the first of the list wherever the window stands; moving the window
    // does not change it. An empty list is a successful answer without a monitor, not an error.
    if (monitors.empty()) return std::optional<shell::Monitor>{};
    return std::optional<shell::Monitor>(monitors.front());
  }
  shell::WindowResult<std::optional<shell::Monitor>> primary_monitor() const override { return primary; }
  shell::WindowResult<std::vector<shell::Monitor>> available_monitors() const override { return monitors; }

  // The assignment in the argument changes the field, while the record holds just the name.
  // Turning full screen on and off leaves the same entry, so a test reads `fullscreen` to tell
  // them apart.
  shell::WindowResult<void> set_fullscreen(bool on) override { return record("set_fullscreen", fullscreen = on); }
  shell::WindowResult<void> unmaximize() override { return record("unmaximize", maximized = false); }
  shell::WindowResult<void> unminimize() override { return record("unminimize", minimized = false); }
  shell::WindowResult<void> show() override { return record("show", visible = true); }
  shell::WindowResult<void> set_focus() override { return record("set_focus", true); }
  shell::WindowResult<void> set_decorations(bool on) override { return record("set_decorations", decorated = on); }
  shell::WindowResult<void> set_size(shell::PhysicalSize s) override {
    // Recorded before the failure check, so a refused call still counts as asked for while `size`
    // keeps its old value. set_position works the same way.
    calls.push_back("set_size " + std::to_string(s.width) + "x" + std::to_string(s.height));
    if (fail_set_size) return std::unexpected(std::string("size refused"));
    size = s;
    return {};
  }
  shell::WindowResult<void> set_position(shell::PhysicalPosition p) override {
    calls.push_back("set_position " + std::to_string(p.x) + "," + std::to_string(p.y));
    if (fail_set_position) return std::unexpected(std::string("position refused"));
    position = p;
    return {};
  }
  // Leaves `position` as it was; a test recognises centring by the recorded call alone.
  shell::WindowResult<void> center() override { return record("center", true); }
  // Handlers add up, a later one does not replace an earlier one.
  void on_event(std::function<void(const shell::WindowEvent&)> handler) override { handlers.push_back(handler); }

  std::vector<std::function<void(const shell::WindowEvent&)>> handlers;

  /// How many times the operation was asked for.
  int count(std::string_view prefix) const {
    int n = 0;
    // A prefix match: "set_size" counts calls with any size, while "set_size 90" would also count
    // "set_size 900x680".
    for (const auto& call : calls) n += call.starts_with(prefix) ? 1 : 0;
    return n;
  }

 private:
  // Used by the four position and size queries. Scale factor, state flags and monitors do not pass
  // through here and keep answering when `fail_queries` is set.
  template <class T>
  shell::WindowResult<T> query(const T& value) const {
    if (fail_queries) return std::unexpected(std::string("window gone"));
    return value;
  }
  // The unnamed flag is ignored; it lets a setter change its field within the call.
  shell::WindowResult<void> record(const char* name, bool) {
    calls.emplace_back(name);
    return {};
  }
};

}  // namespace lumora::test
