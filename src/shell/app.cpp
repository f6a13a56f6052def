// The application handle and builder: assembly, the routing of calls, and the event loop of browser mode.
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <glib-unix.h>
#include <fmt/format.h>

#include "shell/app_impl.hpp"
#include "shell/json_text.hpp"
#include "shell/gtk_loop.hpp"
#include "shell/server.hpp"
#include "shell/single_instance.hpp"
#include "shell/system_plugins.hpp"
#include "shell/window_gtk.hpp"

namespace lumora::shell {
namespace {

std::expected<std::filesystem::path, std::string> xdg_folder(const char* variable, const char* fallback,
                                                              const std::string& identifier) {
  if (const char* value = std::getenv(variable); value && value[0] == '/') return std::filesystem::path(value) / identifier;
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') return std::unexpected(fmt::format("{} and HOME are both unset", variable));
  return std::filesystem::path(home) / fallback / identifier;
}

/// The shell's own plugins, present in every application.
void add_shell_plugins(AppImpl& impl) {
  impl.plugins.push_back(app_plugin());
  impl.plugins.push_back(event_plugin());
  impl.plugins.push_back(window_plugin());
  impl.plugins.push_back(dialog_plugin());
  impl.plugins.push_back(opener_plugin());
}

bool display_present() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
    if (const char* value = std::getenv(name); value && value[0] != '\0') return true;
  return false;
}

/// The signals that end the program through its clean-up: a stop (SIGINT, SIGTERM) and a closed
/// terminal (SIGHUP), unless the program was started to outlive its terminal (nohup ignores it).
std::vector<int> ending_signals() {
  std::vector<int> out{SIGINT, SIGTERM};
  struct sigaction hangup {};
  if (::sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler != SIG_IGN) out.push_back(SIGHUP);
  return out;
}

/// Ends the process without running static destructors, since detached workers may still use
/// what they would destroy; the handlers registered with at_quick_exit run first (they remove
/// what the process keeps only while it runs, such as its private temporary folder).
[[noreturn]] void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::quick_exit(code);
}

/// Runs the setup hook; its failure ends the process with the hook's message.
void run_setup(AppImpl& impl, App& app) {
  if (!impl.setup) return;
  if (auto ok = impl.setup(app); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().c_str());
    end_process(1);
  }
}

/// Window mode: the GTK loop owns the main thread; the window "main" shows the page.
[[noreturn]] void run_window_mode(AppImpl& impl, App app, std::unique_ptr<SingleInstance>& guard) {
  auto data = app.local_data_dir();
  auto cache = xdg_folder("XDG_CACHE_HOME", ".cache", impl.context.package.identifier);
  for (auto config : impl.context.windows) {
    NativeWindowOptions options;
    if (data && cache) {
      options.data_dir = *data / "webview";
      options.cache_dir = *cache / "webview";
    } else {
      // Without a home the page's storage cannot survive the run; it still works.
      std::fprintf(stderr, "[shell] no local data folder (%s): the page's storage lasts for this run only\n",
                   (data ? cache.error() : data.error()).c_str());
      config.incognito = true;
    }
    options.icon = impl.context.window_icon;
    options.on_destroyed = [app]() mutable { app.exit(0); };
    options.open_external = [](const std::string& uri) {
      if (auto opened = desktop_opener_system().open_uri(uri); !opened)
        std::fprintf(stderr, "[window] cannot open %s: %s\n", uri.c_str(), opened.error().c_str());
    };
    auto window = make_gtk_window(config, std::move(options));
    // The page is asked for at once: the web view starts its processes and sends its first
    // request while the setup hook runs, and the server holds that request until `begin`.
    load_window_page(*window, impl.server->entry_url());
    {
      std::lock_guard lock(impl.windows_mutex);
      impl.windows.push_back(window);
    }
    if (impl.window_made) impl.window_made(app, window);
  }
  for (int signal : ending_signals())
    g_unix_signal_add(signal, +[](gpointer handle) -> gboolean {
      static_cast<App*>(handle)->exit(0);
      return G_SOURCE_CONTINUE;
    }, new App(app));
  // The setup hook runs once the loop runs, right after the page's load has started; the
  // page is let in after it, so the hook's listeners are in place before the page's first event.
  gtk::post([&impl, app]() mutable {
    run_setup(impl, app);
    impl.server->begin();
  });
  gtk::run();
  guard.reset();
  end_process(impl.exit_code.load());
}

}  // namespace

