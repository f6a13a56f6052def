// The WebSocket of one page: calls in, answers and events out.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>

#include "shell/shell.hpp"

namespace lumora::shell {

/// Deepest nesting of arrays and objects a frame from the page may carry.
inline constexpr std::size_t kMaxIpcNesting = 512;

/// One frame from the page, read.
struct IpcFrame {
  enum class Kind { call, event } kind = Kind::call;
  std::string name;                  ///< the command, or the event the page emits
  std::string id_json;               ///< a call's id as JSON text, echoed in its answer
  Json payload = Json::object();     ///< a call's argument object, or the event's payload
  bool bytes_payload = false;        ///< the call came as a binary frame with a raw byte body
  bool packed_answers = false;       ///< the call's "packed" is true: the page decodes packed answers
  std::string bytes;                 ///< that body
  std::optional<std::string> error;  ///< a call that must be answered with this error, unrun
};

/// Reads a text or binary frame; nothing for a frame that is neither a call nor an event.
/// Any thread; never throws.
std::optional<IpcFrame> parse_ipc_frame(bool binary, std::string_view data);

/// True when no array or object in the JSON text nests deeper than `limit` (strings skipped).
bool json_nesting_within(std::string_view text, std::size_t limit);

/// Accepts the upgrade and serves the socket until the page goes.
void start_ipc_socket(App app, boost::asio::ip::tcp::socket socket,
                      boost::beast::http::request<boost::beast::http::string_body> upgrade);

/// The answer frame of call `id_json` ("{"id":…,"ok":…}" or "{"id":…,"err":…}").
std::string answer_frame(const std::string& id_json, bool ok, const std::string& payload);

}  // namespace lumora::shell
