// The command table: each command declared once with its arguments and its typed body.
//
// A body is a plain function taking typed parameters and returning
// `std::expected<T, std::string>`. Turning the call's JSON into parameters and
// the result back into JSON happens here, once, for every command:
//
//   table.sync("video_diag_client_log", video_diag_client_log,
//              Arg<std::string>{"tag"}, Arg<std::string>{"message"});
//
// Parameters are read in declaration order; the first failure answers
// "invalid args `{key}` for command `{name}`: {reason}" and the body does not run.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/shell.hpp"

namespace lumora {

using Json = nlohmann::json;
/// Answers keep the field order of their records.
using OrderedJson = nlohmann::ordered_json;
template <class T>
using Result = std::expected<T, std::string>;

/// Describes why a JSON value is not of the wanted type ("invalid type: string \"x\", expected u32").
std::string json_type_mismatch(const Json& value, std::string_view expected);

/// An answer already written as JSON text: sent as it is, without building a JSON tree
/// first. For the few answers that can be very large (whole-library lists).
///
/// With `packed` the text is the packed form of the value instead, for a caller that takes it
/// (a `PackedAnswers` parameter tells). The value is a list of `count` records (JSON objects)
/// with the same `keys` in the same order; their fields follow one another in `values`, each
/// written as its letter in `codes` (one a key) says:
/// - 'v': one value, as it stands;
/// - 'p': a text as two values: an index into `prefixes` and the rest, the text being the
///   prefix followed by the rest;
/// - 'n': one value, where 0 stands for the rest of the record's first 'p' text;
/// - 'l': a list of texts: their number, then each text as 'p' writes one.
/// `{"keys":[...],"codes":"...","count":N,"prefixes":[...],"values":[...]}`.
struct RawJson {
  std::string text;
  bool packed = false;
};

/// Converts one JSON value to an argument type. Specialise for records.
template <class T>
struct ArgCodec;

template <>
struct ArgCodec<std::string> {
  static Result<std::string> read(const Json& v) {
    if (!v.is_string()) return std::unexpected(json_type_mismatch(v, "a string"));
    return v.get<std::string>();
  }
};

template <>
struct ArgCodec<bool> {
  static Result<bool> read(const Json& v) {
    if (!v.is_boolean()) return std::unexpected(json_type_mismatch(v, "a boolean"));
    return v.get<bool>();
  }
};

/// The name of an integer type in mismatch texts ("u32", "i64").
template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else return "i64";
}

/// Only JSON integers in the type's range are taken: 1.0, -1 for unsigned and
/// values above the maximum are refused.
template <class T>
  requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
struct ArgCodec<T> {
  static Result<T> read(const Json& v) {
    constexpr auto name = integer_name<T>();
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return std::unexpected("invalid value: integer `" + std::to_string(u) + "`, expected " + std::string(name));
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      auto i = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        // Parsed text holds non-negative integers as unsigned; a value built in code may hold
        // them as signed. Either way only the sign and the range decide.
        if (i < 0 || static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          return std::unexpected("invalid value: integer `" + std::to_string(i) + "`, expected " + std::string(name));
        return static_cast<T>(i);
      } else {
        if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max())
          return std::unexpected("invalid value: integer `" + std::to_string(i) + "`, expected " + std::string(name));
        return static_cast<T>(i);
      }
    }
    return std::unexpected(json_type_mismatch(v, name));
  }
};

