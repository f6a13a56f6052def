// The release check against a loopback HTTPS server made by the test, and through the real program.
#include "main/update_check.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/https_server.hpp"
#include "support/lumora_process.hpp"
#include "support/scoped_env.hpp"

namespace lumora {
namespace {

using test::HttpsServer;

// Path of the feed on the test server. It equals the path of the built-in default address that the
// configuration test expects, so the request line checked below has the real feed's form.
constexpr const char* kFeed = "/repos/lumora-app/lumora/releases/latest";

// Points the check at `server` and adds the server's own CA file, without which the fetch fails on
// the certificate. Tests that need a bad address or CA start from this and change one field.
UpdateConfig trusting(const HttpsServer& server, std::string path = kFeed) {
  UpdateConfig config;
  config.latest_release_url = server.url(path);
  config.extra_ca_file = server.ca_file().string();
  return config;
}

// `expected` decides which half of a row is read: with a release, tag and page are compared and
// `error` is ignored; without one, only `error` counts.
struct Case {
  const char* name;
  HttpsServer::Reply reply;
  std::optional<LatestRelease> expected;  ///< the answer, or nothing for a failure
  std::string error;                      ///< the failure's exact text, or a part of it when `error_part`
  bool error_part = false;
};

TEST(UpdateCheck, AnswersTheFeedsTagAndPageOrItsFailure) {
  const Case cases[] = {
      // What the front end compares: the native side hands the tag on trimmed, prefix and suffix kept.
      {"newer release", {200, R"({"tag_name":"1.5.0","html_url":"https://github.com/lumora-app/lumora/releases/tag/1.5.0"})"},
       LatestRelease{"1.5.0", "https://github.com/lumora-app/lumora/releases/tag/1.5.0"}},
      {"equal release", {200, R"({"tag_name":"1.4.0","html_url":"https://example.org/r"})"},
       LatestRelease{"1.4.0", "https://example.org/r"}},
      {"v prefix, blanks trimmed", {200, "{\"tag_name\":\" \\u3000v1.5.0\\n\",\"html_url\":\"  https://example.org/v  \"}"},
       LatestRelease{"v1.5.0", "https://example.org/v"}},
      {"rc suffix", {200, R"({"tag_name":"v1.4.0-rc1","html_url":"https://example.org/rc"})"},
       LatestRelease{"v1.4.0-rc1", "https://example.org/rc"}},
      {"missing html_url is no failure", {200, R"({"tag_name":"1.5.0"})"}, LatestRelease{"1.5.0", ""}},
      {"html_url not a string", {200, R"({"tag_name":"1.5.0","html_url":7})"}, LatestRelease{"1.5.0", ""}},
      // The page is opened in the user's browser: only https pages are handed on.
      {"plain http page dropped", {200, R"({"tag_name":"1.5.0","html_url":"http://example.org/r"})"},
       LatestRelease{"1.5.0", ""}},
      {"script page dropped", {200, R"j({"tag_name":"1.5.0","html_url":"javascript:alert(1)"})j"},
       LatestRelease{"1.5.0", ""}},
      {"file page dropped", {200, R"({"tag_name":"1.5.0","html_url":"file:///etc/passwd"})"}, LatestRelease{"1.5.0", ""}},
      // Failures.
      {"missing tag", {200, R"({"html_url":"https://example.org/r"})"}, std::nullopt, "missing tag_name"},
      {"blank tag", {200, R"({"tag_name":" \t "})"}, std::nullopt, "missing tag_name"},
      {"tag not a string", {200, R"({"tag_name":150})"}, std::nullopt, "missing tag_name"},
      {"body is a list", {200, R"([{"tag_name":"1.5.0"}])"}, std::nullopt, "missing tag_name"},
      {"body not JSON", {200, "<html>rate limited</html>"}, std::nullopt, "Failed to read JSON: ", true},
      {"empty body", {200, ""}, std::nullopt, "Failed to read JSON: ", true},
      {"204 is no release", {204, ""}, std::nullopt, "HTTP 204"},
      {"404 is a client failure", {404, R"({"message":"Not Found"})"}, std::nullopt, "404", true},
      {"500 is a client failure", {500, "{}"}, std::nullopt, "500", true},
  };
  HttpsServer server;
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is shared by the rows, so the query gives each row a route of its own: the first
    // asks for `...latest?case=0`, the second for `?case=1`. An answer can't come from a
    // neighbour's route.
    const std::string path = std::string(kFeed) + "?case=" + std::to_string(index++);
    server.route(path, c.reply);
    auto got = fetch_latest_release(trusting(server, path));
    if (c.expected) {
      // A fatal check: on a failure the function returns here, before `got->tag_name` is read from
      // a result that holds an error, and the later rows don't run.
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(got->tag_name, c.expected->tag_name);
      EXPECT_EQ(got->html_url, c.expected->html_url);
    } else {
      ASSERT_FALSE(got.has_value()) << got->tag_name;
      if (c.error_part) {
        EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
        // Can fail only in the 404 row. A 204 is reported as exactly "HTTP 204", while for a 404
        // the client's own message is wanted, which contains the number but is not that short
        // form.
        EXPECT_NE(got.error(), "HTTP 404");
      } else {
        EXPECT_EQ(got.error(), c.error);
      }
    }
  }
}

TEST(UpdateCheck, SendsOneGetWithTheAcceptHeaderAndUserAgent) {
  HttpsServer server;
  server.route(kFeed, {200, R"({"tag_name":"1.5.0"})"});
  ASSERT_TRUE(fetch_latest_release(trusting(server)).has_value());
  const auto heads = server.requests();
  // Besides proving that one fetch makes one request, this guards `heads[0]` below.
  ASSERT_EQ(heads.size(), 1u);
  const std::string& head = heads[0];
  // `rfind` with position 0 can match only at the very start, so this means "begins with" and pins
  // method, path and protocol version together.
  EXPECT_EQ(head.rfind(std::string("GET ") + kFeed + " HTTP/1.1\r\n", 0), 0u) << head;
  // The leading line break ties the match to the start of a header line. The end is left open, so
  // more text may follow the value.
  EXPECT_NE(head.find("\r\nAccept: application/vnd.github+json"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nUser-Agent: Lumora-desktop-update-check"), std::string::npos) << head;
  EXPECT_EQ(head.find("Authorization"), std::string::npos) << head;
}

TEST(UpdateCheck, FollowsRedirectsUpToFive) {
  HttpsServer server;
  server.route("/hop", {302, "", {{"Location", "/final"}}});
  // Only this route carries tag 2.0.0, so reading that tag below proves that the redirect was
  // followed and its relative `Location` resolved against the server.
  server.route("/final", {200, R"({"tag_name":"2.0.0"})"});
  auto followed = fetch_latest_release(trusting(server, "/hop"));
  ASSERT_TRUE(followed.has_value()) << followed.error();
  EXPECT_EQ(followed->tag_name, "2.0.0");

  server.route("/loop", {302, "", {{"Location", "/loop"}}});
  // The route redirects to itself, so nothing but the client's own limit ends the chain. The
  // request count below covers the server's whole life, hence the two requests of the first check
  // in the sum.
  auto looped = fetch_latest_release(trusting(server, "/loop"));
  ASSERT_FALSE(looped.has_value());
  EXPECT_LE(server.requests().size(), 2u + 6u);  // the two of the first check, at most 1 + 5 of the loop
}

TEST(UpdateCheck, NeverDropsCertificateChecks) {
  HttpsServer server;
  // A good answer is ready on the route, so a fetch that skipped the certificate check would
  // succeed with 9.9.9 and fail the test.
  server.route(kFeed, {200, R"({"tag_name":"9.9.9"})"});
  // Not trusted: the server's certificate is in no store.
  UpdateConfig untrusted;
  untrusted.latest_release_url = server.url(kFeed);
  auto refused = fetch_latest_release(untrusted);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("certificate"), std::string::npos) << refused.error();
  // Trusted, but asked under a name the certificate does not carry.
  UpdateConfig wrong_name = trusting(server);
  // Port, path and CA file stay right and only the host changes, which leaves the name as the one
  // reason to refuse.
  wrong_name.latest_release_url = "https://localhost:" + std::to_string(server.port()) + kFeed;
  EXPECT_FALSE(fetch_latest_release(wrong_name).has_value());
  // Both refusals must come before any HTTP request is sent, not after an answer was fetched and
  // thrown away.
  EXPECT_TRUE(server.requests().empty());
}

TEST(UpdateCheck, RefusesOtherSchemesAndAMissingCaFile) {
  // Besides foreign schemes the list holds a bare path and an empty string, which have no scheme
  // at all. They must end in the same message, and none may be read as a local file.
  for (const char* url : {"file:///etc/os-release", "ftp://127.0.0.1/x", "gopher://127.0.0.1/", "/etc/passwd", ""}) {
    SCOPED_TRACE(url);
    UpdateConfig config;
    config.latest_release_url = url;
    auto got = fetch_latest_release(config);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().find("must be an http or https URL"), std::string::npos) << got.error();
  }
  HttpsServer server;
  UpdateConfig config = trusting(server);
  // The folder exists and only the file is missing. The fetch must fail and name the file, not
  // carry on with the system's certificates alone.
  config.extra_ca_file = (server.ca_file().parent_path() / "missing.pem").string();
  auto got = fetch_latest_release(config);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().find("missing.pem"), std::string::npos) << got.error();
}

TEST(UpdateCheck, ConfigurationComesFromTheEnvironmentWithBuiltInDefaults) {
  {
    // Both variables are unset for this block, so values from the shell that runs the tests can't
    // be taken for the defaults.
    ScopedEnv feed("LUMORA_RELEASE_FEED_URL", std::nullopt);
    ScopedEnv ca("LUMORA_RELEASE_FEED_CA", std::nullopt);
    const UpdateConfig config = update_config_from_env();
    EXPECT_EQ(config.latest_release_url, "https://api.github.com/repos/lumora-app/lumora/releases/latest");
    EXPECT_FALSE(config.extra_ca_file.has_value());
  }
  {
    ScopedEnv feed("LUMORA_RELEASE_FEED_URL", "https://127.0.0.1:1/feed");
    ScopedEnv ca("LUMORA_RELEASE_FEED_CA", "/tmp/ca.pem");
    const UpdateConfig config = update_config_from_env();
    EXPECT_EQ(config.latest_release_url, "https://127.0.0.1:1/feed");
    EXPECT_EQ(config.extra_ca_file, std::optional<std::string>("/tmp/ca.pem"));
  }
}

// The release page the native side carries is the one the page's text names to the user.
TEST(UpdateCheck, ReleasePageMatchesTheFrontEndsText) {
  const std::filesystem::path source_dir = LUMORA_SOURCE_DIR;
  // A file that can't be opened reads as empty text, which then fails the searches below instead
  // of passing unnoticed.
  auto read = [&](const char* file) {
    std::ifstream in(source_dir / file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  // The one release page: the address the page opens is the one both hint texts name.
  const std::string page = read("web/settings/update_check.js");
  const std::string marker = "releasePageUrl = '";
  const auto at = page.find(marker);
  ASSERT_NE(at, std::string::npos);
  // Cuts out the text between the marker's quote and the next one. With the marker at 10 and its
  // 18 characters, the address starts at 28; a closing quote at 90 gives a length of 90 - 10 - 18
  // = 62.
  const std::string url = page.substr(at + marker.size(), page.find('\'', at + marker.size()) - at - marker.size());
  EXPECT_TRUE(url.starts_with("https://github.com/lumora-app/lumora/releases")) << url;
  for (const char* file : {"web/i18n/texts_en.js", "web/i18n/texts_ja.js"}) {
    SCOPED_TRACE(file);
    // The blank after the address makes the match end there: a hint text naming a longer address,
    // such as this one plus `/latest`, would not pass.
    EXPECT_NE(read(file).find(url + " "), std::string::npos);
  }
}

TEST(UpdateCheck, TheProgramAnswersTheCommandFromTheConfiguredFeed) {
  HttpsServer server;
  // Keys in reverse order and blanks around the tag, so that one answer shows both the trimming
  // and the program's own key order.
  server.route("/feed", {200, R"({"html_url":"https://example.org/p","tag_name":" v1.5.0 "})"});
  auto process = test::LumoraProcess::start(
      {.env = {{"LUMORA_RELEASE_FEED_URL", server.url("/feed")}, {"LUMORA_RELEASE_FEED_CA", server.ca_file().string()}}});
  auto ipc = test::IpcClient::connect(*process);
  auto answer = ipc->wait(ipc->send("check_github_latest_release"), std::chrono::seconds(20));
  ASSERT_TRUE(answer.ok) << answer.error;
  // The record's own key order, whatever the feed's order was.
  EXPECT_NE(answer.frame.find(R"({"tag_name":"v1.5.0","html_url":"https://example.org/p"})"), std::string::npos)
      << answer.frame;
}

// The only slow case: a server that takes the connection and never answers.
TEST(UpdateCheck, GivesUpOnASilentServerThroughTheTimeOut) {
  // The test lasts as long as the fetch's own time limit, and the error text must tell a time-out
  // from a refused connection.
  HttpsServer silent(HttpsServer::Mode::silent);
  auto got = fetch_latest_release(trusting(silent));
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().find("timed out"), std::string::npos) << got.error();
}

}  // namespace
}  // namespace lumora
