// Test client: starts the real `lumora --headless` in a private home and talks to it over HTTP and its WebSocket.
#include "support/lumora_process.hpp"
#include "support/time_scale.hpp"
#include "shell/json_text.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

extern char** environ;

namespace lumora::test {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

std::filesystem::path make_temp_root() {
  std::string pattern = (std::filesystem::temp_directory_path() / "lumora-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// Turns off Nagle's algorithm, so small requests and frames leave at once instead of waiting for
// earlier data to be acknowledged.
tcp::socket connect_socket(net::io_context& io, std::uint16_t port) {
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port));
  socket.set_option(tcp::no_delay(true));
  return socket;
}

}  // namespace

TempHome::TempHome() : root(make_temp_root()) {
  home = root / "home";
  config = root / "config";
  data = root / "data";
  cache = root / "cache";
  runtime = root / "runtime";
  tmp = root / "tmp";
  for (const auto& p : {home, config, data, cache, runtime, tmp}) std::filesystem::create_directories(p);
  // The XDG rules want the runtime folder open to its owner alone. `replace` drops the bits the
  // umask left, for example 0755 becomes 0700.
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
}

TempHome::~TempHome() {
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

// Built from nothing rather than from the caller's environment, so of the tester's own settings
// only PATH gets through. Entries in `extra` win over the defaults of the same name.
std::vector<std::string> TempHome::environment(const std::map<std::string, std::string>& extra) const {
  std::map<std::string, std::string> env = {
      {"HOME", home.string()},          {"XDG_CONFIG_HOME", config.string()}, {"XDG_DATA_HOME", data.string()},
      {"XDG_CACHE_HOME", cache.string()}, {"XDG_RUNTIME_DIR", runtime.string()}, {"TMPDIR", tmp.string()},
      {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
      {"LANG", "C.UTF-8"},
  };
  for (const auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Spawns the program, starts a thread that collects its output, then waits for the address line
// unless told not to. When a later step throws, the destructor of `process` stops the child.
// Passing a `home` lets several processes, one after another or together, share the same folders.
std::unique_ptr<LumoraProcess> LumoraProcess::start(Options options) {
  std::unique_ptr<LumoraProcess> process(new LumoraProcess());
  process->home_ = options.home ? options.home : std::make_shared<TempHome>();
  // The process id and object address keep the stderr files of processes that share a home apart.
  process->stderr_path_ = process->home_->root / ("stderr-" + std::to_string(::getpid()) + "-" +
                                                  std::to_string(reinterpret_cast<std::uintptr_t>(process.get())));

  const std::string program = options.program ? options.program->string() : std::string(LUMORA_BIN);
  std::vector<std::string> argv_text = {program, "--headless", "--port", "0"};
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  // These pointers lead into the strings of `argv_text`, as `envp` does into `env_text`; neither
  // vector may change until the spawn is done.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_text = process->home_->environment(options.env);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_pipe[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy made on descriptor 1 does not
  // inherit that flag and stays open.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  // A file needs no reader thread, and its text can still be read after the child has died.
  posix_spawn_file_actions_addopen(&actions, 2, process->stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
  int rc = posix_spawn(&process->pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  if (rc != 0) throw std::runtime_error("cannot start " + program);
  process->stdout_fd_ = out_pipe[0];

  auto* raw = process.get();
  // Draining the pipe all the time keeps the child from blocking on a full one. The loop ends when
  // no write end is left: the parent's copy was closed above, the child's goes when it exits.
  process->out_reader_ = std::thread([raw] {
    char buffer[4096];
    for (;;) {
      auto n = ::read(raw->stdout_fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      std::lock_guard lock(raw->out_mutex_);
      raw->out_.append(buffer, static_cast<std::size_t>(n));
    }
  });

  if (!options.wait_for_address) return process;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto text = process->stdout_text();
    auto at = text.find("Lumora: http://127.0.0.1:");
    auto end = at == std::string::npos ? std::string::npos : text.find('\n', at);
    // Waits for the line break, so a half-printed address is never parsed. The 8 skips "Lumora: ",
    // so the URL starts at "http".
    if (end != std::string::npos) {
      process->url_ = text.substr(at + 8, end - at - 8);
      // Searching from 5 passes the colon of "http:" at index 4 and finds the one at 16, so the
      // port starts at 17; `stoi` stops at the first character that is no digit.
      auto port_start = process->url_.find(':', 5) + 1;
      process->port_ = static_cast<std::uint16_t>(std::stoi(process->url_.substr(port_start)));
      process->key_ = process->url_.substr(process->url_.find("key=") + 4);
      return process;
    }
    // A child that has already exited will print no address, so the loop ends early and the error
    // shows its stderr.
    if (process->wait_exit(0ms)) break;
    std::this_thread::sleep_for(10ms);
  }
  throw std::runtime_error("lumora printed no address; stderr: " + process->stderr_text());
}

// Stopping the child comes first, because its exit ends the reader's blocking read; the descriptor
// is closed last, when the reader no longer uses it.
LumoraProcess::~LumoraProcess() {
  terminate();
  if (out_reader_.joinable()) out_reader_.join();
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

std::string LumoraProcess::stdout_text() {
  std::lock_guard lock(out_mutex_);
  return out_;
}

std::string LumoraProcess::stderr_text() {
  std::ifstream in(stderr_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls without blocking, at least once even with a zero timeout. The code is kept because a child
// can be reaped just once, so later calls return the stored value. Death by signal gives 128 plus
// the signal number, 137 for SIGKILL. An empty result means still running or that waitpid failed.
std::optional<int> LumoraProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (exit_code_) return exit_code_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    int status = 0;
    auto done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_code_;
    }
    if (done < 0) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

void LumoraProcess::terminate() {
  // `kill` with 0 or a negative number would hit a whole process group, and the number of a reaped
  // child may belong to another process by now.
  if (pid_ <= 0 || exit_code_) return;
  ::kill(pid_, SIGTERM);
  if (!wait_exit(5s)) {
    ::kill(pid_, SIGKILL);
    // A killed child must still be reaped, or it stays behind as a zombie.
    wait_exit(5s);
  }
}

// Opens a fresh connection per call and blocks until the whole answer is in. Header names come
// back in lower case, so look them up that way; of repeated headers the last one stays.
HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                       const std::map<std::string, std::string>& headers) {
  net::io_context io;
  beast::tcp_stream stream(connect_socket(io, port));
  http::request<http::string_body> request{http::string_to_verb(method), target, 11};
  for (const auto& [name, value] : headers) request.set(name, value);
  request.prepare_payload();
  http::write(stream, request);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Raises Beast's default body limit, which would make the read fail on large files.
  parser.body_limit(512 * 1024 * 1024);
  // An answer to HEAD may state a Content-Length but carries no body; without this the read would
  // wait for bytes that never come.
  parser.skip(method == "HEAD");
  http::read(stream, buffer, parser);
  auto response = parser.release();
  HttpReply reply;
  reply.status = response.result_int();
  for (const auto& field : response) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reply.headers[name] = std::string(field.value());
  }
  reply.body = std::move(response.body());
  return reply;
}

// Trades the start key for a session cookie. From "a=b; Path=/" it keeps "a=b", the part a client
// sends back; without a Set-Cookie header the result is empty.
std::string session_cookie(const LumoraProcess& process) {
  auto host = "127.0.0.1:" + std::to_string(process.port());
  auto reply = http_request(process.port(), "GET", "/?key=" + process.key(), {{"Host", host}});
  auto cookie = reply.headers["set-cookie"];
  return cookie.substr(0, cookie.find(';'));
}

// After the handshake, the stream and `outbox` are touched on the reader thread alone, which runs
// `io`; other threads get there through `net::post`, so neither needs a lock.
struct IpcClient::Impl {
  net::io_context io;
  std::optional<websocket::stream<beast::tcp_stream>> ws;
  beast::flat_buffer buffer;
  std::deque<std::pair<bool, std::string>> outbox;  // (binary, data)
  // A websocket stream allows one write at a time, so each completion starts the next. The front
  // entry stays in the queue until its write is done, because the write reads straight from that
  // string. An error ends the chain.
  void write_next() {
    ws->binary(outbox.front().first);
    ws->async_write(net::buffer(outbox.front().second), [this](beast::error_code ec, std::size_t) {
      if (ec) return;
      outbox.pop_front();
      if (!outbox.empty()) write_next();
    });
  }
  void queue(bool binary, std::string data) {
    net::post(io, [this, binary, data = std::move(data)]() mutable {
      outbox.emplace_back(binary, std::move(data));
      // Size 1 means no write was under way, so one is started; with 2 or more, the running
      // write's completion picks this entry up.
      if (outbox.size() == 1) write_next();
    });
  }
};

std::unique_ptr<IpcClient> IpcClient::connect(const LumoraProcess& process) {
  std::unique_ptr<IpcClient> client(new IpcClient());
  client->impl_ = std::make_unique<Impl>();
  auto cookie = session_cookie(process);
  auto host = "127.0.0.1:" + std::to_string(process.port());
  client->impl_->ws.emplace(connect_socket(client->impl_->io, process.port()));
  // Must be set before the handshake, since it adds the cookie and origin to the upgrade request.
  client->impl_->ws->set_option(websocket::stream_base::decorator([cookie, host](websocket::request_type& req) {
    req.set(http::field::cookie, cookie);
    req.set(http::field::origin, "http://" + host);
  }));
  client->impl_->ws->read_message_max(512 * 1024 * 1024);
  client->impl_->ws->handshake(host, "/ipc");
  // Started after the blocking handshake, so the two never use the stream at once.
  client->reader_ = std::thread([raw = client.get()] { raw->read_loop(); });
  return client;
}

// The close is posted so that the socket is touched on its own thread. The pending read then
// fails, `read_loop` stops `io`, and the join returns.
IpcClient::~IpcClient() {
  net::post(impl_->io, [this] {
    beast::error_code ec;
    beast::get_lowest_layer(*impl_->ws).socket().close(ec);
  });
  if (reader_.joinable()) reader_.join();
}

// Each finished read files its frame and starts the next. The handlers refer to the local
// `read_next`, which stays alive because `io.run()` blocks in this same call.
void IpcClient::read_loop() {
  std::function<void()> read_next = [&] {
    impl_->ws->async_read(impl_->buffer, [&](beast::error_code ec, std::size_t) {
      if (ec) {
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
        impl_->io.stop();
        return;
      }
      const auto arrived = std::chrono::steady_clock::now();
      auto text = beast::buffers_to_string(impl_->buffer.data());
      auto frame = shell::parse_json_text(text);
      // The next read appends to the buffer, so the frame just copied must be removed or the two
      // would run together.
      impl_->buffer.consume(impl_->buffer.size());
      {
        std::lock_guard lock(mutex_);
        // Frames with an id are answers, frames with an event name are events, and others are
        // dropped. The presence of the "ok" key decides success, so {"id":3,"ok":null} is a good
        // answer with a null value.
        if (frame.contains("id") && frame["id"].is_number_unsigned()) {
          Answer answer;
          answer.frame = text;
          answer.arrived = arrived;
          answer.ok = frame.contains("ok");
          if (answer.ok) answer.value = frame["ok"];
          else if (frame.contains("err") && frame["err"].is_string()) answer.error = frame["err"].get<std::string>();
          answers_[frame["id"].get<std::uint64_t>()] = std::move(answer);
        } else if (frame.contains("event") && frame["event"].is_string()) {
          events_[frame["event"].get<std::string>()].push_back({frame.value("payload", nlohmann::json()), text});
        }
        changed_.notify_all();
      }
      read_next();
    });
  };
  read_next();
  auto guard = net::make_work_guard(impl_->io);
  impl_->io.run();
}

// Returns as soon as the frame is queued; pass the id to `wait` for the answer. Ids are given out
// under the lock, so several threads may send at once.
std::uint64_t IpcClient::send(const std::string& cmd, const nlohmann::json& args) {
  std::uint64_t id;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
  }
  impl_->queue(false, shell::json_text(nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}}));
  return id;
}

std::uint64_t IpcClient::send_bytes(const std::string& cmd, const std::string& bytes) {
  std::uint64_t id;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
  }
  auto header = shell::json_text(nlohmann::json{{"id", id}, {"cmd", cmd}});
  // Binary frames are a 4-byte big-endian header length, the JSON header, then the raw bytes. A
  // header of 300 bytes (0x12C) starts the frame with 00 00 01 2C.
  std::string frame(4, '\0');
  auto n = static_cast<std::uint32_t>(header.size());
  frame[0] = static_cast<char>(n >> 24);
  frame[1] = static_cast<char>(n >> 16);
  frame[2] = static_cast<char>(n >> 8);
  frame[3] = static_cast<char>(n);
  frame += header;
  frame += bytes;
  impl_->queue(true, std::move(frame));
  return id;
}

void IpcClient::send_raw_text(const std::string& frame) { impl_->queue(false, frame); }

// Hands the answer out once: it is removed, so a second wait for the same id throws. An answer
// that arrived before the socket closed is still returned. Answers may come in a different order
// from the calls.
IpcClient::Answer IpcClient::wait(std::uint64_t id, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, scaled(timeout), [&] { return answers_.contains(id) || closed_; }))
    throw std::runtime_error("no answer for call " + std::to_string(id));
  if (!answers_.contains(id)) throw std::runtime_error("socket closed before the answer of call " + std::to_string(id));
  auto answer = std::move(answers_[id]);
  answers_.erase(id);
  return answer;
}

