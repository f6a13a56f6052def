// Events: the native listeners of page events and the pages' subscriptions to native events.
#include "shell/app_impl.hpp"
#include "shell/json_text.hpp"

namespace lumora::shell {

// Delivers events in two directions: to native callbacks kept by id, and to the page connections
// held as weak references. One mutex guards both collections, and it is released before a callback
// runs or a frame is sent, so a listener may itself listen, unlisten or raise another event
// without a deadlock. Native delivery works on copies of the matching callbacks. Page delivery
// first picks the subscribed connections, then builds the frame text once and shares it between
// them.
ListenerId EventHub::listen(std::string event, EventCallback callback, bool once) {
  auto id = next_id();
  std::lock_guard lock(mutex_);
  listeners_.emplace(id, Listener{std::move(event), std::move(callback), once});
  return id;
}

// An unknown or already removed id is ignored. A callback that run_native has already copied can
// still run after this returns.
void EventHub::unlisten(ListenerId id) {
  std::lock_guard lock(mutex_);
  listeners_.erase(id);
}

void EventHub::run_native(const std::string& event, const Json& payload) {
  std::vector<EventCallback> due;
  {
    std::lock_guard lock(mutex_);
    for (auto it = listeners_.begin(); it != listeners_.end();) {
      if (it->second.event != event) {
        ++it;
        continue;
      }
      due.push_back(it->second.callback);
      // A one-time listener is gone before it runs, so a second event never reaches it.
      it = it->second.once ? listeners_.erase(it) : std::next(it);
    }
  }
  for (auto& callback : due) {
    // A std::exception from one listener is logged here, so the listeners after it still run.
    try {
      callback(payload);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[event] listener of %s failed: %s\n", event.c_str(), e.what());
    }
  }
}

void EventHub::add_connection(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mutex_);
  connections_.push_back(connection);
}

void EventHub::remove_connection(const Connection* connection) {
  std::lock_guard lock(mutex_);
  std::erase_if(connections_, [&](const std::weak_ptr<Connection>& weak) {
    auto live = weak.lock();
    // Entries whose connection is already gone are swept out along with the one asked for.
    return !live || live.get() == connection;
  });
}

void EventHub::send_to_pages(std::string_view event, const Json& payload) {
  send_frame(event, [&] {
    Json frame = {{"event", event}, {"payload", payload}};
    return json_text(frame);
  });
}

void EventHub::send_to_pages(std::string_view event, const nlohmann::ordered_json& payload) {
  send_frame(event, [&] {
    nlohmann::ordered_json frame = {{"event", event}, {"payload", payload}};
    return json_text(frame);
  });
}

void EventHub::send_frame(std::string_view event, const std::function<std::string()>& frame) {
  std::vector<std::shared_ptr<Connection>> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& weak : connections_) {
      auto connection = weak.lock();
      if (!connection) continue;
      // Lock order is the hub's mutex first, then the connection's subscriptions; taking them the
      // other way round elsewhere could deadlock.
      std::lock_guard sub_lock(connection->subscriptions_mutex);
      auto it = connection->subscriptions.find(std::string(event));
      if (it != connection->subscriptions.end() && !it->second.empty()) targets.push_back(connection);
    }
  }
  // The frame is a callable so that an event without subscribers costs no JSON writing.
  if (targets.empty()) return;
  auto text = std::make_shared<const std::string>(frame());
  for (auto& connection : targets) connection->send_text(text);
}

}  // namespace lumora::shell
