// Test server: HTTPS on 127.0.0.1 with a self-signed certificate made at start, serving canned answers.
//
// The certificate is made by the `openssl` command in a private folder; its PEM file is the
// one certificate a client must trust (`ca_file`). It names the address 127.0.0.1 and no
// host name, so a client that checks host names fails for "localhost". In the silent mode
// the server takes connections and never answers, not even the TLS handshake.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumora::test {

class HttpsServer {
 public:
  enum class Mode { answer, silent };

  /// A canned answer: status line, extra headers and body (Content-Length is added).
  struct Reply {
    unsigned status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };

  explicit HttpsServer(Mode mode = Mode::answer);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  /// Answers requests for `path` (the request target, query included) with `reply`; any other
  /// target gets 404. Call before the client asks.
  void route(std::string path, Reply reply);

  std::uint16_t port() const;
  /// "https://127.0.0.1:PORT" followed by `path`.
  std::string url(std::string_view path) const;
  /// The server's certificate as a PEM file, to be trusted by the client.
  const std::filesystem::path& ca_file() const;
  /// The heads (request line and headers) of the requests received so far, in order.
  std::vector<std::string> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumora::test
