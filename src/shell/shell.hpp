// The application shell: builder, managed state, commands, events, windows and the loopback server.
//
// The shell knows nothing about photos. The application registers its state,
// plugins, URI schemes, setup hook and command handler on a Builder and runs it;
// the shell then serves the front end on 127.0.0.1 and carries its calls and
// events over one WebSocket per page.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/context.hpp"
#include "shell/window.hpp"

namespace lumora::shell {

using Json = nlohmann::json;

class App;
class Connection;

/// Takes the one answer of one call. Any thread may answer; only the first answer counts.
class Responder {
 public:
  using Sink = std::function<void(bool ok, std::string json_or_text)>;
  explicit Responder(Sink sink) : sink_(std::move(sink)) {}
  /// With `packed`, the caller also takes answers in the packed form (see `ok_packed`).
  Responder(Sink sink, std::function<void(std::string packed_text)> packed)
      : sink_(std::move(sink)), packed_(std::move(packed)) {}
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  /// Answers that nobody answered, so no call of the page ever hangs.
  ~Responder();

  /// Success: the value serialised as JSON text. A value that cannot be
  /// serialised becomes an error answer with the serialiser's message.
  void ok(const Json& value);
  /// Success with a value whose object keys keep their insertion order.
  void ok_ordered(const nlohmann::ordered_json& value);
  /// Success with JSON text that is already serialised.
  void ok_raw(std::string json_text);
  /// Whether the caller decodes packed answers: a list of records of one shape, written with
  /// shared text prefixes once (`RawJson` in core/command_table.hpp describes the form).
  bool accepts_packed() const { return static_cast<bool>(packed_); }
  /// Success with the packed text of a value; only for a caller that accepts_packed().
  void ok_packed(std::string packed_text);
  /// Failure with a plain text.
  void err(std::string text);
  bool answered() const { return answered_.load(); }

 private:
  void send(bool ok, std::string payload);
  Sink sink_;
  std::function<void(std::string)> packed_;
  std::atomic<bool> answered_{false};
};

/// One call of the page, as the shell hands it to the command handler.
struct Call {
  std::string name;                   ///< exactly as the page passed it
  Json args = Json::object();         ///< the argument object (empty when none)
  bool bytes_payload = false;         ///< the call carried a raw byte body instead of an object
  std::string bytes;                  ///< that body
  std::string window_label = "main";  ///< the window whose page made the call
  std::shared_ptr<Responder> reply;
  std::weak_ptr<Connection> connection;  ///< the page's socket (used by the event plugin)
};

/// The application's command handler: answers the call (now or later) and
/// returns true, or returns false for a name it does not know.
using InvokeHandler = std::function<bool(App&, Call&)>;
/// Runs once on the main thread when the event loop starts.
using SetupHook = std::function<std::expected<void, std::string>(App&)>;
/// A listener of an event the page emitted.
using EventCallback = std::function<void(const Json& payload)>;
using ListenerId = std::uint64_t;

/// A request to a URI-scheme handler: `/NAME/rest` of the loopback server.
struct SchemeRequest {
  std::string method;
  std::string path;    ///< after "/NAME", with its leading "/" ("/play/TOKEN")
  std::string query;   ///< without "?"
  std::map<std::string, std::string> headers;  ///< names lower-cased
};

/// An open file descriptor, closed when its holder goes.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();
  int fd() const { return fd_; }

 private:
  int fd_;
};

/// A body the server reads from an open file while it sends it, so no answer holds a file
/// in memory: pieces in order, each its literal bytes followed by `length` bytes of the
/// file from `offset`.
struct StreamedBody {
  struct Piece {
    std::string bytes;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  std::shared_ptr<const OpenFile> file;
  std::vector<Piece> pieces;
  /// The number of bytes the body sends.
  std::uint64_t size() const;
};

/// A scheme handler's answer. Its headers go out as given, in order; the server adds only
/// the framing (a content-length from the body when the headers carry none, the connection
/// header), and answers a HEAD with the headers alone, keeping the handler's content-length.
struct SchemeResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                   ///< the body when `stream` is empty
  std::optional<StreamedBody> stream;  ///< else the body, read as it is sent
};
using SchemeHandler = std::function<SchemeResponse(App&, const SchemeRequest&)>;

/// A command of a shell plugin, called by the page as "plugin:NAME|COMMAND".
using PluginCommand = std::function<void(App&, Call&)>;

/// A plugin: its name and its commands. `init` runs when the application is built.
struct Plugin {
  std::string name;
  std::map<std::string, PluginCommand> commands;
  std::function<std::expected<void, std::string>(App&)> init;
};

