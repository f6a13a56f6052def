// The loopback HTTP server: checks every request, serves the front end, local files and URI schemes, and upgrades /ipc.
#include "shell/server.hpp"

#include <pthread.h>

#include <chrono>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "shell/app_impl.hpp"
#include "shell/file_asset.hpp"
#include "shell/ipc_socket.hpp"
#include "shell/scheme_stream.hpp"
#include "shell/security.hpp"

namespace lumora::shell {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Request = http::request<http::string_body>;

class ServerImpl;

/// One HTTP connection; requests on it are handled one after the other.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, ServerImpl& server) : stream_(std::move(socket)), server_(server) {}
  void start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_next(); });
  }

 private:
  void read_next();
  void on_read(beast::error_code ec);
  void handle(Request request);
  void serve_scheme(const std::string& scheme, Request request, std::string rest, std::string query);
  void serve_file(std::string file, Request request);
  void send_file_answer(FileAnswer answer, const Request& request);
  void send_answer(unsigned status, std::vector<std::pair<std::string, std::string>> headers, std::string body,
                   const Request& request);

  template <class Body>
  void send(http::response<Body>&& response) {
    auto shared = std::make_shared<http::response<Body>>(std::move(response));
    http::async_write(stream_, *shared,
                      [self = shared_from_this(), shared](beast::error_code ec, std::size_t) {
                        if (ec || shared->need_eof()) {
                          beast::error_code ignored;
                          self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                          return;
                        }
                        self->read_next();
                      });
  }
  http::response<http::string_body> plain(const Request& request, http::status status, std::string body = {});
  void refuse(const Request& request) { send(plain(request, http::status::forbidden)); }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  ServerImpl& server_;
};

class ServerImpl final : public Server, public std::enable_shared_from_this<ServerImpl> {
 public:
  ServerImpl(App app) : app_(std::move(app)), acceptor_(net::make_strand(context_)) {}

  std::expected<void, std::string> bind(std::optional<std::uint16_t> port, std::uint16_t preferred) {
    auto try_port = [&](std::uint16_t p) -> beast::error_code {
      beast::error_code ec;
      tcp::acceptor acceptor(net::make_strand(context_));
      tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), p);
      acceptor.open(endpoint.protocol(), ec);
      if (ec) return ec;
      acceptor.set_option(net::socket_base::reuse_address(true), ec);
      acceptor.bind(endpoint, ec);
      if (ec) return ec;
      acceptor.listen(net::socket_base::max_listen_connections, ec);
      if (ec) return ec;
      acceptor_ = std::move(acceptor);
      return {};
    };
    beast::error_code ec;
    if (port) {
      ec = try_port(*port);
      if (ec) return std::unexpected(fmt::format("cannot listen on 127.0.0.1:{}: {}", *port, ec.message()));
    } else {
      // The port stays the same from one start to the next, so the page's
      // stored preferences (kept per origin) survive; a taken port moves on.
      bool bound = false;
      for (unsigned i = 0; i < 200 && !bound; ++i) {
        auto p = static_cast<std::uint16_t>(49152 + (preferred - 49152 + i) % 16384);
        ec = try_port(p);
        bound = !ec;
      }
      if (!bound) return std::unexpected(fmt::format("no free port on 127.0.0.1: {}", ec.message()));
    }
    port_ = acceptor_.local_endpoint().port();
    key_ = make_session_key();
    cookie_name_ = session_cookie_name(port_);
    host_ = expected_host(port_);
    origin_ = origin_for_port(port_);
    return {};
  }

  void begin() override {
    accept_next();
    // One network thread: a page's frames all belong to one socket, and
    // handing them between threads costs more than the work they carry.
    threads_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "lumora-http");
      run_network_loop();
    });
    for (auto& t : threads_) t.detach();
  }

  std::uint16_t port() const override { return port_; }
  const std::string& key() const override { return key_; }

  App& app() { return app_; }
  const std::string& cookie_name() const { return cookie_name_; }
  const std::string& host() const { return host_; }
  const std::string& origin() const { return origin_; }

 private:
  /// Runs the context's handlers. While the dispatch thread holds a call, the thread polls
  /// for up to `kHandOffSpin` after each handler before it blocks: a synchronous answer then
  /// reaches the socket without a wake-up of this thread.
  void run_network_loop() {
    const DispatchQueue* dispatch = app_.impl().dispatch.get();
    for (;;) {
      if (context_.run_one() == 0) return;  // stopped, or nothing left to wait for
      auto until = std::chrono::steady_clock::now() + kHandOffSpin;
      while (!context_.stopped() && dispatch != nullptr && dispatch->holds_calls()) {
        if (context_.poll() > 0) {
          until = std::chrono::steady_clock::now() + kHandOffSpin;
          continue;
        }
        if (std::chrono::steady_clock::now() >= until) break;
        spin_pause();
      }
      if (context_.stopped()) return;
    }
  }

  void accept_next() {
    acceptor_.async_accept(net::make_strand(context_), [this](beast::error_code ec, tcp::socket socket) {
      if (!ec) {
        // Calls and answers are small frames; waiting to coalesce them only adds latency.
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        std::make_shared<HttpSession>(std::move(socket), *this)->start();
      }
      accept_next();
    });
  }

  App app_;
  net::io_context context_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
  std::string key_, cookie_name_, host_, origin_;
};

