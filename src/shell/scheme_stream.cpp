// Streamed scheme bodies: reads on the blocking pool, writes on the connection's executor.
#include "shell/scheme_stream.hpp"

#include <unistd.h>

#include <cerrno>
#include <deque>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace lumora::shell {
namespace {

namespace beast = boost::beast;
namespace net = boost::asio;

/// How long one chunk may wait for the client to take it before the connection is dropped.
constexpr auto kChunkWriteTimeout = std::chrono::seconds(60);

/// One body on its way out. Every member is touched on the stream's executor only; the
/// blocking reads get copies of what they need and post their result back.
class BodyPump : public std::enable_shared_from_this<BodyPump> {
 public:
  BodyPump(App app, std::shared_ptr<void> owner, beast::tcp_stream& stream, StreamedBody body,
           std::function<void(beast::error_code)> done)
      : app_(std::move(app)), owner_(std::move(owner)), stream_(stream), body_(std::move(body)), done_(std::move(done)) {}

  void start() { advance(); }

 private:
  /// Keeps one chunk being written and one read ahead.
  void advance() {
    if (finished_) return;
    while (!reading_ && ready_.size() + (writing_ ? 1 : 0) < 2 && piece_ < body_.pieces.size()) {
      auto& piece = body_.pieces[piece_];
      if (!literal_sent_) {
        literal_sent_ = true;
        if (!piece.bytes.empty()) ready_.push_back(std::move(piece.bytes));
        continue;
      }
      if (file_done_ >= piece.length) {
        ++piece_;
        literal_sent_ = false;
        file_done_ = 0;
        continue;
      }
      read_chunk(piece.offset + file_done_, std::min<std::uint64_t>(kStreamChunkBytes, piece.length - file_done_));
    }
    write_next();
    if (!reading_ && !writing_ && ready_.empty() && piece_ >= body_.pieces.size()) finish({});
  }

  void read_chunk(std::uint64_t offset, std::uint64_t length) {
    reading_ = true;
    app_.spawn_blocking([self = shared_from_this(), file = body_.file, offset, length] {
      std::string chunk(length, '\0');
      std::size_t done = 0;
      int error = 0;
      while (done < chunk.size()) {
        auto n = ::pread(file->fd(), chunk.data() + done, chunk.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      net::post(self->stream_.get_executor(), [self, chunk = std::move(chunk), done, error]() mutable {
        self->on_read(std::move(chunk), done, error);
      });
    });
  }

  void on_read(std::string chunk, std::size_t got, int error) {
    reading_ = false;
    if (finished_) return;
    // The length was announced in the headers: a file that shrank or failed cannot keep it.
    if (error != 0 || got != chunk.size())
      return finish(beast::error_code(error != 0 ? error : EIO, beast::system_category()));
    file_done_ += got;
    ready_.push_back(std::move(chunk));
    advance();
  }

  void write_next() {
    if (writing_ || ready_.empty()) return;
    writing_ = true;
    // The chunk in flight lives outside the queue, which `finish` may clear meanwhile.
    in_flight_ = std::move(ready_.front());
    ready_.pop_front();
    stream_.expires_after(kChunkWriteTimeout);
    net::async_write(stream_, net::buffer(in_flight_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      if (self->finished_) return;
      if (ec) return self->finish(ec);
      self->advance();
    });
  }

  void finish(beast::error_code ec) {
    if (finished_) return;
    finished_ = true;
    ready_.clear();
    auto done = std::move(done_);
    done(ec);
  }

  App app_;
  std::shared_ptr<void> owner_;  ///< keeps the connection, and so `stream_`, alive
  beast::tcp_stream& stream_;
  StreamedBody body_;
  std::function<void(beast::error_code)> done_;
  std::deque<std::string> ready_;
  std::string in_flight_;
  std::size_t piece_ = 0;
  bool literal_sent_ = false;
  std::uint64_t file_done_ = 0;
  bool reading_ = false, writing_ = false, finished_ = false;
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

void write_streamed_body(App app, std::shared_ptr<void> owner, beast::tcp_stream& stream, StreamedBody body,
                         std::function<void(beast::error_code)> done) {
  std::make_shared<BodyPump>(std::move(app), std::move(owner), stream, std::move(body), std::move(done))->start();
}

}  // namespace lumora::shell
