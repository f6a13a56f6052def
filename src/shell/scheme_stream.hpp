// Sending a scheme answer's streamed body: the file is read on the blocking pool, chunk by chunk,
// and each chunk is written to the socket as it arrives.
#pragma once

#include <functional>

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "shell/shell.hpp"

namespace lumora::shell {

/// The size of one read of a streamed body.
inline constexpr std::size_t kStreamChunkBytes = 256 * 1024;

/// Sends every piece of `body` on `stream`. File bytes are read on the blocking pool, at most
/// one chunk ahead of the one being written, so a body holds at most three chunks in memory
/// whatever its size. Call on the stream's executor; `done` runs there once, with the first
/// write or read error (a file that ends early counts as one) or with success. `owner` keeps
/// the stream alive until the last read has come back.
void write_streamed_body(App app, std::shared_ptr<void> owner, boost::beast::tcp_stream& stream, StreamedBody body,
                         std::function<void(boost::beast::error_code)> done);

}  // namespace lumora::shell