template <class T>
struct ArgCodec<std::vector<T>> {
  static Result<std::vector<T>> read(const Json& v) {
    if (!v.is_array()) return std::unexpected(json_type_mismatch(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& element : v) {
      auto item = ArgCodec<T>::read(element);
      if (!item) return std::unexpected(item.error());
      out.push_back(std::move(*item));
    }
    return out;
  }
};

/// What a parameter reader sees of the call.
struct CallView {
  std::string_view command;
  const Json& args;
  bool bytes_payload;
  shell::App& app;
  bool packed_answers = false;  ///< the caller takes the packed form of a `RawJson` answer
};

/// "invalid args `{key}` for command `{name}`: {reason}".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

/// The failure of a JSON argument when the call carried a raw byte body instead.
std::string bytes_payload_error(std::string_view key, std::string_view command);

/// A required JSON argument of type T under `key`.
template <class T>
struct Arg {
  std::string_view key;
  using type = T;
  Result<T> read(const CallView& call) const {
    if (call.bytes_payload) return std::unexpected(bytes_payload_error(key, call.command));
    auto it = call.args.find(key);
    if (it == call.args.end())
      return std::unexpected(invalid_args(
          key, call.command, "command " + std::string(call.command) + " missing required key " + std::string(key)));
    auto value = ArgCodec<T>::read(*it);
    if (!value) return std::unexpected(invalid_args(key, call.command, value.error()));
    return value;
  }
};

/// An optional JSON argument: absent when the key is missing or its value is null.
template <class T>
struct Opt {
  std::string_view key;
  using type = std::optional<T>;
  Result<std::optional<T>> read(const CallView& call) const {
    if (call.bytes_payload) return std::unexpected(bytes_payload_error(key, call.command));
    auto it = call.args.find(key);
    if (it == call.args.end() || it->is_null()) return std::optional<T>{};
    auto value = ArgCodec<T>::read(*it);
    if (!value) return std::unexpected(invalid_args(key, call.command, value.error()));
    return std::optional<T>(std::move(*value));
  }
};

/// The application handle, supplied by the shell.
struct AppParam {
  using type = shell::App*;
  Result<shell::App*> read(const CallView& call) const { return &call.app; }
};

/// Whether the caller takes a `RawJson` answer in the packed form: not an argument of the page's,
/// a property of the call's road.
struct PackedAnswers {
  using type = bool;
  Result<bool> read(const CallView& call) const { return call.packed_answers; }
};

/// Managed state of type T as a parameter of its own, looked up by type.
template <class T>
struct StateParam {
  std::string_view key;
  using type = std::shared_ptr<T>;
  Result<std::shared_ptr<T>> read(const CallView& call) const {
    auto value = call.app.state().template try_get<T>();
    if (!value)
      return std::unexpected("state not managed for field `" + std::string(key) + "` on command `" +
                             std::string(call.command) + "`. You must call `.manage()` before using this command");
    return value;
  }
};

/// One JSON argument of a command as declared: its key and whether the call must give it.
struct ArgInfo {
  std::string key;
  bool required = true;
};

template <class P>
struct ArgInfoOf {
  static std::optional<ArgInfo> of(const P&) { return std::nullopt; }
};
template <class T>
struct ArgInfoOf<Arg<T>> {
  static std::optional<ArgInfo> of(const Arg<T>& p) { return ArgInfo{std::string(p.key), true}; }
};
template <class T>
struct ArgInfoOf<Opt<T>> {
  static std::optional<ArgInfo> of(const Opt<T>& p) { return ArgInfo{std::string(p.key), false}; }
};

/// Where a command's body runs.
enum class CommandKind {
  sync,   ///< on the dispatch thread, one call at a time, answered before the next call
  async,  ///< a task on the shared task runtime
  blocking,  ///< a task whose whole body is blocking work: runs on the blocking pool
};

/// The pool an async command's task runs on.
enum class TaskPool {
  shared,  ///< the shared task runtime (one thread per core)
  wait,    ///< the wait pool: bodies that spend their time waiting on other workers
};

/// The table of every command, filled by the subsystems' `register_commands`.
class CommandTable {
 public:
  template <class F, class... Ps>
  void sync(std::string name, F body, Ps... params) {
    auto args = describe(params...);
    add(std::move(name), CommandKind::sync, make_runner(std::move(body), std::move(params)...), TaskPool::shared,
        std::move(args));
  }
  template <class F, class... Ps>
  void async(std::string name, F body, Ps... params) {
    auto args = describe(params...);
    add(std::move(name), CommandKind::async, make_runner(std::move(body), std::move(params)...), TaskPool::shared,
        std::move(args));
  }
  template <class F, class... Ps>
  void blocking(std::string name, F body, Ps... params) {
    auto args = describe(params...);
    add(std::move(name), CommandKind::blocking, make_runner(std::move(body), std::move(params)...), TaskPool::shared,
        std::move(args));
  }
  /// An async command whose body mostly waits (a per-key lock, another worker's reply, a child
  /// process): its task runs on the wait pool, so its waits never hold a thread of the shared
  /// task runtime that short async commands need. It stays an async command in every other way.
  template <class F, class... Ps>
  void async_waiting(std::string name, F body, Ps... params) {
    auto args = describe(params...);
    add(std::move(name), CommandKind::async, make_runner(std::move(body), std::move(params)...), TaskPool::wait,
        std::move(args));
  }

