// Sending a scheme answer: its head, literal bytes and file ranges go out from the blocking
// pool (file ranges by sendfile(2), straight from the page cache), so no body is ever held in
// memory whatever its size, and the connections' thread only waits for a full socket to drain.
#pragma once

#include <functional>

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "shell/shell.hpp"

namespace lumora::shell {

/// The most one run on the blocking pool sends before it hands its thread back.
inline constexpr std::uint64_t kStreamRunBytes = 8 * 1024 * 1024;

/// The whole answer as pieces to send: the status line and headers first (the handler's, as
/// given and in order, then the framing: a content-length from the body when the handler gave
/// none, and the connection header), then the body unless the request was a HEAD. A GET's
/// content-length is always its body's; a HEAD keeps the one the handler announced.
StreamedBody scheme_answer_body(SchemeResponse answer, bool head, unsigned version, bool keep_alive);

/// Sends every piece of `body` on `stream`. Call it on a thread of the blocking pool while no
/// other operation uses the stream: it writes until the socket is full, then waits on the
/// stream's executor until it takes more and goes on from the pool. `done` runs on the
/// stream's executor once, with the first error (a file that ends early counts as one) or with
/// success; `owner` keeps the stream alive until then.
void write_streamed_body(App app, std::shared_ptr<void> owner, boost::beast::tcp_stream& stream, StreamedBody body,
                         std::function<void(boost::beast::error_code)> done);

}  // namespace lumora::shell
