// The setup hook and the hand-over of start-up files to the page as "open-files".
#include "main/startup.hpp"

#include "core/atomic_file.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "core/diagnostics.hpp"
#include "core/path_keys.hpp"
#include "library/library.hpp"
#include "main/window_state.hpp"
#include "media/media.hpp"
#include "thumbs/thumbs.hpp"

namespace lumora {
namespace {

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string clean_argument(std::string_view arg) {
  auto text = existing_or_trimmed(arg);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return std::string(text);
}

/// Runs `task` on the blocking pool after `delay`: the wait holds a pool thread, never the event loop.
DelayedTask blocking_pool_later(shell::App app) {
  return [app](std::chrono::milliseconds delay, std::function<void()> task) mutable {
    app.spawn_blocking([delay, task = std::move(task)] {
      std::this_thread::sleep_for(delay);
      task();
    });
  };
}

/// The hand-overs of second starts that came before the page was ready: an event sent then would
/// reach no listener, so each waits, in order, for "webview-ready".
struct EarlyHandOvers {
  std::mutex mutex;
  bool page_ready = false;
  std::vector<std::vector<std::string>> waiting;
};

EarlyHandOvers& early_hand_overs() {
  static EarlyHandOvers state;
  return state;
}

}  // namespace

void send_open_files(shell::App& app, const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  app.emit("open-files", paths);
}

void send_window_drag(shell::App& app, const shell::WindowEvent& event) {
  using Kind = shell::WindowEvent::Kind;
  const char* type = event.kind == Kind::drag_enter  ? "enter"
                     : event.kind == Kind::drag_over  ? "over"
                     : event.kind == Kind::drag_leave ? "leave"
                     : event.kind == Kind::file_drop  ? "drop"
                                                      : nullptr;
  if (!type) return;
  const std::vector<std::string> paths =
      event.kind == Kind::file_drop ? dropped_paths_to_strings(event.paths) : std::vector<std::string>{};
  app.emit("window-drag-drop", shell::Json{{"type", type}, {"paths", paths}});
}

std::expected<void, std::string> place_main_window(shell::App& app) {
  auto state_path = window_state_path(app);
  if (!state_path) return std::unexpected(state_path.error());
  auto window = app.get_window("main");
  if (!window) return {};
  (void)restore_window_state(*window, *state_path);
  window->on_event(MainWindowEventHandler(
      window, *state_path, [app](const std::vector<std::string>& paths) mutable { send_open_files(app, paths); }));
  // The convert tab follows drags of outside files over the window (its drop target lights up).
  window->on_event([app](const shell::WindowEvent& event) mutable { send_window_drag(app, event); });
  (void)window->set_decorations(true);
  bring_main_window_to_front(*window);
  restore_after_show(window, *state_path, blocking_pool_later(app));
  return {};
}

std::vector<std::string> absolute_file_arguments(std::vector<std::string> args, const std::string& cwd) {
  if (cwd.empty() || cwd.front() != '/') return args;
  for (std::size_t i = 1; i < args.size(); ++i) {
    auto text = clean_argument(args[i]);
    if (text.empty() || text.front() == '/') continue;
    const std::string joined = cwd + (cwd.back() == '/' ? "" : "/") + text;
    if (!is_regular_file(joined)) continue;
    // The folder's real path and the file's own name: "./a.jpg" and "sub/../a.jpg" name it as
    // "/folder/a.jpg", and a link keeps its name.
    const auto slash = joined.rfind('/');
    std::unique_ptr<char, decltype(&std::free)> folder(::realpath(joined.substr(0, slash).c_str(), nullptr), &std::free);
    if (!folder) continue;
    const std::string_view name = std::string_view(joined).substr(slash + 1);
    args[i] = std::string(folder.get()) + (folder.get() == std::string_view("/") ? "" : "/") + std::string(name);
  }
  return args;
}

std::vector<std::string> startup_paths_from_args(const std::vector<std::string>& args) {
  std::vector<std::string> paths;
  for (std::size_t i = 1; i < args.size(); ++i) {
    auto text = clean_argument(args[i]);
    // A name need not be UTF-8: its bytes travel as they are (shell/json_text.hpp).
    if (text.empty() || !is_regular_file(text)) continue;
    // A relative name would mean this process's working folder, which is not the starter's: names
    // come here made absolute by `absolute_file_arguments`, and the page opens only absolute ones.
    if (text.front() != '/') continue;
    paths.push_back(path_to_slash_string(text));
  }
  return paths;
}

void bring_main_window_to_front(shell::Window& window) {
  // Each step runs whatever the one before it answered.
  if (auto full = window.is_fullscreen(); full && *full) (void)window.set_fullscreen(false);
  if (auto max = window.is_maximized(); max && *max) (void)window.unmaximize();
  if (auto min = window.is_minimized(); min && *min) (void)window.unminimize();
  (void)window.show();
  (void)window.set_focus();
}

void emit_open_files(shell::App& app, std::vector<std::string> args, const std::string& cwd) {
  if (auto window = app.get_window("main")) {
    (void)window->unminimize();
    (void)window->show();
    (void)window->set_focus();
  }
  // A second start makes its names absolute before handing them over; a relative one still here
  // means the starter's working folder, not ours.
  auto paths = startup_paths_from_args(absolute_file_arguments(std::move(args), cwd));
  {
    std::lock_guard lock(early_hand_overs().mutex);
    if (!early_hand_overs().page_ready) {
      if (!paths.empty()) early_hand_overs().waiting.push_back(std::move(paths));
      return;
    }
  }
  send_open_files(app, paths);
}

std::expected<void, std::string> setup_app(shell::App& app, std::shared_ptr<UrgentThumbRuntime> urgent) {
  probe_media_tools_at_startup(app);
  write_diag_line("[convert] diagnostic trace enabled: stderr + config/convert-trace.log + UI event convert_trace");
  start_mem_log();
  // Only one instance runs: a temporary file of a replacement in our own folders is what a
  // killed run left behind.
  for (const auto& folder : {app.config_dir(), app.local_data_dir()}) {
    if (folder) remove_leftover_temps(*folder, std::chrono::seconds(0));
  }
  // The purge ends before the workers start, so no worker reads a file the purge is about to remove.
  purge_thumb_cache_on_startup(app);
  spawn_urgent_thumb_workers(app, std::move(urgent));

  if (auto placed = place_main_window(app); !placed) return placed;

  auto startup_files = startup_paths_from_args(app.args());
  auto window = app.get_window("main");
  // In place before any event of the page is handled: the dispatch of page
  // events starts only after the setup hook has returned.
  app.once("webview-ready", [app, window, startup_files](const shell::Json&) mutable {
    if (window) bring_main_window_to_front(*window);
    send_open_files(app, startup_files);
    // Then what second starts handed over meanwhile, each as its own event, as it would have come.
    std::vector<std::vector<std::string>> waiting;
    {
      std::lock_guard lock(early_hand_overs().mutex);
      early_hand_overs().page_ready = true;
      waiting.swap(early_hand_overs().waiting);
    }
    for (const auto& paths : waiting) send_open_files(app, paths);
    end_startup_cover_later(blocking_pool_later(app));
  });
  // The page's viewer has drawn the photo handed over at start: the window's own picture of it goes.
  // The page's frame reaches the window a little after the page has drawn it: a busy machine
  // shows it a few hundred milliseconds later, so the window's picture stays that much longer.
  app.once("open-files-shown", [app](const shell::Json&) mutable {
    blocking_pool_later(app)(std::chrono::milliseconds(400), [] { end_startup_cover("the page's viewer shows it"); });
  });
  return {};
}

}  // namespace lumora
