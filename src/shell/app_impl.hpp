// Internal state of the shell behind the App handle; only src/shell includes this.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "shell/shell.hpp"

namespace lumora::shell {

class Server;

/// A page's socket as the rest of the shell sees it.
class Connection {
 public:
  virtual ~Connection() = default;
  /// Queues one text frame for the page. Any thread.
  virtual void send_text(std::shared_ptr<const std::string> frame) = 0;
  /// Event names this page subscribed to, with their listener ids.
  std::mutex subscriptions_mutex;
  std::unordered_map<std::string, std::set<std::uint64_t>> subscriptions;
};

/// Runs the application's calls one at a time, in arrival order, on a thread of its own.
class DispatchQueue {
 public:
  explicit DispatchQueue(std::function<void(Call&)> run);
  ~DispatchQueue();
  void push(Call call);
  /// A call is queued or running: a synchronous answer may be on its way.
  bool holds_calls() const { return in_hand_.load(std::memory_order_acquire) > 0; }

 private:
  void loop();
  std::function<void(Call&)> run_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Call> queue_;
  bool stopping_ = false;
  bool sleeping_ = false;             // guarded by mutex_: the loop waits on `wake_`
  std::atomic<bool> queued_{false};   // the queue holds a call; read without the lock while spinning
  std::atomic<int> in_hand_{0};       // calls pushed and not yet run
  std::thread thread_;
};

/// How long a thread that handed a synchronous call on, or answered one, keeps looking for the
/// next piece of work before it sleeps. A page with one call out sends the next one about 0.1 ms
/// after its answer; a thread that slept in between would need a wake-up of its own, which a
/// busy or virtual machine can take milliseconds to give. Only synchronous calls are waited
/// for so: a stream of thumbnail requests, answered by other workers, would keep a spinning
/// thread from the cores those workers need.
inline constexpr std::chrono::microseconds kHandOffSpin{300};

/// One step of a busy wait: tells the processor that this thread spins.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

/// The task runtime, the blocking pool and the wait pool, each made at its first use.
class Runtimes {
 public:
  void spawn(std::function<void()> task);
  void spawn_blocking(std::function<void()> work);
  void spawn_waiting(std::function<void()> task);
  /// Starts the pools' threads on a thread of its own, so that the first command posted to a
  /// pool (the first scan, on the dispatch thread) does not wait while dozens of threads start.
  static void start_pools_early();
};

/// Native listeners of page events and the pages' subscriptions to native events.
class EventHub {
 public:
  ListenerId listen(std::string event, EventCallback callback, bool once);
  void unlisten(ListenerId id);
  /// Runs the native listeners of `event` (once-listeners are removed first).
  void run_native(const std::string& event, const Json& payload);

  void add_connection(const std::shared_ptr<Connection>& connection);
  void remove_connection(const Connection* connection);
  /// Sends an event frame to every connection subscribed to `event`.
  void send_to_pages(std::string_view event, const Json& payload);
  /// The same with a payload whose object keys go out in their insertion order.
  void send_to_pages(std::string_view event, const nlohmann::ordered_json& payload);
  std::uint64_t next_id() { return next_id_.fetch_add(1); }

 private:
  /// Sends `frame()`, made only when some page listens, to the connections subscribed to `event`.
  void send_frame(std::string_view event, const std::function<std::string()>& frame);
  struct Listener {
    std::string event;
    EventCallback callback;
    bool once;
  };
  std::mutex mutex_;
  std::unordered_map<ListenerId, Listener> listeners_;
  std::vector<std::weak_ptr<Connection>> connections_;
  std::atomic<std::uint64_t> next_id_{1};
};

struct AppImpl {
  LaunchOptions options;
  StateRegistry state;
  std::vector<Plugin> plugins;
  std::map<std::string, SchemeHandler> schemes;
  SetupHook setup;
  InvokeHandler invoke;
  std::function<void(App&, std::vector<std::string>, std::string)> second_instance;
  std::function<void(App&, const std::shared_ptr<Window>&)> window_made;
  std::function<void()> sole_instance;
  Context context;

  EventHub events;
  Runtimes runtimes;
  std::unique_ptr<DispatchQueue> dispatch;
  std::unique_ptr<Server> server;

  std::mutex windows_mutex;
  std::vector<std::shared_ptr<Window>> windows;

  boost::asio::io_context main_loop;  // the event loop of browser mode
  bool window_mode = false;           // a native window shows the page (set before the setup hook runs)
  std::atomic<int> exit_code{0};

  /// Hands one call of a page to its plugin or to the application's handler.
  void route_call(App& app, Call call);
  /// The plugin command behind "plugin:NAME|COMMAND", or null.
  const PluginCommand* find_plugin_command(const std::string& name) const;
};

/// The shell's own plugins: "app", "event" and "window".
Plugin app_plugin();
Plugin event_plugin();
Plugin window_plugin();

/// The window record of browser mode: fixed size, no monitors; every call answers.
std::shared_ptr<Window> make_headless_window(const WindowConfig& config);

}  // namespace lumora::shell
