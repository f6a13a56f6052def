// The window record of browser mode: a fixed-size window without monitors, so every window call answers.
#include <mutex>

#include "shell/app_impl.hpp"

namespace lumora::shell {
namespace {

// Answers the Window interface from a small record held in memory, with no real window behind it.
// The fullscreen, visible and decorated flags start from the configuration; their setters write
// them and the matching getters read them back under one mutex, so a later call sees what an
// earlier one set. Size and position stay as constructed. Calls with nothing to record succeed
// without effect, and the monitor queries succeed with empty results rather than errors.
class HeadlessWindow final : public Window {
  // The getters' lambdas return by value, so the copy is finished before the lock is released. A
  // lambda returning a reference would carry it out past the lock, because decltype(auto) keeps
  // references. The mutex is not recursive: f must not call another locking method.
  template <class F>
  decltype(auto) locked(F f) const {
    std::lock_guard lock(mutex_);
    return f();
  }
  template <class F>
  WindowResult<void> set(F f) {
    std::lock_guard lock(mutex_);
    f();
    return {};
  }

 public:
  explicit HeadlessWindow(const WindowConfig& config)
      : label_(config.label), title_(config.title),
        size_{static_cast<std::uint32_t>(config.width), static_cast<std::uint32_t>(config.height)},
        fullscreen_(config.fullscreen), decorated_(config.decorations), visible_(config.visible) {}

  std::string label() const override { return label_; }
  WindowResult<double> scale_factor() const override { return 1.0; }
  WindowResult<PhysicalPosition> inner_position() const override { return locked([&] { return position_; }); }
  WindowResult<PhysicalPosition> outer_position() const override { return locked([&] { return position_; }); }
  WindowResult<PhysicalSize> inner_size() const override { return locked([&] { return size_; }); }
  WindowResult<PhysicalSize> outer_size() const override { return locked([&] { return size_; }); }
  WindowResult<bool> is_fullscreen() const override { return locked([&] { return fullscreen_; }); }
  WindowResult<bool> is_maximized() const override { return false; }
  WindowResult<bool> is_minimized() const override { return false; }
  WindowResult<bool> is_visible() const override { return locked([&] { return visible_; }); }
  WindowResult<bool> is_decorated() const override { return locked([&] { return decorated_; }); }
  WindowResult<bool> is_focused() const override { return true; }
  // Read without the lock, like the label: neither string is written after construction.
  WindowResult<std::string> title() const override { return title_; }
  // Success holding an empty optional: the query worked and there is no monitor to report.
  WindowResult<std::optional<Monitor>> current_monitor() const override { return std::optional<Monitor>{}; }
  WindowResult<std::optional<Monitor>> primary_monitor() const override { return std::optional<Monitor>{}; }
  WindowResult<std::vector<Monitor>> available_monitors() const override { return std::vector<Monitor>{}; }

  WindowResult<void> set_fullscreen(bool on) override { return set([&] { fullscreen_ = on; }); }
  WindowResult<void> unmaximize() override { return {}; }
  WindowResult<void> unminimize() override { return {}; }
  WindowResult<void> show() override { return set([&] { visible_ = true; }); }
  WindowResult<void> set_focus() override { return {}; }
  WindowResult<void> set_decorations(bool on) override { return set([&] { decorated_ = on; }); }
  // The browser owns the real size and place; the record keeps its fixed geometry.
  WindowResult<void> set_size(PhysicalSize) override { return {}; }
  WindowResult<void> set_position(PhysicalPosition) override { return {}; }
  WindowResult<void> center() override { return {}; }
  // The handler is dropped, not stored, as this record raises no events.
  void on_event(std::function<void(const WindowEvent&)>) override {}

  // Mutable because the const getters lock it too.
  mutable std::mutex mutex_;
  std::string label_, title_;
  PhysicalPosition position_{};
  PhysicalSize size_;
  bool fullscreen_, decorated_, visible_;
};

}  // namespace

std::shared_ptr<Window> make_headless_window(const WindowConfig& config) {
  return std::make_shared<HeadlessWindow>(config);
}

}  // namespace lumora::shell