Responder::~Responder() {
  if (!answered_.load()) send(false, "command ended without an answer");
}

void Responder::ok(const Json& value) { send(true, json_text(value)); }

void Responder::ok_ordered(const nlohmann::ordered_json& value) { send(true, json_text(value)); }

void Responder::ok_raw(std::string json_text) { send(true, std::move(json_text)); }

void Responder::ok_packed(std::string packed_text) {
  if (!packed_) return err("the caller takes no packed answers");
  if (answered_.exchange(true)) return;
  packed_(std::move(packed_text));
}

void Responder::err(std::string text) { send(false, std::move(text)); }

void Responder::send(bool ok, std::string payload) {
  if (answered_.exchange(true)) return;
  if (sink_) sink_(ok, std::move(payload));
}

const Context& App::context() const { return impl_->context; }
const StateRegistry& App::state() const { return impl_->state; }

void App::emit(std::string_view event, const Json& payload) { impl_->events.send_to_pages(event, payload); }
void App::emit_ordered(std::string_view event, const nlohmann::ordered_json& payload) {
  impl_->events.send_to_pages(event, payload);
}

ListenerId App::listen(std::string event, EventCallback callback) {
  return impl_->events.listen(std::move(event), std::move(callback), false);
}

ListenerId App::once(std::string event, EventCallback callback) {
  return impl_->events.listen(std::move(event), std::move(callback), true);
}

void App::unlisten(ListenerId id) { impl_->events.unlisten(id); }

void App::deliver_page_event(const std::string& event, const Json& payload) {
  impl_->events.run_native(event, payload);
  impl_->events.send_to_pages(event, payload);
}

std::shared_ptr<Window> App::get_window(std::string_view label) const {
  std::lock_guard lock(impl_->windows_mutex);
  for (const auto& window : impl_->windows)
    if (window->label() == label) return window;
  return nullptr;
}

void App::spawn(std::function<void()> task) { impl_->runtimes.spawn(std::move(task)); }
void App::spawn_blocking(std::function<void()> work) { impl_->runtimes.spawn_blocking(std::move(work)); }
void App::run_on_main(std::function<void()> fn) {
  if (impl_->window_mode) return gtk::post(std::move(fn));
  boost::asio::post(impl_->main_loop, std::move(fn));
}

std::expected<std::filesystem::path, std::string> App::config_dir() const {
  return xdg_folder("XDG_CONFIG_HOME", ".config", impl_->context.package.identifier);
}

std::expected<std::filesystem::path, std::string> App::local_data_dir() const {
  return xdg_folder("XDG_DATA_HOME", ".local/share", impl_->context.package.identifier);
}

std::string App::scheme_origin(std::string_view name) const {
  return fmt::format("{}/{}", origin_for_port(impl_->server ? impl_->server->port() : 0), name);
}

const std::vector<std::string>& App::args() const { return impl_->options.args; }
bool App::window_mode() const { return impl_->window_mode; }

void App::exit(int code) {
  impl_->exit_code.store(code);
  if (impl_->window_mode) return gtk::quit();
  impl_->main_loop.stop();
}

const PluginCommand* AppImpl::find_plugin_command(const std::string& name) const {
  // "plugin:NAME|COMMAND"
  auto bar = name.find('|');
  if (!name.starts_with("plugin:") || bar == std::string::npos) return nullptr;
  auto plugin_name = name.substr(7, bar - 7);
  auto command = name.substr(bar + 1);
  for (const auto& plugin : plugins) {
    if (plugin.name != plugin_name) continue;
    auto it = plugin.commands.find(command);
    return it == plugin.commands.end() ? nullptr : &it->second;
  }
  return nullptr;
}

void AppImpl::route_call(App& app, Call call) {
  if (call.name.starts_with("plugin:")) {
    if (!context.acl.allows(call.name, call.window_label))
      return call.reply->err(fmt::format("Command {} not allowed by ACL", call.name));
    const PluginCommand* command = find_plugin_command(call.name);
    if (!command) return call.reply->err(fmt::format("Command {} not found", call.name));
    // Event subscriptions take effect before the page's next frame is read;
    // other plugin commands (dialogs wait for the user) run as tasks.
    if (call.name.starts_with("plugin:event|")) return (*command)(app, call);
    return runtimes.spawn([app, command, call = std::move(call)]() mutable { (*command)(app, call); });
  }
  dispatch->push(std::move(call));
}

