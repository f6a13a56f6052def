// Scheme answers on the wire: the head written by hand, the body sent from the blocking pool
// with non-blocking send(2) and sendfile(2), and a wait on the connection's executor whenever
// the socket is full.
#include "shell/scheme_stream.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <cerrno>
#include <ctime>

#include <boost/asio/post.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

namespace lumora::shell {
namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

/// How long the client may leave the socket full before the connection is dropped.
constexpr auto kWriteTimeout = std::chrono::seconds(60);

/// A client that went away makes sendfile(2) raise SIGPIPE, which would end the process:
/// the signal is blocked around the run and a pending one taken back.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlocked() {
    const timespec zero{};
    while (sigtimedwait(&pipe_, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

 private:
  sigset_t pipe_, old_;
};

/// How a run of writes ended.
enum class Outcome { done, socket_full, more, failed };

/// One answer on its way out. It is owned by one thread at a time: a pool thread while it
/// writes, the stream's executor while it waits; each hand-over goes through a post.
class BodyPump : public std::enable_shared_from_this<BodyPump> {
 public:
  BodyPump(App app, std::shared_ptr<void> owner, beast::tcp_stream& stream, StreamedBody body,
           std::function<void(beast::error_code)> done)
      : app_(std::move(app)),
        owner_(std::move(owner)),
        stream_(stream),
        body_(std::move(body)),
        done_(std::move(done)) {}

  /// On the pool: writes until the body is out, the socket is full, an error, or the run's share.
  void run() {
    const int socket = stream_.socket().native_handle();
    // Neither call may wait on the client: a full socket ends the run instead.
    ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL) | O_NONBLOCK);
    Outcome outcome = write_some(socket);
    auto self = shared_from_this();
    switch (outcome) {
      case Outcome::done: return net::post(stream_.get_executor(), [self] { self->finish({}); });
      case Outcome::failed: return net::post(stream_.get_executor(), [self] { self->finish(self->error_); });
      case Outcome::more: return app_.spawn_blocking([self] { self->run(); });
      case Outcome::socket_full: return net::post(stream_.get_executor(), [self] { self->wait_writable(); });
    }
  }

 private:
  Outcome write_some(int socket) {
    SigpipeBlocked guard;
    std::uint64_t budget = kStreamRunBytes;
    while (piece_ < body_.pieces.size()) {
      const auto& piece = body_.pieces[piece_];
      if (budget == 0) return Outcome::more;
      ssize_t n;
      if (done_in_piece_ < piece.bytes.size()) {
        n = ::send(socket, piece.bytes.data() + done_in_piece_, piece.bytes.size() - done_in_piece_,
                   MSG_NOSIGNAL | MSG_DONTWAIT);
      } else if (const std::uint64_t sent = done_in_piece_ - piece.bytes.size(); sent < piece.length) {
        auto at = static_cast<off_t>(piece.offset + sent);
        n = ::sendfile(socket, body_.file->fd(), &at,
                       static_cast<std::size_t>(std::min<std::uint64_t>(piece.length - sent, budget)));
        if (n == 0) return fail(EIO);  // the file is shorter than the length announced
      } else {
        ++piece_;
        done_in_piece_ = 0;
        continue;
      }
      if (n > 0) {
        done_in_piece_ += static_cast<std::uint64_t>(n);
        budget -= std::min<std::uint64_t>(budget, static_cast<std::uint64_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Outcome::socket_full;
      return fail(errno);
    }
    return Outcome::done;
  }

  Outcome fail(int error) {
    error_ = beast::error_code(error, beast::system_category());
    return Outcome::failed;
  }

  /// On the stream's executor: waits until the socket takes more, then goes on from the pool.
  void wait_writable() {
    // The socket may have drained between the pool's last write and now, and that edge went to
    // no waiter. A look now catches it; a later one reaches the wait, since this thread only
    // gathers socket events after this handler returns (and the look, finding the socket full,
    // asks the kernel to report the next drain).
    pollfd ready{stream_.socket().native_handle(), POLLOUT, 0};
    if (::poll(&ready, 1, 0) == 1 && (ready.revents & POLLOUT) != 0)
      return app_.spawn_blocking([self = shared_from_this()] { self->run(); });
    stream_.expires_after(kWriteTimeout);
    stream_.socket().async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->finish(ec);
      self->app_.spawn_blocking([self] { self->run(); });
    });
  }

  void finish(beast::error_code ec) {
    auto done = std::move(done_);
    done_ = nullptr;
    if (done) done(ec);
  }

  App app_;
  std::shared_ptr<void> owner_;  ///< keeps the connection, and so `stream_`, alive
  beast::tcp_stream& stream_;
  StreamedBody body_;
  std::function<void(beast::error_code)> done_;
  std::size_t piece_ = 0;
  std::uint64_t done_in_piece_ = 0;  ///< bytes of the current piece sent: its literal bytes, then its file range
  beast::error_code error_;
};

}  // namespace

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint64_t StreamedBody::size() const {
  std::uint64_t total = 0;
  for (const auto& piece : pieces) total += piece.bytes.size() + piece.length;
  return total;
}

StreamedBody scheme_answer_body(SchemeResponse answer, bool head, unsigned version, bool keep_alive) {
  StreamedBody body;
  if (answer.stream) {
    body = std::move(*answer.stream);
  } else if (!answer.body.empty()) {
    body.pieces.push_back({std::move(answer.body), 0, 0});
  }
  const std::uint64_t size = body.size();
  const auto status = static_cast<beast::http::status>(answer.status);
  std::string text = fmt::format("HTTP/{}.{} {} {}\r\n", version / 10, version % 10, answer.status,
                                 std::string_view(beast::http::obsolete_reason(status)));
  bool has_length = false;
  for (auto& [name, value] : answer.headers) {
    if (beast::iequals(name, "content-length")) {
      has_length = true;
      if (!head) value = std::to_string(size);
    }
    text += name + ": " + value + "\r\n";
  }
  if (!has_length) text += fmt::format("content-length: {}\r\n", size);
  if (!keep_alive && version >= 11) text += "Connection: close\r\n";
  if (keep_alive && version < 11) text += "Connection: keep-alive\r\n";
  text += "\r\n";
  if (head) body.pieces.clear();
  body.pieces.insert(body.pieces.begin(), StreamedBody::Piece{std::move(text), 0, 0});
  return body;
}

void write_streamed_body(App app, std::shared_ptr<void> owner, beast::tcp_stream& stream, StreamedBody body,
                         std::function<void(beast::error_code)> done) {
  std::make_shared<BodyPump>(std::move(app), std::move(owner), stream, std::move(body), std::move(done))->run();
}

}  // namespace lumora::shell
