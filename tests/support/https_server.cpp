// The loopback HTTPS test server, on GIO's TLS support (the GnuTLS module of glib-networking).
#include "support/https_server.hpp"

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gio/gio.h>

namespace lumora::test {
namespace {

// Takes over `error`: the message is copied first, then the GError is freed, so the caller must
// not touch the pointer again. Null is accepted and gives "unknown error".
std::string gerror_text(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// A status outside the table still gets a phrase, so 503 goes out as "HTTP/1.1 503 Status";
// clients act on the number.
std::string reason_phrase(unsigned status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

/// Makes a self-signed certificate for 127.0.0.1 with the `openssl` command (argument vector, no shell).
void make_certificate(const std::filesystem::path& cert, const std::filesystem::path& key) {
  const std::string cert_s = cert.string(), key_s = key.string();
  // `-nodes` leaves the key unencrypted, so GIO can load it without a passphrase. Clients match
  // the address against the subjectAltName entry, which is why it is given as an IP.
  const gchar* argv[] = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                         "-nodes", "-keyout", key_s.c_str(), "-out", cert_s.c_str(), "-days", "2",
                         "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", nullptr};
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  // The result says only whether the program could be started; how openssl itself ended is in
  // `status` and is checked separately below.
  const bool ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                                &out, &err, &status, &error);
  // Copied before the buffers are freed, so the exception for a failed run can carry openssl's own
  // message.
  const std::string err_text = err != nullptr ? err : "";
  g_free(out);
  g_free(err);
  if (!ran) throw std::runtime_error("openssl could not be started: " + gerror_text(error));
  if (!g_spawn_check_wait_status(status, nullptr)) throw std::runtime_error("openssl req failed: " + err_text);
}

}  // namespace

// State shared between the test's thread and the acceptor thread. `mutex` guards `routes` and
// `heads`, which both sides use while the server runs. The other fields are set before the thread
// starts and released after it is joined, so they are read without the lock.
struct HttpsServer::Impl {
  Mode mode = Mode::answer;
  std::filesystem::path folder, cert_path, key_path;
  GTlsCertificate* certificate = nullptr;
  GSocketListener* listener = nullptr;
  GCancellable* cancellable = nullptr;
  std::uint16_t port = 0;
  std::thread acceptor;

  mutable std::mutex mutex;
  std::map<std::string, Reply> routes;
  std::vector<std::string> heads;

  // Handles one request on one connection: handshake, request head, lookup, answer, close. It runs
  // on the acceptor thread, so a second client waits until the first is done. The connection is
  // borrowed; `accept_loop` releases it.
  void serve_one(GSocketConnection* connection) {
    GError* error = nullptr;
    GIOStream* tls = g_tls_server_connection_new(G_IO_STREAM(connection), certificate, &error);
    if (tls == nullptr) {
      g_clear_error(&error);
      return;
    }
    if (!g_tls_connection_handshake(G_TLS_CONNECTION(tls), cancellable, &error)) {
      // A client that refuses the certificate ends here; that is an expected outcome of a test.
      g_clear_error(&error);
      g_object_unref(tls);
      return;
    }
    GInputStream* in = g_io_stream_get_input_stream(tls);
    std::string head;
    char buffer[4096];
    // The head may arrive in several pieces, so reading goes on until the blank line shows up. The
    // size is tested before each read of up to 4096 bytes, so the text can end a little above
    // 65536.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      gssize n = g_input_stream_read(in, buffer, sizeof buffer, cancellable, &error);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    // A failed or cancelled read leaves an error here; the pointer must be null again before the
    // write below reuses it.
    g_clear_error(&error);
    const auto end = head.find("\r\n\r\n");
    if (end == std::string::npos) {
      // The client went away before it asked anything (for example after refusing the certificate).
      g_io_stream_close(tls, nullptr, nullptr);
      g_object_unref(tls);
      return;
    }
    // Cuts off the blank line and whatever followed it, so `requests()` returns just the request
    // line and headers.
    head.resize(end);

    std::string target;
    // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 10 - 3 - 1 = 6
    // characters "/a?b=1". The query is part of the lookup key.
    if (auto first_space = head.find(' '); first_space != std::string::npos) {
      auto second_space = head.find(' ', first_space + 1);
      target = head.substr(first_space + 1, second_space == std::string::npos ? std::string::npos
                                                                              : second_space - first_space - 1);
    }
    Reply reply{404, R"({"message":"Not Found"})", {}};
    {
      // The head is recorded before the answer is written, so a client that has its answer also
      // finds its request in `requests()`. The reply is copied out so that the lock is not held
      // during network writes.
      std::lock_guard lock(mutex);
      heads.push_back(head);
      if (auto it = routes.find(target); it != routes.end()) reply = it->second;
    }
    std::string response = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                                       "Connection: close\r\n",
                                       reply.status, reason_phrase(reply.status), reply.body.size());
    // Extra headers are appended to the fixed ones, not merged: a Content-Type given here goes out
    // as a second one.
    for (const auto& [name, value] : reply.headers) response += fmt::format("{}: {}\r\n", name, value);
    response += "\r\n";
    response += reply.body;
    GOutputStream* out = g_io_stream_get_output_stream(tls);
    g_output_stream_write_all(out, response.data(), response.size(), nullptr, cancellable, &error);
    g_clear_error(&error);
    g_io_stream_close(tls, nullptr, nullptr);
    g_object_unref(tls);
  }

