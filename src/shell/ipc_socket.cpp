// The WebSocket of one page: reads calls and emits, writes answers and events in order.
#include "shell/ipc_socket.hpp"
#include "shell/json_text.hpp"

#include <malloc.h>

#include <array>
#include <deque>
#include <mutex>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "shell/app_impl.hpp"
#include "shell/call_json.hpp"

namespace lumora::shell {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;

/// An answer at least this long is followed by handing freed memory back to the system.
constexpr std::size_t kGiveBackAfterBytes = 4u << 20;

/// Largest frame a page may send: arguments are small, a raw body may carry an image.
constexpr std::size_t max_frame = 256 * 1024 * 1024;

class IpcSocket final : public Connection, public std::enable_shared_from_this<IpcSocket> {
 public:
  IpcSocket(App app, net::ip::tcp::socket socket) : app_(std::move(app)), ws_(std::move(socket)) {}

  void run(beast::http::request<beast::http::string_body> upgrade) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(max_frame);
    // An answer goes out as one frame: cut into frames of the stream's 4 KB write buffer, a
    // 15 MB list took thousands of writes here and as many frames for the page to join.
    ws_.auto_fragment(false);
    ws_.async_accept(upgrade, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->app_.impl().events.add_connection(self);
      self->read_next();
    });
  }

  void send_text(std::shared_ptr<const std::string> frame) override { queue(Outgoing{{}, std::move(frame), {}}); }

  /// Queues the answer of call `id_json`. A success's JSON text is written as it stands,
  /// between the frame's head and tail: a large answer is not copied into a frame of its own.
  void send_answer(const std::string& id_json, bool ok, std::string payload) {
    if (!ok) {
      queue(Outgoing{{}, std::make_shared<const std::string>(answer_frame(id_json, false, payload)), {}});
      return;
    }
    send_value(id_json, ",\"ok\":", std::move(payload));
  }

  /// A success in the packed form: `{"id":ID,"packed":TEXT}`.
  void send_packed(const std::string& id_json, std::string packed_text) {
    send_value(id_json, ",\"packed\":", std::move(packed_text));
  }

 private:
  void read_next() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      bool binary = self->ws_.got_binary();
      auto data = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      self->on_frame(binary, std::move(data));
      self->read_next();
    });
  }

  /// `{"id":ID` and `key` as the head of one frame, `text` as its body.
  void send_value(const std::string& id_json, std::string_view key, std::string text) {
    std::string head;
    head.reserve(id_json.size() + 16);
    head += "{\"id\":";
    head += id_json;
    head += key;
    queue(Outgoing{std::move(head), std::make_shared<const std::string>(std::move(text)), "}"});
  }

  /// One text frame waiting to be written: `head`, then `body`, then `tail`.
  struct Outgoing {
    std::string head;
    std::shared_ptr<const std::string> body;
    std::string_view tail;
  };

  void queue(Outgoing frame) {
    // Frames from any thread join one queue; only the first of a burst wakes
    // the network thread, which then writes the whole queue in order.
    {
      std::lock_guard lock(outbox_mutex_);
      if (closed_) return;
      outbox_.push_back(std::move(frame));
      if (writing_) return;
      writing_ = true;
    }
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->write_next(); });
  }

  /// Writes the front frame; runs on the socket's strand only.
  void write_next() {
    auto frame = std::make_shared<Outgoing>();
    {
      std::lock_guard lock(outbox_mutex_);
      if (outbox_.empty() || closed_) {
        writing_ = false;
        return;
      }
      *frame = std::move(outbox_.front());
      outbox_.pop_front();
    }
    ws_.text(true);
    const std::array<net::const_buffer, 3> pieces = {net::buffer(frame->head), net::buffer(*frame->body),
                                                     net::buffer(frame->tail)};
    ws_.async_write(pieces, [self = shared_from_this(), frame](beast::error_code ec, std::size_t) mutable {
      if (ec) return self->close();
      // A large answer's text, and the buffers it was built in, are free once it is out; the
      // allocator keeps freed memory of that size in its arenas unless asked to give it back.
      const bool large = frame->body && frame->body->size() >= kGiveBackAfterBytes;
      frame.reset();
      if (large) malloc_trim(0);
      self->write_next();
    });
  }

  void close() {
    {
      std::lock_guard lock(outbox_mutex_);
      if (closed_) return;
      closed_ = true;
      outbox_.clear();
    }
    app_.impl().events.remove_connection(this);
  }

  void on_frame(bool binary, std::string data) {
    auto frame = parse_ipc_frame(binary, data);
    if (!frame) return;
    if (frame->kind == IpcFrame::Kind::event) {
      app_.deliver_page_event(frame->name, frame->payload);
      return;
    }
    if (frame->error) return send_answer(frame->id_json, false, *frame->error);
    Call call;
    call.name = std::move(frame->name);
    if (!binary) call.args = std::move(frame->payload);
    call.bytes_payload = frame->bytes_payload;
    call.bytes = std::move(frame->bytes);
    call.connection = weak_from_this();
    auto answer = [weak = weak_from_this(), id_json = frame->id_json](bool ok, std::string payload) {
      if (auto self = weak.lock()) self->send_answer(id_json, ok, std::move(payload));
    };
    if (frame->packed_answers) {
      call.reply = std::make_shared<Responder>(
          std::move(answer), [weak = weak_from_this(), id_json = std::move(frame->id_json)](std::string text) {
            if (auto self = weak.lock()) self->send_packed(id_json, std::move(text));
          });
    } else {
      call.reply = std::make_shared<Responder>(std::move(answer));
    }
    app_.impl().route_call(app_, std::move(call));
  }

  App app_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::mutex outbox_mutex_;
  std::deque<Outgoing> outbox_;                            // guarded by outbox_mutex_
  bool writing_ = false;                                   // a write chain is running
  bool closed_ = false;
};

}  // namespace

std::string answer_frame(const std::string& id_json, bool ok, const std::string& payload) {
  std::string frame;
  frame.reserve(id_json.size() + payload.size() + 16);
  frame += "{\"id\":";
  frame += id_json;
  if (ok) {
    frame += ",\"ok\":";
    frame += payload;
  } else {
    frame += ",\"err\":";
    append_json_string(frame, payload);
  }
  frame += '}';
  return frame;
}

void start_ipc_socket(App app, net::ip::tcp::socket socket, beast::http::request<beast::http::string_body> upgrade) {
  std::make_shared<IpcSocket>(std::move(app), std::move(socket))->run(std::move(upgrade));
}

}  // namespace lumora::shell
