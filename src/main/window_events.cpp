// The main window's events: dropped files as "open-files", and the geometry saved on move, resize and close.
#include <utility>

#include "core/path_keys.hpp"
#include "main/window_state.hpp"

namespace lumora {

std::uint64_t steady_clock_millis() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::vector<std::string> dropped_paths_to_strings(const std::vector<std::string>& paths) {
  // A dropped name's bytes travel as they are, UTF-8 or not (shell/json_text.hpp).
  return paths;
}

MainWindowEventHandler::MainWindowEventHandler(std::weak_ptr<shell::Window> window, std::filesystem::path state_path,
                                               std::function<void(const std::vector<std::string>&)> send_open_files,
                                               MonotonicMillis clock, WindowStateWriter* writer)
    : window_(std::move(window)), state_path_(std::move(state_path)), send_open_files_(std::move(send_open_files)),
      clock_(std::move(clock)), writer_(writer ? writer : &window_state_writer()),
      last_throttled_save_ms_(std::make_shared<std::optional<std::uint64_t>>()) {}

void MainWindowEventHandler::save_now() {
  auto window = window_.lock();
  if (!window) return;
  // The geometry is read here; the file is written on the writer's thread.
  if (auto save = window_state_to_save(*window, state_path_)) writer_->post(state_path_, std::move(*save));
}

void MainWindowEventHandler::operator()(const shell::WindowEvent& event) {
  using Kind = shell::WindowEvent::Kind;
  switch (event.kind) {
    case Kind::moved:
    case Kind::resized: {
      // The clock never goes back, so a time change of the machine cannot stop the saves; the
      // first move or resize is saved at once. A dropped event is not saved later: the close
      // request, the destruction and the page's own save catch the last geometry.
      const std::uint64_t now = clock_();
      auto& last = *last_throttled_save_ms_;
      if (last && (now < *last || now - *last < kWindowSaveThrottleMs)) return;
      last = now;
      save_now();
      return;
    }
    case Kind::close_requested:
      save_now();
      return;
    case Kind::destroyed:
      save_now();
      writer_->flush();  // the window is gone; the process may end right after
      return;
    case Kind::file_drop: {
      auto texts = dropped_paths_to_strings(event.paths);
      if (!texts.empty() && send_open_files_) send_open_files_(texts);
      return;
    }
    case Kind::drag_enter:
    case Kind::drag_over:
    case Kind::drag_leave:
      return;
  }
}

}  // namespace lumora