bool IpcClient::listen(const std::string& event) { return invoke("plugin:event|listen", {{"event", event}}).ok; }

// The frame has no id, so there is no answer to wait for.
void IpcClient::emit(const std::string& event, const nlohmann::json& payload) {
  impl_->queue(false, shell::json_text(nlohmann::json{{"emit", event}, {"payload", payload}}));
}

// Takes the oldest event of that name, including one that arrived before this call. Events still
// queued are handed out after the socket closes; an empty result means a timeout or a closed
// socket.
std::optional<IpcClient::Event> IpcClient::take_event(const std::string& event, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, scaled(timeout), [&] { return !events_[event].empty() || closed_; }))
    return std::nullopt;
  if (events_[event].empty()) return std::nullopt;
  auto taken = std::move(events_[event].front());
  events_[event].pop_front();
  return taken;
}

// An event sent without a payload gives a JSON null, which differs from the empty result for no
// event.
std::optional<nlohmann::json> IpcClient::next_event(const std::string& event, std::chrono::milliseconds timeout) {
  auto taken = take_event(event, timeout);
  if (!taken) return std::nullopt;
  return std::move(taken->payload);
}

// `nlohmann::json` sorts object keys, so the kept frame text is parsed again to show them in the
// order sent. Here a missing payload throws.
std::optional<nlohmann::ordered_json> IpcClient::next_ordered_event(const std::string& event,
                                                                    std::chrono::milliseconds timeout) {
  auto taken = take_event(event, timeout);
  if (!taken) return std::nullopt;
  return nlohmann::ordered_json::parse(taken->frame).at("payload");
}

bool IpcClient::closed() {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace lumora::test
