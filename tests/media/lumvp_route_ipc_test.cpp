// The lumvp route of a real `lumora --headless`: ranges, multipart bodies, HEAD, sizes at the
// whole-file limit, token forms, revoked tokens, the shell's checks and many requests at once.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "media/playback_fixtures.hpp"

namespace lumora::test {
namespace {

// Sends HTTP requests to one running program and compares status, headers and bytes with values
// worked out by hand. The suite starts the program once, writes three patterned videos and
// publishes them, and the tests share the resulting targets. Because a byte's expected value
// follows from its offset, a body can be checked against pattern_slice without reading the file
// back. State carries over between tests: one that revokes the shared tokens has to publish the
// videos again before it ends.
class LumvpRoute : public ::testing::Test {
 protected:
  // googletest calls this once before the first test of the suite, so the program and its files
  // are made once. The files must exist before publish_all runs, since it publishes them by path.
  static void SetUpTestSuite() {
    program = new PlaybackProgram();
    write_patterned(program->videos() / "big.mp4", 10'000'000);
    write_patterned(program->videos() / "mid.mp4", 10'000);
    write_patterned(program->videos() / "small.webm", 100);
    publish_all();
  }
  // Kept apart from the setup because the revocation test calls it too. It assigns new targets to
  // the same three strings, so later tests pick up the fresh tokens.
  static void publish_all() {
    big = program->target_of(program->publish(program->videos() / "big.mp4"));
    mid = program->target_of(program->publish(program->videos() / "mid.mp4"));
    small = program->target_of(program->publish(program->videos() / "small.webm"));
  }
  static void TearDownTestSuite() {
    delete program;
    program = nullptr;
  }
  static inline PlaybackProgram* program = nullptr;
  static inline std::string big, mid, small;
};

// These lists are compared as whole vectors, so a missing, extra or reordered header fails the
// test. This one is for an answer with a single range.
const std::vector<std::string> kRangeHeaderNames = {"access-control-allow-origin", "access-control-expose-headers",
                                                    "content-type", "accept-ranges", "content-range", "content-length"};
// The same order without content-range, since a whole file has no range to report.
const std::vector<std::string> kWholeHeaderNames = {"access-control-allow-origin", "access-control-expose-headers",
                                                    "content-type", "accept-ranges", "content-length"};
// Plain-text errors put content-type first and carry neither accept-ranges nor the expose header.
const std::vector<std::string> kTextHeaderNames = {"content-type", "access-control-allow-origin", "content-length"};

TEST_F(LumvpRoute, RangesAnswerTheirStatusHeadersAndBytes) {
  struct Case {
    const char* name;
    // A reference, not a copy: the content-type check below tells the webm file from the mp4 files
    // by this string's address.
    const std::string& target;
    std::optional<std::string> range;
    unsigned status;
    // Both ends are inclusive offsets. Rows that expect 416 leave them at zero, and the loop must
    // not use them there.
    std::uint64_t first = 0, last = 0, size = 0;  // the bytes served, for 200 and 206
  };
  // The cap counts bytes, so a range starting at 5,000,000 ends at 5,000,000 + 1,024,000 - 1 =
  // 6,023,999. A suffix counts from the end: 500 bytes of 10,000 start at 9,500. The rows separate
  // a header that names no range, which gets the whole file, from one that is malformed or cannot
  // be met, which gets 416.
  const Case cases[] = {
      // valid: one range, capped at 1,024,000 bytes
      {"open-ended start is capped", big, "bytes=0-", 206, 0, 1'023'999, 10'000'000},
      {"bounded range is capped", big, "bytes=5000000-9999999", 206, 5'000'000, 6'023'999, 10'000'000},
      {"suffix", mid, "bytes=-500", 206, 9'500, 9'999, 10'000},
      {"suffix longer than the file", small, "bytes=-200", 206, 0, 99, 100},
      {"bounded", small, "bytes=10-20", 206, 10, 20, 100},
      {"end past the file", small, "bytes=90-200", 206, 90, 99, 100},
      {"blanks around numbers", small, "bytes=\t3 - 4\t", 206, 3, 4, 100},
      {"first element dropped, still open-ended", small, "bytes=999999-,0-9", 206, 0, 99, 100},
      {"last byte only", small, "bytes=99-99", 206, 99, 99, 100},
      // no usable range: the whole file
      {"no header", small, std::nullopt, 200, 0, 99, 100},
      {"empty list", small, "bytes=", 200, 0, 99, 100},
      {"only empty elements", small, "bytes= , ,", 200, 0, 99, 100},
      {"byte above 0x7E", small, "bytes=0-1\xE9", 200, 0, 99, 100},
      // invalid or unsatisfiable
      {"zero suffix", mid, "bytes=-0", 416},
      {"start past the end", small, "bytes=9999999-", 416},
      {"end before start", small, "bytes=5-2", 416},
      {"no dash", small, "bytes=5", 416},
      {"capital B", small, "Bytes=0-5", 416},
      {"other unit", small, "items=0-5", 416},
      {"dash alone", small, "bytes=-", 416},
      {"double dash", small, "bytes=--5", 416},
      {"letters", small, "bytes=a-5", 416},
      {"beyond 64 bits", small, "bytes=0-18446744073709551616", 416},
      {"every element past the end", small, "bytes=100-,200-300", 416},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = program->get(c.target, c.range);
    // Stops at a wrong status, because the header and body checks depend on it. Only 80 bytes are
    // printed, as a body may hold about a megabyte.
    ASSERT_EQ(reply.status, c.status) << reply.body.substr(0, 80);
    // An error has its own text and headers. Falling through would expect a length of 0 - 0 + 1 =
    // 1.
    if (c.status == 416) {
      EXPECT_EQ(reply.body, "range unsatisfiable");
      EXPECT_EQ(reply.names(), kTextHeaderNames);
      EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
      continue;
    }
    EXPECT_EQ(reply.names(), c.status == 206 ? kRangeHeaderNames : kWholeHeaderNames);
    EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
    EXPECT_EQ(reply.header("access-control-expose-headers"), "Content-Range, Accept-Ranges, Content-Length");
    // Compares addresses, which works because the case holds a reference to the fixture's own
    // string.
    EXPECT_EQ(reply.header("content-type"), &c.target == &small ? "video/webm" : "video/mp4");
    EXPECT_EQ(reply.header("accept-ranges"), "bytes");
    // Inclusive ends need the extra one: 10-20 is 11 bytes.
    EXPECT_EQ(reply.header("content-length"), std::to_string(c.last - c.first + 1));
    if (c.status == 206) {
      EXPECT_EQ(reply.header("content-range"), fmt::format("bytes {}-{}/{}", c.first, c.last, c.size));
    }
    // Compared inside EXPECT_TRUE so that a mismatch prints the size and not two binary bodies.
    EXPECT_TRUE(reply.body == pattern_slice(c.first, c.last)) << "body of " << reply.body.size() << " bytes";
  }
}

// The third range lies inside the first and starts before the second, yet is expected as its own
// part in the order asked: ranges are neither merged nor sorted.
TEST_F(LumvpRoute, SeveralRangesComeBackAsOneMultipartBody) {
  auto reply = program->get(mid, "bytes=0-10,50-60,5-6");
  ASSERT_EQ(reply.status, 206u);
  // The ranges' headers, then the framing's length: a multipart body has no length of its own.
  EXPECT_EQ(reply.names(), (std::vector<std::string>{"access-control-allow-origin", "access-control-expose-headers",
                                                     "content-type", "accept-ranges", "content-length"}));
  std::smatch m;
  // Needs a named string, since the match results point into it and are read after the match.
  const std::string type = reply.header("content-type");
  // regex_match has to cover the whole value, so anything after the 48 lowercase hex digits fails.
  // The boundary is random to the test and must be read from here before the body can be built.
  ASSERT_TRUE(std::regex_match(type, m, std::regex("multipart/byteranges; boundary=([0-9a-f]{48})"))) << type;
  const std::string b = m[1];
  // Each delimiter starts with a line break, including the first, so the body opens with an empty
  // line. The last delimiter ends in two dashes and one more line break.
  const std::string want = "\r\n--" + b + "\r\nContent-Type: video/mp4\r\nContent-Range: bytes 0-10/10000\r\n\r\n" +
                           pattern_slice(0, 10) + "\r\n--" + b +
                           "\r\nContent-Type: video/mp4\r\nContent-Range: bytes 50-60/10000\r\n\r\n" +
                           pattern_slice(50, 60) + "\r\n--" + b +
                           "\r\nContent-Type: video/mp4\r\nContent-Range: bytes 5-6/10000\r\n\r\n" +
                           pattern_slice(5, 6) + "\r\n--" + b + "--\r\n";
  EXPECT_TRUE(reply.body == want);
  EXPECT_EQ(reply.header("content-length"), std::to_string(want.size()));

  // Each part is capped like a single range, and a fresh boundary is made per answer.
  auto capped = program->get(big, "bytes=0-,9999990-");
  ASSERT_EQ(capped.status, 206u);
  // The open-ended first part stops at the cap, while the second holds just the last ten bytes,
  // 9,999,990 to 9,999,999.
  EXPECT_NE(capped.body.find("Content-Range: bytes 0-1023999/10000000\r\n"), std::string::npos);
  EXPECT_NE(capped.body.find("Content-Range: bytes 9999990-9999999/10000000\r\n"), std::string::npos);
  EXPECT_NE(capped.header("content-type"), reply.header("content-type"));
}

TEST_F(LumvpRoute, HeadKeepsTheLengthAndSendsNoBody) {
  struct Case {
    const char* name;
    std::optional<std::string> range;
    unsigned status;
    // Empty text in content_range means the header is expected to be absent.
    std::string content_length, content_range;
  };
  const Case cases[] = {
      {"no range", std::nullopt, 200, "10000000", ""},
      {"one range", "bytes=100-199", 206, "100", "bytes 100-199/10000000"},
      {"open-ended", "bytes=0-", 206, "1024000", "bytes 0-1023999/10000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = program->request("HEAD", big, c.range ? std::vector<std::string>{"Range: " + *c.range}
                                                       : std::vector<std::string>{});
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.header("content-length"), c.content_length);
    EXPECT_EQ(reply.header("content-range"), c.content_range);
    EXPECT_EQ(reply.names(), c.range ? kRangeHeaderNames : kWholeHeaderNames);
    // A HEAD answer announces the length of the matching GET but must send none of those bytes.
    EXPECT_EQ(reply.body_size, 0u);
  }
  // Two ranges: the multipart answer's headers, with the length its body would have.
  auto get = program->get(mid, "bytes=0-1,3-4");
  auto head = program->request("HEAD", mid, {"Range: bytes=0-1,3-4"});
  EXPECT_EQ(head.status, 206u);
  EXPECT_TRUE(head.header("content-type").starts_with("multipart/byteranges; boundary="));
  // The two answers have different boundaries, but a boundary has a fixed 48 digits, so the
  // lengths still agree.
  EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
  EXPECT_EQ(head.body_size, 0u);
}

TEST_F(LumvpRoute, WholeFilesUpTo512MiBAndNoByteMore) {
  // 512 MiB is 512 x 1024 x 1024 = 536,870,912 bytes, and the second file is one byte longer.
  // Sparse files give these sizes without filling the disk.
  write_sparse(program->videos() / "limit.mp4", 536'870'912);
  write_sparse(program->videos() / "over.mp4", 536'870'913);
  const auto limit = program->target_of(program->publish(program->videos() / "limit.mp4"));
  const auto over = program->target_of(program->publish(program->videos() / "over.mp4"));

  auto whole = program->request("GET", limit, {}, false);
  EXPECT_EQ(whole.status, 200u);
  EXPECT_EQ(whole.header("content-length"), "536870912");
  EXPECT_EQ(whole.body_size, 536'870'912u);
  // The unwritten parts of a sparse file read as zeros, so this checks the content without a
  // pattern of that size.
  EXPECT_TRUE(whole.body_all_zero);

  auto refused = program->get(over);
  EXPECT_EQ(refused.status, 413u);
  EXPECT_EQ(refused.body, "file too large; client must request ranges");
  EXPECT_EQ(refused.names(), kTextHeaderNames);

  // The limit concerns whole bodies only: HEAD still reports the true size, and a range of the
  // same file is still served.
  auto head = program->request("HEAD", over);
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("content-length"), "536870913");
  auto tail = program->get(over, "bytes=-1");
  EXPECT_EQ(tail.status, 206u);
  // The last byte of 536,870,913 has offset 536,870,912, which is just past the largest file
  // served whole.
  EXPECT_EQ(tail.header("content-range"), "bytes 536870912-536870912/536870913");

