// The WebSocket of one page: calls in, answers and events out.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>

#include "shell/shell.hpp"

namespace lumora::shell {

/// Accepts the upgrade and serves the socket until the page goes.
void start_ipc_socket(App app, boost::asio::ip::tcp::socket socket,
                      boost::beast::http::request<boost::beast::http::string_body> upgrade);

/// The answer frame of call `id_json` ("{"id":…,"ok":…}" or "{"id":…,"err":…}").
std::string answer_frame(const std::string& id_json, bool ok, const std::string& payload);

}  // namespace lumora::shell