/// Values registered by type before the application is built; read-only afterwards.
class StateRegistry {
 public:
  /// Registers one value of type T. Registering a type twice is a programming error.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    auto [it, inserted] = values_.emplace(std::type_index(typeid(T)), std::move(value));
    if (!inserted) throw std::logic_error(std::string("state registered twice: ") + typeid(T).name());
  }
  /// The value of type T, or null when none was registered.
  template <class T>
  std::shared_ptr<T> try_get() const {
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

struct AppImpl;

/// The application handle. Lives as long as the process; any thread may use it.
class App {
 public:
  explicit App(std::shared_ptr<AppImpl> impl) : impl_(std::move(impl)) {}

  const Context& context() const;
  const StateRegistry& state() const;
  /// The registered value of type T; a missing type is a broken invariant (throws).
  template <class T>
  std::shared_ptr<T> state_of() const {
    auto value = state().template try_get<T>();
    if (!value) throw std::logic_error(std::string("state not managed: ") + typeid(T).name());
    return value;
  }

  /// Sends an event to every page that listens to it. Any thread.
  void emit(std::string_view event, const Json& payload);
  /// The same for a payload whose object keys must travel in their insertion order (a record
  /// whose key order is part of its form). Any thread.
  void emit_ordered(std::string_view event, const nlohmann::ordered_json& payload);
  /// A permanent listener for an event the page emits. Any thread.
  ListenerId listen(std::string event, EventCallback callback);
  /// A listener that runs for the first such event only.
  ListenerId once(std::string event, EventCallback callback);
  void unlisten(ListenerId id);
  /// Delivers an event emitted by a page to the native listeners and to every listening page.
  void deliver_page_event(const std::string& event, const Json& payload);

  /// The window with this label, or null.
  std::shared_ptr<Window> get_window(std::string_view label) const;

  /// Runs `task` on the shared task runtime (created at its first use).
  void spawn(std::function<void()> task);
  /// Runs `work` on the blocking pool.
  void spawn_blocking(std::function<void()> work);
  /// Runs `task` on the wait pool (created at its first use): for tasks that mostly wait on
  /// other workers or child processes, so that their waits never hold the shared task runtime.
  void spawn_waiting(std::function<void()> task);
  /// Runs `fn` on the main thread (the event loop).
  void run_on_main(std::function<void()> fn);

  /// The configuration folder: $XDG_CONFIG_HOME (else ~/.config) joined with the identifier.
  std::expected<std::filesystem::path, std::string> config_dir() const;
  /// The local data folder: $XDG_DATA_HOME (else ~/.local/share) joined with the identifier.
  std::expected<std::filesystem::path, std::string> local_data_dir() const;

  /// The address under which the page reaches the URI scheme `name`:
  /// "http://127.0.0.1:PORT/NAME" (port 0 while no server runs, as in a detached app).
  std::string scheme_origin(std::string_view name) const;

  /// True when a native window shows the page; false in browser mode.
  bool window_mode() const;

  /// The command-line arguments of this process, the program path first.
  const std::vector<std::string>& args() const;
  /// Ends the event loop; the process exits with `code` through quick_exit: the at_quick_exit
  /// handlers run, atexit handlers and static destructors do not.
  void exit(int code);

  AppImpl& impl() const { return *impl_; }

 private:
  std::shared_ptr<AppImpl> impl_;
};

/// How the program was started, decided once in `main`.
struct LaunchOptions {
  std::vector<std::string> args;      ///< the program path first
  bool headless = false;              ///< --headless: browser mode
  std::optional<std::uint16_t> port;  ///< --port N (0: any free port)
};

/// Assembles the application: everything is registered before `run`.
class Builder {
 public:
  explicit Builder(LaunchOptions options);
  ~Builder();
  Builder(Builder&&) noexcept;

  Builder& plugin(Plugin plugin);
  /// Serves `/NAME/...` of the loopback server with `handler`. Requests run on the blocking
  /// pool; a handler's exception is answered 500 with its message.
  Builder& register_uri_scheme(std::string name, SchemeHandler handler);
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    state_registry().manage<T>(std::move(value));
    return *this;
  }
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(InvokeHandler handler);
  /// Called when a second start hands over its arguments (program path first) and its working folder.
  Builder& on_second_instance(std::function<void(App&, std::vector<std::string>, std::string)> callback);
  /// Runs once on the starting thread when this start is the one instance (no running instance
  /// took its arguments over), before window mode's toolkit loads; never in a start that hands over.
  Builder& on_sole_instance(std::function<void()> callback);
  /// Window mode: runs on the GTK thread for each window right after it is made and its page
  /// asked for, before the setup hook and before the window's first frame is drawn.
  Builder& on_window_made(std::function<void(App&, const std::shared_ptr<Window>&)> callback);

  /// Builds the application and runs its event loop. Returns only with an
  /// error text of the build; the normal end exits the process.
  std::expected<void, std::string> run(Context context);

 private:
  StateRegistry& state_registry();
  std::unique_ptr<AppImpl> pending_;
  friend struct AppImpl;
};

/// The window half of the program (GTK, WebKitGTK and the code that uses them) is a module of
/// its own, "lumora-window.so", so browser mode never maps a window toolkit. It is opened at the
/// first call of this function (once a window is about to be made), from beside the running
/// program or from the install's module folder next to the program's folder
/// ("../lib/x86_64-linux-gnu/lumora" on Debian); any thread. The function `name`
/// of the module, or the reason it cannot be had (no module, a missing library or symbol).
std::expected<void*, std::string> window_module_function(const char* name);

/// A picture a window shows over its page until it is taken away: rows of packed 8-bit RGB.
struct CoverPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  ///< width * 3 bytes a row, `height` rows
};

/// Shows `picture` over the page of a window of window mode, fitted into the window (never
/// enlarged) and centred on black, until `hide_window_cover`; the first key or button pressed in
/// the window takes it away as well. Any thread; a window of browser mode ignores it.
void show_window_cover(Window& window, CoverPicture picture);
/// Takes the picture of `show_window_cover` away; nothing when none is shown. Any thread.
void hide_window_cover(Window& window);

/// `window_module_function` typed as the function `F` (declared `extern "C"` beside its code).
template <class F>
std::expected<F*, std::string> window_function(const char* name) {
  auto found = window_module_function(name);
  if (!found) return std::unexpected(std::move(found.error()));
  return reinterpret_cast<F*>(*found);
}

/// The page's origin as the server checks it ("http://127.0.0.1:PORT").
std::string origin_for_port(std::uint16_t port);

/// An application handle without a server, for tests of code that needs one:
/// events go nowhere, tasks run on real pools, there is no window.
App make_detached_app(Context context, std::function<void(StateRegistry&)> fill_state = {});

}  // namespace lumora::shell