  /// The command handler: answers a known command and returns true; returns
  /// false for any other name (the shell then answers "Command {name} not found").
  bool dispatch(shell::App& app, shell::Call& call) const;

  bool contains(std::string_view name) const { return entries_.contains(std::string(name)); }
  std::size_t size() const { return entries_.size(); }
  std::optional<CommandKind> kind_of(std::string_view name) const;
  /// The pool of an async command's task; nothing for other kinds and unknown names.
  std::optional<TaskPool> task_pool_of(std::string_view name) const;
  /// Every command's name, in byte order.
  std::vector<std::string> names() const;
  /// The JSON arguments of a command in declaration order; empty for an unknown name.
  std::vector<ArgInfo> args_of(std::string_view name) const;

 private:
  using Runner = std::function<void(shell::App&, shell::Call&)>;
  struct Entry {
    CommandKind kind;
    Runner run;
    TaskPool pool = TaskPool::shared;
    std::vector<ArgInfo> args;
  };
  void add(std::string name, CommandKind kind, Runner run, TaskPool pool, std::vector<ArgInfo> args);

  template <class... Ps>
  static std::vector<ArgInfo> describe(const Ps&... params) {
    std::vector<ArgInfo> out;
    (
        [&] {
          if (auto info = ArgInfoOf<Ps>::of(params)) out.push_back(std::move(*info));
        }(),
        ...);
    return out;
  }

  template <class F, class... Ps>
  static Runner make_runner(F body, Ps... params) {
    return [body = std::move(body), params = std::make_tuple(std::move(params)...)](shell::App& app,
                                                                                    shell::Call& call) {
      CallView view{call.name, call.args, call.bytes_payload, app, call.reply && call.reply->accepts_packed()};
      std::tuple<typename Ps::type...> values;
      std::optional<std::string> failure;
      read_all(view, params, values, failure, std::index_sequence_for<Ps...>{});
      if (failure) return call.reply->err(std::move(*failure));
      answer(*call.reply, invoke_body<Ps...>(body, values, std::index_sequence_for<Ps...>{}));
    };
  }

  template <class... Ps, class F, class Values, std::size_t... I>
  static decltype(auto) invoke_body(const F& body, Values& values, std::index_sequence<I...>) {
    return body(pass<Ps>(std::get<I>(values))...);
  }
  /// What the body receives for a parameter: the application handle by reference, the rest by value.
  template <class P>
  static decltype(auto) pass(typename P::type& value) {
    if constexpr (std::is_same_v<P, AppParam>) {
      return *value;
    } else {
      return std::move(value);
    }
  }

  template <class Tuple, class Values, std::size_t... I>
  static void read_all(const CallView& view, const Tuple& params, Values& values,
                       std::optional<std::string>& failure, std::index_sequence<I...>) {
    // Reads in declaration order and stops at the first failure.
    (void)((read_one(view, std::get<I>(params), std::get<I>(values), failure)) && ...);
  }
  template <class P, class V>
  static bool read_one(const CallView& view, const P& param, V& out, std::optional<std::string>& failure) {
    auto value = param.read(view);
    if (!value) {
      failure = std::move(value.error());
      return false;
    }
    out = std::move(*value);
    return true;
  }

  template <class T>
  static void answer(shell::Responder& reply, Result<T> result) {
    if (!result) return reply.err(std::move(result.error()));
    if constexpr (std::is_void_v<T>) {
      reply.ok(Json(nullptr));
    } else if constexpr (std::is_same_v<T, RawJson>) {
      if (result->packed) reply.ok_packed(std::move(result->text));
      else reply.ok_raw(std::move(result->text));
    } else {
      reply.ok_ordered(OrderedJson(std::move(*result)));
    }
  }

  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace lumora
