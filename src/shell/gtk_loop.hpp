// The GTK main loop of window mode: start-up, and running work on its thread from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace lumora::shell::gtk {

/// Opens the display for window mode. GDK is told to prefer X11 where both back ends are
/// offered, so a saved window position can be applied. Fails with the reason when no
/// display can be opened. Must be called on the thread that will run the loop.
std::optional<std::string> init();

/// True once `init` succeeded and until the loop has ended.
bool loop_alive();
/// True on the thread that runs the GTK loop.
bool on_gtk_thread();
/// True when GDK drives an X11 display (positions can be set and read).
bool is_x11();

/// Queues `fn` to run on the GTK thread; dropped when the loop has ended.
void post(std::function<void()> fn);
/// Runs the loop on the calling thread until `quit`.
void run();
/// Ends the loop (any thread).
void quit();

/// Runs `fn` on the GTK thread and hands back its result: at once when already
/// there, else after the loop ran it. When the loop has ended, `fallback` is returned.
template <class F, class R = std::invoke_result_t<F&>>
R call(F fn, R fallback) {
  if (on_gtk_thread()) return fn();
  if (!loop_alive()) return fallback;
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  post([promise, fn = std::move(fn)]() mutable { promise->set_value(fn()); });
  try {
    return future.get();
  } catch (const std::future_error&) {
    return fallback;  // the loop ended before it ran the work
  }
}

/// The local paths of a "text/uri-list" body: "file:" URIs only, in their order; comment
/// lines, blank lines and URIs of other schemes are left out.
std::vector<std::string> uri_list_to_paths(std::string_view uri_list);

}  // namespace lumora::shell::gtk