void HttpSession::read_next() {
  parser_.emplace();
  parser_->body_limit(64 * 1024);
  parser_->header_limit(32 * 1024);
  stream_.expires_after(std::chrono::seconds(60));
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
}

void HttpSession::on_read(beast::error_code ec) {
  if (ec) {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    return;
  }
  handle(parser_->release());
}

http::response<http::string_body> HttpSession::plain(const Request& request, http::status status, std::string body) {
  http::response<http::string_body> response{status, request.version()};
  response.set(http::field::server, "Lumora");
  response.set(http::field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  if (!body.empty()) response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::move(body);
  response.keep_alive(request.keep_alive());
  response.prepare_payload();
  return response;
}

void HttpSession::handle(Request request) {
  // A page of another site, or a name that only resolves here by DNS
  // rebinding, gets nothing: the Host must be our own address and port.
  if (request[http::field::host] != server_.host()) return refuse(request);
  auto origin = request[http::field::origin];
  if (!origin.empty() && origin != server_.origin()) return refuse(request);

  std::string target(request.target());
  auto qmark = target.find('?');
  std::string path = target.substr(0, qmark);
  std::string query = qmark == std::string::npos ? std::string{} : target.substr(qmark + 1);

  // The entry ticket: the key once in the address, exchanged for the cookie.
  if (path == "/" && !query.empty()) {
    if (auto key = query_param(query, "key")) {
      if (!constant_time_equal(*key, server_.key())) return refuse(request);
      auto response = plain(request, http::status::see_other);
      response.set(http::field::location, "/");
      response.set(http::field::set_cookie,
                   fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", server_.cookie_name(), server_.key()));
      return send(std::move(response));
    }
  }
  auto cookie = cookie_value(request[http::field::cookie], server_.cookie_name());
  if (!cookie || !constant_time_equal(*cookie, server_.key())) return refuse(request);

  if (websocket::is_upgrade(request)) {
    // Browsers always send Origin on a WebSocket upgrade; a missing one is not a page of ours.
    if (path != "/ipc" || origin != server_.origin()) return refuse(request);
    auto socket = stream_.release_socket();
    return start_ipc_socket(server_.app(), std::move(socket), std::move(request));
  }
  // URI schemes registered by the application live under "/NAME/"; their handler decides what
  // each method means. The shell's own routes take GET and HEAD only.
  if (path.size() > 1) {
    auto slash = path.find('/', 1);
    auto scheme = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    if (server_.app().impl().schemes.contains(scheme)) {
      auto rest = slash == std::string::npos ? std::string("/") : path.substr(slash);
      return serve_scheme(scheme, std::move(request), std::move(rest), std::move(query));
    }
  }

  if (request.method() != http::verb::get && request.method() != http::verb::head)
    return send(plain(request, http::status::method_not_allowed));

  if (path == "/asset") {
    auto file = query_param(query, "path");
    if (!file) return send(plain(request, http::status::bad_request, "missing path"));
    return serve_file(std::move(*file), std::move(request));
  }

  const auto& assets = server_.app().context().assets;
  auto key = resolve_asset_path(assets, path);
  const AssetEntry* entry = key ? assets.find(*key) : nullptr;
  if (!entry) return send(plain(request, http::status::not_found));
  auto response = plain(request, http::status::ok);
  response.set(http::field::content_type, content_type_for(entry->key));
  // Content-named files never change; the page itself must be asked for again.
  response.set(http::field::cache_control,
               entry->key.starts_with("/assets/") ? "public, max-age=31536000, immutable" : "no-cache");
  if (!server_.app().context().csp.empty() && content_type_for(entry->key).starts_with("text/html"))
    response.set("Content-Security-Policy", server_.app().context().csp);
  auto accept = request[http::field::accept_encoding];
  if (accept.find("br") != std::string_view::npos) {
    response.set(http::field::content_encoding, "br");
    response.body().assign(reinterpret_cast<const char*>(entry->brotli.data()), entry->brotli.size());
  } else {
    auto decoded = assets.decoded(entry->key);
    if (!decoded) return send(plain(request, http::status::internal_server_error));
    response.body() = std::move(*decoded);
  }
  response.set(http::field::vary, "Accept-Encoding");
  response.prepare_payload();
  if (request.method() == http::verb::head) response.body().clear();
  send(std::move(response));
}

void HttpSession::serve_scheme(const std::string& scheme, Request request, std::string rest, std::string query) {
  SchemeRequest scheme_request;
  scheme_request.method = std::string(request.method_string());
  scheme_request.path = std::move(rest);
  scheme_request.query = std::move(query);
  for (const auto& field : request) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    scheme_request.headers[name] = std::string(field.value());
  }
  auto handler = server_.app().impl().schemes.at(scheme);
  // A scheme handler may read files for a while: it runs on the blocking pool, whose fixed
  // set of threads bounds how many requests are worked on at once, and its answer goes out
  // from there while the socket takes it without waiting.
  server_.app().spawn_blocking([self = shared_from_this(), handler, scheme_request = std::move(scheme_request),
                                request = std::move(request)]() mutable {
    SchemeResponse answer;
    try {
      answer = handler(self->server_.app(), scheme_request);
    } catch (const std::exception& e) {
      answer = SchemeResponse{500, {}, e.what(), std::nullopt};
    } catch (...) {
      answer = SchemeResponse{500, {}, "scheme handler failed", std::nullopt};
    }
    const bool keep_alive = request.keep_alive();
    auto body = scheme_answer_body(std::move(answer), request.method() == http::verb::head, request.version(),
                                   keep_alive);
    write_streamed_body(self->server_.app(), self, self->stream_, std::move(body),
                        [self, keep_alive](beast::error_code ec) {
                          if (ec || !keep_alive) {
                            beast::error_code ignored;
                            self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
                            self->stream_.socket().close(ignored);
                            return;
                          }
                          self->read_next();
                        });
  });
}

void HttpSession::serve_file(std::string file, Request request) {
  // Reading a range of a large file must not hold up the pages' calls on the network thread.
  server_.app().spawn_blocking([self = shared_from_this(), file = std::move(file), request = std::move(request)]() mutable {
    auto answer = serve_local_file(file, std::string(request[http::field::range]),
                                   self->server_.app().context().asset_scope_allow);
    net::post(self->stream_.get_executor(), [self, answer = std::move(answer), request = std::move(request)]() mutable {
      self->send_file_answer(std::move(answer), request);
    });
  });
}

void HttpSession::send_file_answer(FileAnswer answer, const Request& request) {
  if (answer.file) {
    http::response<http::file_body> response{http::status::ok, request.version()};
    response.body() = std::move(*answer.file);
    for (auto& [name, value] : answer.headers) response.set(name, value);
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    if (request.method() == http::verb::head) {
      http::response<http::empty_body> head{http::status::ok, request.version()};
      head.base() = response.base();
      return send(std::move(head));
    }
    return send(std::move(response));
  }
  send_answer(answer.status, std::move(answer.headers), std::move(answer.body), request);
}

void HttpSession::send_answer(unsigned status, std::vector<std::pair<std::string, std::string>> headers,
                              std::string body, const Request& request) {
  auto response = plain(request, static_cast<http::status>(status));
  for (auto& [name, value] : headers) response.set(name, value);
  response.body() = std::move(body);
  response.prepare_payload();
  if (request.method() == http::verb::head) response.body().clear();
  send(std::move(response));
}

}  // namespace

std::string Server::entry_url() const { return fmt::format("http://127.0.0.1:{}/?key={}", port(), key()); }

std::uint16_t preferred_port_for_user(unsigned uid) {
  return static_cast<std::uint16_t>(49152 + (static_cast<std::uint64_t>(uid) * 7919u + 1703u) % 16384u);
}

std::expected<std::unique_ptr<Server>, std::string> Server::start(App app, std::optional<std::uint16_t> port,
                                                                   std::uint16_t preferred) {
  auto server = std::make_unique<ServerImpl>(std::move(app));
  if (auto bound = server->bind(port, preferred); !bound) return std::unexpected(bound.error());
  return std::unique_ptr<Server>(std::move(server));
}

std::string origin_for_port(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

}  // namespace lumora::shell