  void accept_loop() {
    for (;;) {
      GError* error = nullptr;
      GSocketConnection* connection = g_socket_listener_accept(listener, nullptr, cancellable, &error);
      if (connection == nullptr) {
        g_clear_error(&error);
        // Cancellation is the one way out of the loop; after another accept error the server goes
        // on with the next connection.
        if (g_cancellable_is_cancelled(cancellable)) return;
        continue;
      }
      serve_one(connection);
      g_object_unref(connection);
    }
  }
};

HttpsServer::HttpsServer(Mode mode) : impl_(std::make_unique<Impl>()) {
  impl_->mode = mode;
  std::string pattern = (std::filesystem::temp_directory_path() / "lumora-https-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` then holds the real folder name. The folder is
  // open to its owner alone, which keeps the key private.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  impl_->folder = pattern;
  impl_->cert_path = impl_->folder / "cert.pem";
  impl_->key_path = impl_->folder / "key.pem";
  make_certificate(impl_->cert_path, impl_->key_path);

  if (!g_tls_backend_supports_tls(g_tls_backend_get_default()))
    throw std::runtime_error("GIO has no TLS backend (glib-networking is missing)");
  GError* error = nullptr;
  impl_->certificate =
      g_tls_certificate_new_from_files(impl_->cert_path.c_str(), impl_->key_path.c_str(), &error);
  if (impl_->certificate == nullptr) throw std::runtime_error("certificate not loaded: " + gerror_text(error));

  impl_->listener = g_socket_listener_new();
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  // Port 0 lets the system pick a free port, so parallel tests do not collide; the port really
  // bound is read from `effective`.
  GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
  GSocketAddress* effective = nullptr;
  const bool bound = g_socket_listener_add_address(impl_->listener, address, G_SOCKET_TYPE_STREAM,
                                                   G_SOCKET_PROTOCOL_TCP, nullptr, &effective, &error);
  g_object_unref(address);
  g_object_unref(loopback);
  if (!bound) throw std::runtime_error("listen failed: " + gerror_text(error));
  impl_->port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(effective));
  g_object_unref(effective);

  // Must exist before the thread starts, because `accept_loop` passes it to each blocking call.
  impl_->cancellable = g_cancellable_new();
  // Silent: connections wait in the listen queue and are never accepted, so no byte ever comes back.
  if (mode == Mode::answer) impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

// The order matters: cancelling wakes an accept, handshake or read that is blocking the acceptor,
// so the join can return, and only then may the objects the thread uses be released. In silent
// mode there is no thread to join.
HttpsServer::~HttpsServer() {
  g_cancellable_cancel(impl_->cancellable);
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  g_socket_listener_close(impl_->listener);
  g_object_unref(impl_->listener);
  g_object_unref(impl_->cancellable);
  g_object_unref(impl_->certificate);
  std::error_code ignored;
  std::filesystem::remove_all(impl_->folder, ignored);
}

// A second call for the same path replaces the first reply.
void HttpsServer::route(std::string path, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[std::move(path)] = std::move(reply);
}

std::uint16_t HttpsServer::port() const { return impl_->port; }

std::string HttpsServer::url(std::string_view path) const {
  return fmt::format("https://127.0.0.1:{}{}", impl_->port, path);
}

// The reference and the file behind it last as long as the server; the destructor deletes the
// folder.
const std::filesystem::path& HttpsServer::ca_file() const { return impl_->cert_path; }

// Returns a copy made under the lock, so later requests do not change it.
std::vector<std::string> HttpsServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->heads;
}

}  // namespace lumora::test
