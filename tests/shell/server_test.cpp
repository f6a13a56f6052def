// The loopback server of a real `lumora --headless`: who gets in, what every route answers, plugins and events.
#include <fstream>

#include <gtest/gtest.h>

#include "support/lumora_process.hpp"

namespace lumora::test {
namespace {

// Every test starts its own process, with its own port and key, so a cookie or window state from
// one test cannot reach another. The helpers read the port from `process` and work only after
// SetUp.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { process = LumoraProcess::start(); }
  // The address is written the way the server demands it: the cases below show that "localhost"
  // with the same port is refused.
  std::string host() const { return "127.0.0.1:" + std::to_string(process->port()); }
  std::string origin() const { return "http://" + host(); }
  HttpReply get(const std::string& target, std::map<std::string, std::string> headers) {
    return http_request(process->port(), "GET", target, headers);
  }
  // These are the headers of a WebSocket handshake without Host, Cookie and Origin, which each
  // case supplies. With the handshake complete, a refusal comes from those three.
  std::map<std::string, std::string> upgrade_headers() const {
    return {{"Connection", "Upgrade"},
            {"Upgrade", "websocket"},
            {"Sec-WebSocket-Version", "13"},
            {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  }
  std::unique_ptr<LumoraProcess> process;
};

TEST_F(ServerTest, TheKeyOnceGivesAStrictHttpOnlyCookie) {
  auto reply = get("/?key=" + process->key(), {{"Host", host()}});
  EXPECT_EQ(reply.status, 303u);
  // The redirect to "/" takes the key out of the address bar; from then on the cookie stands for
  // it.
  EXPECT_EQ(reply.headers["location"], "/");
  auto cookie = reply.headers["set-cookie"];
  EXPECT_NE(cookie.find("lumora_session_" + std::to_string(process->port()) + "=" + process->key()), std::string::npos);
  // HttpOnly hides the cookie from page scripts, and SameSite=Strict keeps the browser from
  // sending it with requests that other sites start.
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
}

TEST_F(ServerTest, EveryRouteRefusesWhatItMust) {
  auto cookie = session_cookie(*process);
  // The wrong key has the length of the real one, so these cases do not fail on length alone.
  auto wrong_key = std::string(process->key().size(), '0');
  struct Case {
    std::string name, target;
    std::map<std::string, std::string> headers;
    bool upgrade;
  };
  // Each group breaks one condition and keeps the others right: the cases with a wrong Host carry
  // a valid cookie or key, and those with a foreign Origin have the right Host and cookie. A
  // missing Origin is refused on the socket.
  std::vector<Case> cases = {
      // no cookie
      {"page without cookie", "/", {{"Host", host()}}, false},
      {"index without cookie", "/index.html", {{"Host", host()}}, false},
      {"script without cookie", "/assets/index-00000000.js", {{"Host", host()}}, false},
      {"file asset without cookie", "/asset?path=/etc/hostname", {{"Host", host()}}, false},
      {"scheme without cookie", "/lumvp/play/abc", {{"Host", host()}}, false},
      {"socket without cookie", "/ipc", {{"Host", host()}, {"Origin", origin()}}, true},
      // wrong key or cookie
      {"wrong key", "/?key=" + wrong_key, {{"Host", host()}}, false},
      {"empty key", "/?key=", {{"Host", host()}}, false},
      {"wrong cookie", "/", {{"Host", host()}, {"Cookie", "lumora_session_" + std::to_string(process->port()) + "=" + wrong_key}}, false},
      // wrong Host: DNS rebinding or another port
      {"host localhost", "/", {{"Host", "localhost:" + std::to_string(process->port())}, {"Cookie", cookie}}, false},
      {"host other port", "/", {{"Host", "127.0.0.1:1"}, {"Cookie", cookie}}, false},
      {"host evil", "/", {{"Host", "evil.example"}, {"Cookie", cookie}}, false},
      {"no host", "/", {{"Cookie", cookie}}, false},
      {"key with wrong host", "/?key=" + process->key(), {{"Host", "evil.example"}}, false},
      // foreign or missing Origin
      {"foreign origin on page", "/", {{"Host", host()}, {"Cookie", cookie}, {"Origin", "http://evil.example"}}, false},
      {"foreign origin on socket", "/ipc", {{"Host", host()}, {"Cookie", cookie}, {"Origin", "http://evil.example"}}, true},
      {"null origin on socket", "/ipc", {{"Host", host()}, {"Cookie", cookie}, {"Origin", "null"}}, true},
      {"no origin on socket", "/ipc", {{"Host", host()}, {"Cookie", cookie}}, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto headers = c.headers;
    // The handshake headers are merged into the copy of the case's own headers; no name occurs in
    // both, so nothing is replaced.
    if (c.upgrade)
      for (auto& [k, v] : upgrade_headers()) headers[k] = v;
    auto reply = get(c.target, headers);
    // All refusals look the same, with status 403, no body and no cookie, so the answer does not
    // tell which check failed.
    EXPECT_EQ(reply.status, 403u);
    EXPECT_TRUE(reply.body.empty()) << reply.body;
    EXPECT_EQ(reply.headers.count("set-cookie"), 0u);
  }
}

TEST_F(ServerTest, WithTheCookieThePageAndItsFallbacksAreServed) {
  auto cookie = session_cookie(*process);
  // A path that names no asset gets the page with status 200, so an address such as /models can be
  // loaded directly. This holds for an unknown script too, which comes back as HTML and not as
  // 404.
  for (std::string target : {"/", "/index.html", "/no/such/script.js", "/models"}) {
    SCOPED_TRACE(target);
    // No Accept-Encoding is sent, so the body is plain HTML and can be searched for the markup.
    auto reply = get(target, {{"Host", host()}, {"Cookie", cookie}});
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_NE(reply.body.find("<div id=\"app\""), std::string::npos);
  }
  // A client that accepts Brotli gets the stored stream as it is.
  auto br = get("/", {{"Host", host()}, {"Cookie", cookie}, {"Accept-Encoding", "gzip, br"}});
  EXPECT_EQ(br.headers["content-encoding"], "br");
  // The compressed bytes do not contain the markup as text, which shows that the body was not
  // unpacked.
  EXPECT_EQ(br.body.find("<div"), std::string::npos);
}

TEST_F(ServerTest, LocalFilesAreServedWholeAndByRange) {
  auto cookie = session_cookie(*process);
  // The name has characters outside ASCII and a space, so the path reaches the file only if the
  // server decodes the percent escapes.
  auto file = process->home().tmp / "写真 1.jpg";
  // The temporary stream closes at the end of this statement, so all ten bytes are in the file
  // before the first request.
  std::ofstream(file, std::ios::binary) << "0123456789";
  auto target = "/asset?path=" + [&] {
    std::string out;
    // The bytes must be unsigned: isalnum takes no negative values, and the two shifts index a
    // table of 16 digits. A space, 0x20, becomes %20.
    for (unsigned char c : file.string()) {
      if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') out += static_cast<char>(c);
      else out += "%" + std::string(1, "0123456789ABCDEF"[c >> 4]) + std::string(1, "0123456789ABCDEF"[c & 15]);
    }
    return out;
  }();
  auto base = std::map<std::string, std::string>{{"Host", host()}, {"Cookie", cookie}};
  auto whole = get(target, base);
  EXPECT_EQ(whole.status, 200u);
  EXPECT_EQ(whole.body, "0123456789");
  EXPECT_EQ(whole.headers["content-type"], "image/jpeg");
  // The sandbox policy restricts a local file that the browser opens as a document, such as an
  // HTML file with scripts.
  EXPECT_NE(whole.headers["content-security-policy"].find("sandbox"), std::string::npos);

  struct Case {
    const char* range;
    unsigned status;
    const char* body;
    const char* content_range;
  };
  // Both ends of a range are included, so 2-4 gives three bytes, and -3 means the last three. An
  // end past the file is cut to index 9, but a start at 10 has no byte to give. That, a reversed
  // range and a foreign unit get 416 with the file's size.
  const Case cases[] = {
      {"bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"bytes=10-", 416, "", "bytes */10"},
      {"bytes=4-2", 416, "", "bytes */10"},
      {"items=0-1", 416, "", "bytes */10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    // Each case works on a copy, so `base` stays free of Range for the requests after the loop.
    auto headers = base;
    headers["Range"] = c.range;
    auto reply = get(target, headers);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.headers["content-range"], c.content_range);
  }
  // A relative path is a bad request, while a folder and a missing file are both answered as not
  // found.
  EXPECT_EQ(get("/asset?path=relative/file.jpg", base).status, 400u);
  EXPECT_EQ(get("/asset?path=" + process->home().tmp.string(), base).status, 404u);
  EXPECT_EQ(get("/asset?path=/no/such/file.jpg", base).status, 404u);
}

TEST_F(ServerTest, PluginCommandsAnswerUnderTheAccessControlTable) {
  auto ipc = IpcClient::connect(*process);
  struct Case {
    const char* cmd;
    nlohmann::json args;
    bool ok;
    nlohmann::json value;
    const char* error;
  };
  // An error naming the ACL means the command itself is refused. The last row passes that check
  // and fails on its label, as there is no window "other". Without a display the monitor list is
  // empty and the current monitor null.
  const Case cases[] = {
      {"plugin:app|version", {}, true, "1.4.0", ""},
      {"plugin:app|name", {}, true, "Lumora", ""},
      {"plugin:window|is_fullscreen", {{"label", "main"}}, true, false, ""},
      {"plugin:window|inner_size", {}, true, {{"width", 900}, {"height", 680}}, ""},
      {"plugin:window|available_monitors", {}, true, nlohmann::json::array(), ""},
      {"plugin:window|current_monitor", {}, true, nullptr, ""},
      {"plugin:window|close", {}, false, nullptr, "Command plugin:window|close not allowed by ACL"},
      {"plugin:opener|open_path", {}, false, nullptr, "Command plugin:opener|open_path not allowed by ACL"},
      {"plugin:fs|read_file", {}, false, nullptr, "Command plugin:fs|read_file not allowed by ACL"},
      {"plugin:window|is_fullscreen", {{"label", "other"}}, false, nullptr, "window not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    // An empty {} in the table is a null Json, so it is sent as an empty object.
    auto answer = ipc->invoke(c.cmd, c.args.is_null() ? nlohmann::json::object() : c.args);
    EXPECT_EQ(answer.ok, c.ok);
    if (c.ok) EXPECT_EQ(answer.value, c.value);
    else EXPECT_EQ(answer.error, c.error);
  }
  // The window state is kept even without a native window. This call comes after the table, whose
  // rows expect fullscreen to be false.
  EXPECT_TRUE(ipc->invoke("plugin:window|set_fullscreen", {{"value", true}}).ok);
  EXPECT_EQ(ipc->invoke("plugin:window|is_fullscreen").value, true);
}

TEST_F(ServerTest, PageEventsReachOnlySubscribedPages) {
  auto a = IpcClient::connect(*process);
  auto b = IpcClient::connect(*process);
  // The subscription must be confirmed before the event is emitted, or the event could pass before
  // anyone listens. The sender gets its own event as well.
  ASSERT_TRUE(a->listen("lx-echo"));
  a->emit("lx-echo", {{"n", 1}, {"text", "日本語"}});
  auto got = a->next_event("lx-echo");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["text"], "日本語");
  // Silence can only be shown by waiting, here for 300 ms; `b` never subscribed.
  EXPECT_FALSE(b->next_event("lx-echo", 300ms));

  // The answer to listen is the id that unlisten needs to remove this one subscription.
  auto id = a->invoke("plugin:event|listen", {{"event", "lx-other"}}).value;
  EXPECT_TRUE(a->invoke("plugin:event|unlisten", {{"event", "lx-other"}, {"eventId", id}}).ok);
  b->emit("lx-other", 1);
  EXPECT_FALSE(a->next_event("lx-other", 300ms));
}

TEST_F(ServerTest, MalformedFramesAreIgnoredAndTheSocketGoesOn) {
  auto ipc = IpcClient::connect(*process);
  ipc->send_raw_text("not json");
  ipc->send_raw_text(R"({"id":1})");
  // The command exists, but without an id there is nothing to address an answer to.
  ipc->send_raw_text(R"({"cmd":"get_cpu_info"})");
  ipc->send_raw_text(R"([1,2,3])");
  // A proper call on the same socket shows that the four frames before it neither closed nor
  // blocked it.
  auto answer = ipc->invoke("get_cpu_info");
  EXPECT_TRUE(answer.ok);
  EXPECT_FALSE(ipc->closed());
}

TEST_F(ServerTest, ManyCallsInFlightEachGetTheirOwnAnswer) {
  auto ipc = IpcClient::connect(*process);
  std::vector<std::uint64_t> ids;
  // All 500 calls are sent before the first answer is awaited. Odd numbers call a known command,
  // even ones an unknown command with the number in its name.
  for (int i = 0; i < 500; ++i)
    ids.push_back(i % 2 ? ipc->send("lumora_debug_flags") : ipc->send("no_such_command_" + std::to_string(i)));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Answers are fetched by id, in whatever order they arrive. The number in the error text
    // exposes an answer that went to the wrong call.
    auto answer = ipc->wait(ids[i]);
    if (i % 2) EXPECT_TRUE(answer.ok);
    else EXPECT_EQ(answer.error, "Command no_such_command_" + std::to_string(i) + " not found");
  }
}

TEST(ServerLog, TheKeyAppearsInNoLogLine) {
  // Both variables are set so that the program logs more, which gives the key more places to turn
  // up.
  auto process = LumoraProcess::start({.env = {{"LUMORA_DEBUG", "1"}, {"LUMORA_VIDEO_DIAG", "1"}}});
  auto ipc = IpcClient::connect(*process);
  ipc->invoke("video_diag_client_log", {{"tag", "t"}, {"message", "m"}});
  http_request(process->port(), "GET", "/?key=wrong", {{"Host", "127.0.0.1:" + std::to_string(process->port())}});
  // The program is stopped before its output is searched, so lines written while it ends are
  // included.
  process->terminate();
  EXPECT_EQ(process->stderr_text().find(process->key()), std::string::npos);
  // Standard output carries the key once: the user's own entry ticket.
  auto out = process->stdout_text();
  // The first and the last match are at the same place, so there is no second occurrence.
  EXPECT_EQ(out.find(process->key()), out.rfind(process->key()));
}

}  // namespace
}  // namespace lumora::test