  // The whole body went out from the file as it was read: the program never held it.
  std::ifstream status("/proc/" + std::to_string(program->process().pid()) + "/status");
  std::string line;
  // Stays zero if the line is not found. The check for a value above zero keeps that from passing
  // as low memory use.
  std::uint64_t peak_kib = 0;
  // VmHWM is the process's peak resident memory, so reading it after the transfer still shows what
  // the transfer needed. stoull skips the blanks after the label and stops before the unit.
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) peak_kib = std::stoull(line.substr(6));
  EXPECT_GT(peak_kib, 0u);
  // The bound is 256 MiB, half the body just sent, so a program that had held the whole file in
  // memory would exceed it.
  EXPECT_LT(peak_kib, 256u * 1024) << "peak resident memory " << peak_kib << " KiB";
}

TEST_F(LumvpRoute, OnlyAPlayPathWithA64HexTokenIsLookedUp) {
  const std::string token = url_token(small);
  std::string upper = token;
  // toupper needs a value in unsigned char's range, hence the inner cast.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Percent-encodes the first two characters, for instance "a" as %61, and keeps the other 62. The
  // path must be decoded before the token is measured and looked up.
  std::string escaped = fmt::format("%{:02X}%{:02x}", token[0], token[1]) + token.substr(2);
  struct Case {
    std::string target;
    unsigned status;
    const char* body;  // nullptr: the file
  };
  // The two 404 texts show how far a request got: "session not found" means the token had the
  // right form but no entry, "invalid lumvp path" that it was refused before that. The %zz row
  // still has 3 + 61 = 64 characters, so its length alone does not rule it out.
  const Case cases[] = {
      // valid
      {"/lumvp/play/" + token, 200, nullptr},
      {"/lumvp/play/" + token + "/x", 200, nullptr},
      {"/lumvp/play/" + token + "/x/y.mp4", 200, nullptr},
      {"/lumvp//play/" + token, 200, nullptr},
      {"/lumvp///play/" + token, 200, nullptr},
      {"/lumvp/play/" + token + "?t=1", 200, nullptr},
      {"/lumvp/play/" + escaped, 200, nullptr},
      // well-formed but not published
      {"/lumvp/play/" + upper, 404, "session not found"},
      {"/lumvp/play/" + std::string(64, '0'), 404, "session not found"},
      // malformed
      {"/lumvp/Play/" + token, 404, "invalid lumvp path"},
      {"/lumvp/PLAY/" + token, 404, "invalid lumvp path"},
      {"/lumvp/play/" + token.substr(0, 63), 404, "invalid lumvp path"},
      {"/lumvp/play/" + token + "0", 404, "invalid lumvp path"},
      {"/lumvp/play/" + token.substr(0, 63) + "g", 404, "invalid lumvp path"},
      {"/lumvp/play/%zz" + token.substr(3), 404, "invalid lumvp path"},
      {"/lumvp/play/", 404, "invalid lumvp path"},
      {"/lumvp/play", 404, "invalid lumvp path"},
      {"/lumvp/", 404, "invalid lumvp path"},
      {"/lumvp", 404, "invalid lumvp path"},
      {"/lumvp/x/play/" + token, 404, "invalid lumvp path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto reply = program->get(c.target);
    EXPECT_EQ(reply.status, c.status);
    if (c.body) {
      EXPECT_EQ(reply.body, c.body);
      EXPECT_EQ(reply.names(), kTextHeaderNames);
    } else {
      EXPECT_TRUE(reply.body == pattern_slice(0, 99));
    }
  }
}

TEST_F(LumvpRoute, TheShellStillChecksCookieHostAndMethod) {
  // Starts with a blank because it follows the target directly in the request line.
  const std::string head_end = " HTTP/1.1\r\nConnection: close\r\n";
  struct Case {
    const char* name;
    std::string request;
    unsigned status;
    bool served;  ///< the whole video in the body
  };
  const std::string cookie = session_cookie(program->process());
  // Ends with the blank line that closes the headers, so nothing may be appended. The zero length
  // tells the server that a POST or PUT has no body to wait for.
  const std::string with_cookie = "Host: " + program->host() + "\r\nCookie: " + cookie + "\r\nContent-Length: 0\r\n\r\n";
  const Case cases[] = {
      {"no cookie", "GET " + mid + head_end + "Host: " + program->host() + "\r\n\r\n", 403, false},
      {"wrong cookie", "GET " + mid + head_end + "Host: " + program->host() + "\r\nCookie: " + cookie.substr(0, cookie.size() - 1) + "x\r\n\r\n", 403, false},
      {"foreign host", "GET " + mid + head_end + "Host: localhost:" + std::to_string(program->port()) + "\r\nCookie: " + cookie + "\r\n\r\n", 403, false},
      {"POST without cookie", "POST " + mid + head_end + "Host: " + program->host() + "\r\nContent-Length: 0\r\n\r\n", 403, false},
      // Every method but HEAD is served like GET on the video route.
      {"POST", "POST " + mid + head_end + with_cookie, 200, true},
      {"PUT", "PUT " + mid + head_end + with_cookie, 200, true},
      {"OPTIONS", "OPTIONS " + mid + head_end + with_cookie, 200, true},
      // The shell's own routes still take GET and HEAD only.
      {"POST of the page", "POST /index.html" + head_end + with_cookie, 405, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The request is sent as written text, which lets a case leave out or alter the cookie and
    // host.
    auto reply = raw_http(program->port(), c.request);
    EXPECT_EQ(reply.status, c.status);
    if (c.served) {
      EXPECT_TRUE(reply.body == pattern_slice(0, 9'999));
      EXPECT_EQ(reply.header("content-length"), "10000");
    } else {
      // A refusal must not contain even the first 20 bytes of the video.
      EXPECT_EQ(reply.body.find(pattern_slice(0, 20)), std::string::npos);
    }
  }
}

TEST_F(LumvpRoute, RevokedTokensAndDeletedMirrorsAreNotServed) {
  // Publishing one file twice gives two separate tokens, so revoking the first must leave the
  // second working.
  auto first = program->publish(program->videos() / "mid.mp4");
  auto second = program->publish(program->videos() / "mid.mp4");
  ASSERT_EQ(program->get(program->target_of(first)).status, 200u);

  auto none = program->ipc().invoke("revoke_lumvp_playback_token", {{"token", url_token(first)}});
  EXPECT_TRUE(none.ok && none.value.is_null()) << none.frame;
  EXPECT_EQ(program->get(program->target_of(first)).body, "session not found");
  EXPECT_EQ(program->get(program->target_of(second)).status, 200u);

  auto all = program->ipc().invoke("revoke_lumvp_playback_sessions");
  EXPECT_TRUE(all.ok && all.value.is_null()) << all.frame;
  // The list copies the targets. From here the shared ones are dead until they are published again
  // at the end of this test.
  for (const auto& target : {program->target_of(second), big, mid, small}) {
    SCOPED_TRACE(target);
    auto reply = program->get(target);
    EXPECT_EQ(reply.status, 404u);
    EXPECT_EQ(reply.body, "session not found");
  }

  // A published mirror removed behind the table's back: 404 and a line on standard error.
  auto answer = program->prepare(program->videos() / "mid.mp4");
  ASSERT_TRUE(answer.ok) << answer.error;
  // Removes only the file and leaves the token in place. The lookup therefore succeeds and the
  // failure comes from opening the file, which has its own text.
  fs::remove(answer.value["mirrorPath"].get<std::string>());
  auto gone = program->get(program->target_of(answer.value["playbackUrl"].get<std::string>()));
  EXPECT_EQ(gone.status, 404u);
  EXPECT_EQ(gone.body, "file open failed");
  EXPECT_NE(program->process().stderr_text().find("[lumvp] open failed path=\"" +
                                                  answer.value["mirrorPath"].get<std::string>() +
                                                  "\" err=No such file or directory (os error 2)\n"),
            std::string::npos);
  // Later tests use the shared targets, which were revoked above.
  publish_all();
}

/// The threads of a process now named like its connections' thread: a thread started from it
/// without a name of its own inherits that name.
std::size_t http_named_threads(pid_t pid) {
  std::size_t n = 0;
  // With an error code, a thread or process that disappears during the walk ends the loop and does
  // not throw.
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name;
    // If the thread has already gone, the read fails and the name stays empty, so it is not
    // counted.
    std::getline(std::ifstream(it->path() / "comm"), name);
    n += name == "lumora-http";
  }
  return n;
}

TEST_F(LumvpRoute, SixtyFourRequestsAtOnceAllGetTheirBytes) {
  // Requests are worked on by the blocking pool's named threads, never by a new thread each.
  const pid_t pid = program->process().pid();
  // The baseline must be taken after a first request, or threads started for it would look like
  // growth.
  ASSERT_EQ(program->get(big, "bytes=0-0").status, 206u);  // the pool's threads exist and have their name
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::size_t before = http_named_threads(pid);
  std::atomic<bool> sampling{true};
  // Starts at the baseline and is only ever raised, so equality at the end means no sample showed
  // more threads.
  std::atomic<std::size_t> peak{before};
  std::thread sampler([&] {
    while (sampling) peak = std::max(peak.load(), http_named_threads(pid));
  });
  std::vector<std::future<RawReply>> replies;
  for (int i = 0; i < 64; ++i) {
    // Starts lie 150,000 apart and each range has 100,000 bytes, so no two overlap and swapped
    // answers would show. The last runs from 9,450,000 to 9,549,999, inside the file and below the
    // cap.
    const std::uint64_t first = static_cast<std::uint64_t>(i) * 150'000;
    // The async policy gives each request its own thread. A deferred one would run only at get(),
    // one after another.
    replies.push_back(std::async(std::launch::async, [first] {
      return program->get(big, fmt::format("bytes={}-{}", first, first + 99'999));
    }));
  }
  for (int i = 0; i < 64; ++i) {
    SCOPED_TRACE(i);
    const std::uint64_t first = static_cast<std::uint64_t>(i) * 150'000;
    auto reply = replies[i].get();
    EXPECT_EQ(reply.status, 206u);
    EXPECT_TRUE(reply.body == pattern_slice(first, first + 99'999));
  }
  // The sampler must be stopped and joined before the peak is read, and destroying a thread that
  // is still joinable would end the test process.
  sampling = false;
  sampler.join();
  EXPECT_EQ(peak.load(), before);
  // Nothing of that ended the program: its socket still answers.
  auto answer = program->ipc().invoke("revoke_lumvp_playback_token", {{"token", ""}});
  EXPECT_TRUE(answer.ok) << answer.frame;
}

TEST_F(LumvpRoute, AClientThatLeavesMidBodyDoesNotHurtTheNext) {
  // Players drop range requests all the time: half-read answers must leave the server as it was.
  for (int i = 0; i < 8; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(program->port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Asks for an answer of 1,024,000 bytes, far more than the 4,096 at most that are read before
    // the socket is closed.
    const std::string head = "GET " + big + " HTTP/1.1\r\nHost: " + program->host() +
                             "\r\nCookie: " + session_cookie(program->process()) + "\r\nRange: bytes=0-\r\n\r\n";
    // MSG_NOSIGNAL turns a closed connection into an error return, where SIGPIPE would end the
    // test process.
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    char some[4096];
    // Waits for the first bytes, so the client leaves after the answer has begun and not before.
    EXPECT_GT(::recv(fd, some, sizeof some, 0), 0);
    ::close(fd);
  }
  auto reply = program->get(big, "bytes=0-99");
  EXPECT_EQ(reply.status, 206u);
  EXPECT_TRUE(reply.body == pattern_slice(0, 99));
}

}  // namespace
}  // namespace lumora::test
