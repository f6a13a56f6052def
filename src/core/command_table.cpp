// The command table's dispatch: exact name lookup, then the command's reader and body where its kind
// (and, for async commands, its pool) says.
#include "core/command_table.hpp"

#include <fmt/format.h>

namespace lumora {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// Passes its own sentence to invalid_args as the reason, so key and command each appear twice: key
// `path` of command `open` gives "invalid args `path` for command `open`: command open expected a
// value for key path but ...".
std::string bytes_payload_error(std::string_view key, std::string_view command) {
  return invalid_args(key, command,
                      fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                  command, key));
}

// Words the mismatch from the value's actual JSON type: 42 with expected "a string" gives "invalid
// type: integer `42`, expected a string". Arrays and objects are named by kind only, so their
// content never swells the message.
std::string json_type_mismatch(const Json& value, std::string_view expected) {
  std::string found;
  switch (value.type()) {
    case Json::value_t::null: found = "null"; break;
    case Json::value_t::boolean: found = fmt::format("boolean `{}`", value.get<bool>()); break;
    // dump supplies the quotes and escapes. The replace handler matters because the default one
    // throws on invalid UTF-8, which would lose the message being built.
    case Json::value_t::string: found = fmt::format("string {}", value.dump(-1, ' ', false, Json::error_handler_t::replace)); break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: found = fmt::format("integer `{}`", value.dump()); break;
    case Json::value_t::number_float: found = fmt::format("floating point `{}`", value.dump()); break;
    case Json::value_t::array: found = "sequence"; break;
    case Json::value_t::object: found = "map"; break;
    default: found = "value"; break;
  }
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

void CommandTable::add(std::string name, CommandKind kind, Runner run, TaskPool pool, std::vector<ArgInfo> args) {
  // On a duplicate name emplace keeps the first entry and `it` points at it, so the message below
  // can read the name from there after `name` was moved from.
  auto [it, inserted] = entries_.emplace(std::move(name), Entry{kind, std::move(run), pool, std::move(args)});
  // Two subsystems declaring one name is a programming error found at start-up.
  if (!inserted) throw std::logic_error("command declared twice: " + it->first);
}

std::optional<CommandKind> CommandTable::kind_of(std::string_view name) const {
  auto it = entries_.find(std::string(name));
  if (it == entries_.end()) return std::nullopt;
  return it->second.kind;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [name, entry] : entries_) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<ArgInfo> CommandTable::args_of(std::string_view name) const {
  auto it = entries_.find(std::string(name));
  if (it == entries_.end()) return {};
  return it->second.args;
}

// Empty for an unknown name and also for a sync or blocking command, whose stored pool plays no
// part in dispatch.
std::optional<TaskPool> CommandTable::task_pool_of(std::string_view name) const {
  auto it = entries_.find(std::string(name));
  if (it == entries_.end() || it->second.kind != CommandKind::async) return std::nullopt;
  return it->second.pool;
}

// True means the name was found, not that the command succeeded or has finished. False leaves the
// call unanswered, so the reply is up to the caller.
bool CommandTable::dispatch(shell::App& app, shell::Call& call) const {
  auto it = entries_.find(call.name);
  if (it == entries_.end()) return false;
  const Entry& entry = it->second;
  // Holds the entry by reference, and the copies given to spawned tasks still point into entries_.
  // The table must therefore outlive those tasks, with the entry left in place.
  auto run_guarded = [&entry](shell::App& a, shell::Call& c) {
    try {
      entry.run(a, c);
    } catch (const std::exception& e) {
      // A broken invariant inside a body becomes the call's error answer.
      c.reply->err(e.what());
    }
  };
  switch (entry.kind) {
    case CommandKind::sync:
      run_guarded(app, call);
      break;
    case CommandKind::async:
      if (entry.pool == TaskPool::wait)
        app.spawn_waiting([app, call, run_guarded]() mutable { run_guarded(app, call); });
      else
        app.spawn([app, call, run_guarded]() mutable { run_guarded(app, call); });
      break;
    case CommandKind::blocking:
      app.spawn_blocking([app, call, run_guarded]() mutable { run_guarded(app, call); });
      break;
  }
  return true;
}

}  // namespace lumora
