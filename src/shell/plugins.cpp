// The shell's own plugins: "app" (name, version), "event" (listen, unlisten, emit) and "window".
#include "shell/app_impl.hpp"

namespace lumora::shell {
namespace {

// Builds the command tables of three plugins, whose handlers read JSON arguments from the call and
// answer through its reply. Live window queries pass through `on_window`, which finds the window,
// and then `answer`, which turns the result into JSON or an error. Other window commands read the
// configured windows or give a fixed value. Event subscriptions are kept per connection as sets of
// ids under an event name, guarded by that connection's mutex, while emitted events are handed to
// the app.
Json position_json(PhysicalPosition p) { return {{"x", p.x}, {"y", p.y}}; }
Json size_json(PhysicalSize s) { return {{"width", s.width}, {"height", s.height}}; }

// A monitor without a name gets a null `name`, so the key is present either way.
Json monitor_json(const Monitor& m) {
  return {{"name", m.name ? Json(*m.name) : Json(nullptr)},
          {"position", position_json(m.position)},
          {"size", size_json(m.size)},
          {"workArea", {{"position", position_json(m.work_position)}, {"size", size_json(m.work_size)}}},
          {"scaleFactor", m.scale_factor}};
}

/// Answers a window result: its value as JSON, or its error text.
template <class T, class F>
void answer(Call& call, const WindowResult<T>& result, F to_json) {
  if (!result) return call.reply->err(result.error());
  // For a void result the other branch is not compiled, so callers may pass `nullptr` as
  // `to_json`.
  if constexpr (std::is_void_v<T>) {
    call.reply->ok(nullptr);
  } else {
    call.reply->ok(to_json(*result));
  }
}

// A missing key, a value that is not text and an empty text all come back as "", so callers can
// treat "" as not given.
std::string text_arg(const Call& call, const char* key) {
  auto it = call.args.find(key);
  return it != call.args.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

/// A window command: finds the window named by `label` (the caller's own by default).
PluginCommand on_window(std::function<void(Window&, Call&)> body) {
  return [body = std::move(body)](App& app, Call& call) {
    auto label = text_arg(call, "label");
    auto window = app.get_window(label.empty() ? call.window_label : label);
    if (!window) return call.reply->err("window not found");
    body(*window, call);
  };
}

template <class T>
std::function<Json(const T&)> identity() {
  return [](const T& v) { return Json(v); };
}

// The value is built once, when the plugin is made, and every call gets it whatever its arguments
// are.
PluginCommand constant(Json value) {
  return [value = std::move(value)](App&, Call& call) { call.reply->ok(value); };
}

}  // namespace

Plugin app_plugin() {
  Plugin plugin{"app", {}, {}};
  auto& c = plugin.commands;
  c["version"] = [](App& app, Call& call) { call.reply->ok(app.context().package.version); };
  c["name"] = [](App& app, Call& call) { call.reply->ok(app.context().package.product_name); };
  c["identifier"] = [](App& app, Call& call) { call.reply->ok(app.context().package.identifier); };
  c["shell_version"] = constant("1.0.0");
  c["bundle_type"] = constant(nullptr);
  c["supports_multiple_windows"] = constant(false);
  c["register_listener"] = constant(nullptr);
  c["remove_listener"] = constant(nullptr);
  return plugin;
}

Plugin event_plugin() {
  Plugin plugin{"event", {}, {}};
  auto& c = plugin.commands;
  c["listen"] = [](App& app, Call& call) {
    auto event = text_arg(call, "event");
    if (event.empty()) return call.reply->err("event name missing");
    // The call holds the connection weakly; locking it keeps the subscription map alive until this
    // handler returns.
    auto connection = call.connection.lock();
    if (!connection) return call.reply->err("the page is gone");
    auto id = app.impl().events.next_id();
    {
      // The id is stored before the reply is sent, so the page never holds an id that is not yet
      // registered. The lock is released before replying.
      std::lock_guard lock(connection->subscriptions_mutex);
      connection->subscriptions[event].insert(id);
    }
    call.reply->ok(id);
  };
  // Removing something unknown is no error: a closed connection, an unknown event or an `eventId`
  // such as -1 or "7" changes nothing and still answers null.
  c["unlisten"] = [](App&, Call& call) {
    auto event = text_arg(call, "event");
    auto connection = call.connection.lock();
    auto id_it = call.args.find("eventId");
    if (connection && id_it != call.args.end() && id_it->is_number_unsigned()) {
      std::lock_guard lock(connection->subscriptions_mutex);
      auto it = connection->subscriptions.find(event);
      if (it != connection->subscriptions.end()) {
        it->second.erase(id_it->get<std::uint64_t>());
        // The last id takes its event name with it: with ids {4, 7}, removing 4 leaves {7}, and
        // removing 7 erases the entry. `it` is invalid afterwards.
        if (it->second.empty()) connection->subscriptions.erase(it);
      }
    }
    call.reply->ok(nullptr);
  };
  auto emit = [](App& app, Call& call) {
    auto event = text_arg(call, "event");
    if (event.empty()) return call.reply->err("event name missing");
    // An absent payload is delivered as null. The `contains` test comes first because `[]` on a
    // mutable JSON object would insert the key.
    auto payload = call.args.contains("payload") ? call.args["payload"] : Json(nullptr);
    app.deliver_page_event(event, payload);
    call.reply->ok(nullptr);
  };
  c["emit"] = emit;
  // Shares the handler of `emit`, which reads just `event` and `payload`; a target among the
  // arguments has no effect.
  c["emit_to"] = emit;
  return plugin;
}

Plugin window_plugin() {
  Plugin plugin{"window", {}, {}};
  auto& c = plugin.commands;
  auto pos = [](PhysicalPosition p) { return position_json(p); };
  auto size = [](PhysicalSize s) { return size_json(s); };
  auto flag = identity<bool>();
  // An empty optional means the query worked but found no monitor; it answers null, while a failed
  // query answers an error.
  auto monitor = [](const std::optional<Monitor>& m) { return m ? monitor_json(*m) : Json(nullptr); };
  c["scale_factor"] = on_window([](Window& w, Call& call) { answer(call, w.scale_factor(), identity<double>()); });
  c["inner_position"] = on_window([pos](Window& w, Call& call) { answer(call, w.inner_position(), pos); });
  c["outer_position"] = on_window([pos](Window& w, Call& call) { answer(call, w.outer_position(), pos); });
  c["inner_size"] = on_window([size](Window& w, Call& call) { answer(call, w.inner_size(), size); });
  c["outer_size"] = on_window([size](Window& w, Call& call) { answer(call, w.outer_size(), size); });
  c["is_fullscreen"] = on_window([flag](Window& w, Call& call) { answer(call, w.is_fullscreen(), flag); });
  c["is_maximized"] = on_window([flag](Window& w, Call& call) { answer(call, w.is_maximized(), flag); });
  c["is_minimized"] = on_window([flag](Window& w, Call& call) { answer(call, w.is_minimized(), flag); });
  c["is_visible"] = on_window([flag](Window& w, Call& call) { answer(call, w.is_visible(), flag); });
  c["is_decorated"] = on_window([flag](Window& w, Call& call) { answer(call, w.is_decorated(), flag); });
  c["is_focused"] = on_window([flag](Window& w, Call& call) { answer(call, w.is_focused(), flag); });
  c["title"] = on_window([](Window& w, Call& call) { answer(call, w.title(), identity<std::string>()); });
  c["current_monitor"] = on_window([monitor](Window& w, Call& call) { answer(call, w.current_monitor(), monitor); });
  c["primary_monitor"] = on_window([monitor](Window& w, Call& call) { answer(call, w.primary_monitor(), monitor); });
  c["available_monitors"] = on_window([](Window& w, Call& call) {
    answer(call, w.available_monitors(), [](const std::vector<Monitor>& list) {
      // Starting from an explicit array makes an empty list answer [] instead of null.
      Json out = Json::array();
      for (const auto& m : list) out.push_back(monitor_json(m));
      return out;
    });
  });
  c["set_fullscreen"] = on_window([](Window& w, Call& call) {
    auto value = call.args.find("value");
    // The type is tested first because `get<bool>` throws on anything but a boolean; 1 or "true"
    // is refused here.
    if (value == call.args.end() || !value->is_boolean()) return call.reply->err("set_fullscreen needs a boolean value");
    answer(call, w.set_fullscreen(value->get<bool>()), nullptr);
  });
  // Lists the labels from the configuration, without asking which windows are open.
  c["get_all_windows"] = [](App& app, Call& call) {
    Json labels = Json::array();
    for (const auto& config : app.context().windows) labels.push_back(config.label);
    call.reply->ok(labels);
  };
  // Finds the configuration by label, the caller's own when none is given, and returns the first
  // match or null. The pointer refers into the app's context, so it is used within the call and
  // not kept.
  auto window_config = [](App& app, const Call& call) -> const WindowConfig* {
    auto label = text_arg(call, "label");
    for (const auto& config : app.context().windows)
      if (config.label == (label.empty() ? call.window_label : label)) return &config;
    return nullptr;
  };
  // Makes one command per boolean member of `WindowConfig`, chosen by member pointer. The answer
  // is the configured value, not a query to the window. The inner lambda copies its captures
  // because it outlives `window_plugin`.
  auto config_flag = [window_config](bool WindowConfig::*field) -> PluginCommand {
    return [window_config, field](App& app, Call& call) {
      auto* config = window_config(app, call);
      if (!config) return call.reply->err("window not found");
      call.reply->ok(config->*field);
    };
  };
  c["is_closable"] = config_flag(&WindowConfig::closable);
  c["is_maximizable"] = config_flag(&WindowConfig::maximizable);
  c["is_minimizable"] = config_flag(&WindowConfig::minimizable);
  c["is_resizable"] = config_flag(&WindowConfig::resizable);
  c["is_always_on_top"] = config_flag(&WindowConfig::always_on_top);
  c["is_enabled"] = constant(true);
  c["theme"] = constant(nullptr);
  c["activity_name"] = constant(nullptr);
  c["scene_identifier"] = constant(nullptr);
  c["monitor_from_point"] = constant(nullptr);
  c["internal_toggle_maximize"] = constant(nullptr);
  c["start_dragging"] = constant(nullptr);
  // Answers an error instead of null, so the page cannot mistake the reply for a position.
  c["cursor_position"] = [](App&, Call& call) { call.reply->err("the cursor position is not available"); };
  return plugin;
}

}  // namespace lumora::shell