Builder::Builder(LaunchOptions options) : pending_(std::make_unique<AppImpl>()) {
  pending_->options = std::move(options);
  add_shell_plugins(*pending_);
}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

StateRegistry& Builder::state_registry() { return pending_->state; }

Builder& Builder::plugin(Plugin plugin) {
  pending_->plugins.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::register_uri_scheme(std::string name, SchemeHandler handler) {
  pending_->schemes[std::move(name)] = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  pending_->setup = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  pending_->invoke = std::move(handler);
  return *this;
}

Builder& Builder::on_second_instance(std::function<void(App&, std::vector<std::string>, std::string)> callback) {
  pending_->second_instance = std::move(callback);
  return *this;
}

Builder& Builder::on_sole_instance(std::function<void()> callback) {
  pending_->sole_instance = std::move(callback);
  return *this;
}

Builder& Builder::on_window_made(std::function<void(App&, const std::shared_ptr<Window>&)> callback) {
  pending_->window_made = std::move(callback);
  return *this;
}

std::expected<void, std::string> Builder::run(Context context) {
  auto shared = std::shared_ptr<AppImpl>(pending_.release());
  AppImpl& impl = *shared;
  impl.context = std::move(context);
  App app(shared);

  // A second start hands its arguments to the running instance and ends here.
  auto guard = SingleInstance::acquire(impl.context.package.identifier, impl.options.args,
                                       [app](std::vector<std::string> args, std::string cwd) mutable {
                                         if (app.impl().second_instance)
                                           app.impl().second_instance(app, std::move(args), std::move(cwd));
                                       });
  if (guard.handed_over) {
    std::fflush(stdout);
    std::_Exit(0);
  }
  if (guard.refused) end_process(1);
  if (impl.sole_instance) impl.sole_instance();

  // A display and no --headless: window mode, unless the display cannot be opened.
  if (!impl.options.headless && display_present()) {
    if (auto why_not = gtk::init()) {
      std::fprintf(stderr, "[shell] %s: serving the page for a browser instead\n", why_not->c_str());
    } else {
      impl.window_mode = true;
    }
  }

  for (auto& plugin : impl.plugins)
    if (plugin.init)
      if (auto ok = plugin.init(app); !ok) return std::unexpected(fmt::format("plugin {}: {}", plugin.name, ok.error()));

  Runtimes::start_pools_early();
  impl.dispatch = std::make_unique<DispatchQueue>([app](Call& call) mutable {
    if (!app.impl().invoke || !app.impl().invoke(app, call))
      call.reply->err(fmt::format("Command {} not found", call.name));
  });

  auto server = Server::start(app, impl.options.port, preferred_port_for_user(::getuid()));
  if (!server) return std::unexpected(server.error());
  impl.server = std::move(*server);
  if (impl.window_mode) run_window_mode(impl, app, guard.guard);

  // Browser mode: the window is a record; the page runs in any browser.
  for (const auto& config : impl.context.windows) {
    std::lock_guard lock(impl.windows_mutex);
    impl.windows.push_back(make_headless_window(config));
  }
  std::printf("Lumora: %s\n", impl.server->entry_url().c_str());
  std::fflush(stdout);

  auto work = boost::asio::make_work_guard(impl.main_loop);
  boost::asio::signal_set signals(impl.main_loop);
  for (int signal : ending_signals()) signals.add(signal);
  signals.async_wait([app](const boost::system::error_code& ec, int) mutable {
    if (!ec) app.exit(0);
  });
  // The setup hook runs before any page is let in, so its listeners are in
  // place before the first event of a page arrives.
  run_setup(impl, app);
  impl.server->begin();
  impl.main_loop.run();

  // Worker threads are detached and caches are written by the work that fills
  // them, so nothing is left to wind down: end the process here.
  guard.guard.reset();
  end_process(impl.exit_code.load());
}

App make_detached_app(Context context, std::function<void(StateRegistry&)> fill_state) {
  auto impl = std::make_shared<AppImpl>();
  impl->context = std::move(context);
  if (fill_state) fill_state(impl->state);
  add_shell_plugins(*impl);
  return App(impl);
}

}  // namespace lumora::shell
