// Thumbnail requests through the real program: the first request generates and writes the cache,
// the next is served from it, a stale cache file is made again, damaged and unusable sources
// answer their errors (with the marker and the cooldown), and one generation serves two requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "support/lumora_process.hpp"
#include "support/time_scale.hpp"
#include "thumbs/pipeline.hpp"
#include "thumbs/request_fixtures.hpp"
#include "thumbs/thumbs_internal.hpp"

namespace lumora::test {
namespace {

using namespace request_fixtures;

using ::testing::HasSubstr;
using ::testing::StartsWith;
using nlohmann::json;

// One program, one client and one home directory serve the whole suite, so cache files, failure
// markers and log lines outlive the test that made them. Each test therefore uses picture names of
// its own; a reused name could find a thumbnail or a cooldown left by another test.
class ThumbRequestIpc : public ::testing::Test {
 protected:
  // The order matters: the program starts inside the temporary home, and the client connects to
  // the running program. The released pointers are owned by the suite until TearDownTestSuite
  // deletes them.
  static void SetUpTestSuite() {
    home = std::make_shared<TempHome>();
    pictures = new fs::path(home->root / "photos");
    process = LumoraProcess::start({.env = {{"LUMORA_DEBUG", "1"}}, .home = home}).release();
    ipc = IpcClient::connect(*process).release();
  }
  // Goes in reverse: the client before the program it talks to, and the home last, since both the
  // program and the pictures live in it.
  static void TearDownTestSuite() {
    delete ipc;
    delete process;
    delete pictures;
    home.reset();
  }

  static fs::path thumbs() { return home->data / "com.user.lumora" / "thumbs"; }
  // Asks the running program for the key, so that marker and cache names are built from its answer
  // and not from a local calculation.
  static std::string key_of(const fs::path& p) {
    auto a = ipc->invoke("thumb_identity_key", {{"path", p.string()}});
    EXPECT_TRUE(a.ok) << a.error;
    return a.value.get<std::string>();
  }
  // Uses send and wait instead of invoke to allow 60 seconds, as generation can be slow on a busy
  // machine.
  static IpcClient::Answer thumb(const fs::path& p, std::uint32_t size = 180) {
    return ipc->wait(ipc->send("get_thumbnail_binary", {{"path", p.string()}, {"size", size}}), 60s);
  }
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failed decode is recorded
  // as a failure and an empty string is returned.
  static std::string decoded(const json& reply) {
    auto bytes = base64_decode(reply.at("base64").get<std::string>());
    EXPECT_TRUE(bytes);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  }

  // These are static because the test framework builds a new fixture object for each test, while
  // the suite's set-up and tear-down run without one.
  static inline std::shared_ptr<TempHome> home;
  static inline fs::path* pictures = nullptr;
  static inline LumoraProcess* process = nullptr;
  static inline IpcClient* ipc = nullptr;
};

TEST_F(ThumbRequestIpc, FirstRequestGeneratesThenTheCacheAnswers) {
  const auto src = *pictures / "first.jpg";
  write_gradient_jpeg(src, 640, 480);
  const auto key = key_of(src);
  // The program and the function linked into the test must agree on the key, or the hashes
  // computed here would name the wrong files.
  EXPECT_EQ(key, thumb_identity_key(src.string()));

  auto first = thumb(src);
  ASSERT_TRUE(first.ok) << first.error;
  const auto& r = first.value;
  EXPECT_EQ(r.at("mime"), "image/jpeg");
  EXPECT_EQ(r.at("requestKey"), key);
  // The hash covers the key and the size, so each size of a picture has its own cache file, named
  // after this hash.
  EXPECT_EQ(r.at("pathHash"), thumb_request_hash(key, 180));
  const auto cache = thumbs() / (r.at("pathHash").get<std::string>() + ".jpg");
  ASSERT_TRUE(fs::exists(cache));
  const auto bytes = decoded(r);
  EXPECT_EQ(read_bytes(cache), bytes);
  EXPECT_EQ(r.at("contentHash"), blake3_hex(bytes));
  // 640x480 is scaled to a width of 180, which gives a height of 480 * 180 / 640 = 135.
  EXPECT_EQ(image_dims_of(bytes), std::make_pair(180, 135));
  // the reply keeps the record's field order
  EXPECT_THAT(first.frame, HasSubstr(R"({"mime":"image/jpeg","base64":")"));

  // A different picture planted in the cache file proves the next answers come from it.
  write_gradient_jpeg(home->root / "planted.jpg", 90, 60, 3);
  const auto picture = read_bytes(home->root / "planted.jpg");
  // The planted picture carries the stamp of the current source, so it passes as a thumbnail of
  // first.jpg although it shows something else. The replies below must return these bytes whole,
  // record included.
  const auto recorded = with_source_record(as_vector(picture), source_stamp(src));
  const std::string planted(recorded.begin(), recorded.end());
  write_bytes(cache, planted);
  auto second = thumb(src);
  ASSERT_TRUE(second.ok) << second.error;
  EXPECT_EQ(decoded(second.value), planted);

  auto cache_only = ipc->invoke("get_thumbnail_binary_disk_cache_only", {{"path", src.string()}, {"size", 200}});
  ASSERT_TRUE(cache_only.ok) << cache_only.error;
  EXPECT_EQ(decoded(cache_only.value), planted);  // 180 is a look-up candidate of 200
  auto peek = ipc->invoke("peek_thumbnail_cache", {{"path", src.string()}, {"size", 180}});
  ASSERT_TRUE(peek.ok);
  EXPECT_EQ(peek.value, jpeg_data_url(as_vector(planted)));
  // Even a request for 960 is answered with the planted 90x60 picture, so this command also
  // accepts a smaller cached size before it generates anything.
  auto single = ipc->wait(ipc->send("get_thumbnail", {{"path", src.string()}, {"size", 960}}), 60s);
  ASSERT_TRUE(single.ok) << single.error;
  EXPECT_EQ(single.value, jpeg_data_url(as_vector(planted)));
}

TEST_F(ThumbRequestIpc, CacheFileOlderThanItsSourceIsMadeAgain) {
  const auto src = *pictures / "edited.jpg";
  write_gradient_jpeg(src, 300, 200);
  auto first = thumb(src);
  ASSERT_TRUE(first.ok) << first.error;
  const auto cache = thumbs() / (first.value.at("pathHash").get<std::string>() + ".jpg");

  // Another program edits the photo after its thumbnail was made.
  write_gradient_jpeg(home->root / "old.jpg", 60, 40, 5);
  const auto old_thumb = read_bytes(home->root / "old.jpg");
  write_bytes(cache, old_thumb);
  // The file was written just now and would be newer than the photo, so its time is set to one
  // hour before the source's.
  fs::last_write_time(cache, fs::last_write_time(src) - std::chrono::hours(1));

  // The commands that only look in the cache treat a stale file as a miss: they succeed with null
  // and start no generation.
  for (const char* cmd : {"get_thumbnail_binary_disk_cache_only", "peek_thumbnail_cache"}) {
    auto a = ipc->invoke(cmd, {{"path", src.string()}, {"size", 180}});
    ASSERT_TRUE(a.ok) << cmd;
    EXPECT_TRUE(a.value.is_null()) << cmd;
  }
  auto again = thumb(src);
  ASSERT_TRUE(again.ok) << again.error;
  const auto bytes = decoded(again.value);
  EXPECT_NE(bytes, old_thumb);
  // The new thumbnail comes from the 300x200 photo: 200 * 180 / 300 = 120. The stale one was
  // 60x40.
  EXPECT_EQ(image_dims_of(bytes), std::make_pair(180, 120));
  EXPECT_EQ(read_bytes(cache), bytes);
}

TEST_F(ThumbRequestIpc, DamagedFileFailsOnceThenMeetsTheCooldown) {
  const auto src = *pictures / "damaged.jpg";
  write_damaged_jpeg(src);
  auto first = thumb(src);
  ASSERT_FALSE(first.ok);
  // The path appears twice, as requested and as resolved; here both are the same.
  EXPECT_THAT(first.error, StartsWith("thumb open failed: " + src.string() + " (resolved: " + src.string() + ") ("));
  // ffmpeg cannot read it either
  EXPECT_THAT(first.error, HasSubstr(" ; ffmpeg fallback failed: "));
  const auto marker = thumbs() / (thumb_request_hash(key_of(src), 180) + ".fail");
  ASSERT_TRUE(fs::exists(marker));
  const auto marker_text = read_bytes(marker);
  // The marker keeps only the generator's own error, cut off before the ffmpeg part of the answer.
  EXPECT_EQ(marker_text, first.error.substr(0, first.error.find(" ; ffmpeg fallback failed: ")));
  // The time is kept as well as the text, because a second failure could rewrite the marker with
  // the same words.
  const auto marker_time = fs::last_write_time(marker);

  // Within the cooldown neither the generator nor ffmpeg runs (the fallback's own marker holds
  // it back), and the marker stays as it is. The answer still names the failed fallback.
  auto second = thumb(src);
  ASSERT_FALSE(second.ok);
  EXPECT_EQ(second.error,
            "thumbnail generation previously failed (cooldown) ; ffmpeg fallback failed: "
            "thumbnail generation previously failed (cooldown)");
  EXPECT_EQ(read_bytes(marker), marker_text);
  EXPECT_EQ(fs::last_write_time(marker), marker_time);
  auto single = ipc->wait(ipc->send("get_thumbnail", {{"path", src.string()}, {"size", 180}}), 60s);
  // This command answers with the cooldown text alone, without the ffmpeg part that the binary
  // command adds.
  EXPECT_EQ(single.error, "thumbnail generation previously failed (cooldown)");

  auto warm = ipc->invoke("paths_needing_urgent_thumbnail_warm", {{"paths", {src.string()}}, {"size", 180}});
  ASSERT_TRUE(warm.ok);
  // A path in its cooldown is left out of the warm-up list, so the caller does not keep asking for
  // a picture that just failed.
  EXPECT_EQ(warm.value, json::array());
}

TEST_F(ThumbRequestIpc, SourcesThatAreNotThumbnailed) {
  // 999 bytes is one below the floor of 1,000, while the 5,000 bytes of doc.pdf pass it and reach
  // the PDF code.
  write_bytes(*pictures / "tiny.jpg", std::string(999, 'x'));
  write_bytes(*pictures / "doc.pdf", std::string(5000, 'x'));
  // The missing files have no content to inspect, so the kind named in the error can only come
  // from the extension.
  const struct {
    fs::path path;
    std::string error;
  } cases[] = {
      {*pictures / "missing.jpg", "image file not found: " + (*pictures / "missing.jpg").string()},
      {*pictures / "missing.mp4", "video file not found: " + (*pictures / "missing.mp4").string()},
      {*pictures / "missing.pdf", "pdf file not found: " + (*pictures / "missing.pdf").string()},
      {*pictures / "tiny.jpg", "file too small"},
  };
  for (const auto& c : cases) {
    auto a = thumb(c.path);
    ASSERT_FALSE(a.ok) << c.path;
    EXPECT_EQ(a.error, c.error) << c.path;
  }
  // A text named .pdf is a damaged document: its open error is the answer and the marker.
  auto damaged = thumb(*pictures / "doc.pdf");
  ASSERT_FALSE(damaged.ok);
  EXPECT_THAT(damaged.error, StartsWith("LUMORA_PDF_ERR:FORMAT|"));
  const auto pdf_marker = thumbs() / (thumb_request_hash(key_of(*pictures / "doc.pdf"), 180) + ".fail");
  // Here the marker holds the whole answer, as no fallback text is added for a PDF.
  EXPECT_EQ(read_bytes(pdf_marker), damaged.error);
  const auto tiny_marker = thumbs() / (thumb_request_hash(key_of(*pictures / "tiny.jpg"), 180) + ".fail");
  // A file that is too small gets its error without a marker, so no cooldown holds it back once it
  // has grown.
  EXPECT_FALSE(fs::exists(tiny_marker));
}

TEST_F(ThumbRequestIpc, TwoConcurrentRequestsShareOneGeneration) {
  const auto src = *pictures / "shared-once.jpg";
  write_gradient_jpeg(src, 2400, 1600);
  // Both requests are sent before either is waited for, so the second can arrive while the first
  // is still generating.
  const auto a = ipc->send("get_thumbnail_binary", {{"path", src.string()}, {"size", 256}});
  const auto b = ipc->send("get_thumbnail_binary", {{"path", src.string()}, {"size", 256}});
  auto ra = ipc->wait(a, 60s), rb = ipc->wait(b, 60s);
  ASSERT_TRUE(ra.ok) << ra.error;
  ASSERT_TRUE(rb.ok) << rb.error;
  EXPECT_EQ(ra.value.at("contentHash"), rb.value.at("contentHash"));
  // Equal hashes would also result from two separate runs, so the log is what proves there was
  // one. It holds the output of the whole suite, hence the file name in the pattern.
  const auto log = process->stderr_text();
  const std::regex line(R"(\] Generating: shared-once\.jpg)");
  EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), line), std::sregex_iterator()), 1) << log;
}

TEST_F(ThumbRequestIpc, ArgumentsOfTheSingleThumbnailCommands) {
  const auto src = *pictures / "single.jpg";
  write_gradient_jpeg(src, 200, 100);
  auto now = ipc->wait(ipc->send("generate_immediate_thumbnail", {{"path", src.string()}, {"size", 200}, {"priority", 0}}), 60s);
  ASSERT_TRUE(now.ok) << now.error;
  EXPECT_THAT(now.value.get<std::string>(), StartsWith("data:image/jpeg;base64,"));
  // 256 and -1 lie just outside the range 0 to 255, and the last case leaves out the size. All
  // three must be refused as bad arguments before any thumbnail work.
  for (const json& args : {json{{"path", src.string()}, {"size", 200}, {"priority", 256}},
                           json{{"path", src.string()}, {"size", 200}, {"priority", -1}},
                           json{{"path", src.string()}}}) {
    auto bad = ipc->invoke("generate_immediate_thumbnail", args);
    EXPECT_FALSE(bad.ok) << args;
    EXPECT_THAT(bad.error, StartsWith("invalid args `")) << args;
  }
  // An explicit null is accepted as a priority, unlike a number out of range.
  auto null_priority = ipc->wait(ipc->send("generate_immediate_thumbnail",
                                           {{"path", src.string()}, {"size", 200}, {"priority", nullptr}}), 60s);
  EXPECT_TRUE(null_priority.ok) << null_priority.error;
}

TEST_F(ThumbRequestIpc, WarmupRequestMakesTheThumbnailWithoutBeingAsked) {
  const auto src = *pictures / "warm.jpg";
  write_gradient_jpeg(src, 500, 500);
  auto needs = ipc->invoke("paths_needing_urgent_thumbnail_warm", {{"paths", {" " + src.string() + " ", "   ", src.string()}}});
  ASSERT_TRUE(needs.ok);
  // Paths are trimmed and blank ones dropped, but duplicates stay: three entries go in and the
  // same path comes out twice.
  EXPECT_EQ(needs.value, json::array({src.string(), src.string()}));

  auto warm = ipc->invoke("request_thumbnails_urgent", {{"paths", {src.string(), "  "}}, {"size", 220}});
  ASSERT_TRUE(warm.ok) << warm.error;
  EXPECT_TRUE(warm.value.is_null());
  // Nobody waits for a warm-up: look until the cache has it (bounded, against a hang).
  json found;
  // The polling command never generates, so a result can only come from the warm-up. The null
  // reply above says only that the request was taken.
  test::poll_until(10s, 25ms, [&] {
    found = ipc->invoke("get_thumbnail_binary_disk_cache_only", {{"path", src.string()}, {"size", 220}}).value;
    return !found.is_null();
  });
  ASSERT_FALSE(found.is_null());
  EXPECT_EQ(image_dims_of(decoded(found)), std::make_pair(220, 220));
}

// Returns the status of the shell command, 0 on success, and discards its output to keep the test
// log readable.
int run_quiet(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// The clips are made with ffmpeg on the spot, so the test needs that program on the path.
TEST_F(ThumbRequestIpc, EachKindTakesItsOwnGenerator) {
  const auto svg = *pictures / "wide.svg";
  write_bytes(svg, R"(<svg xmlns="http://www.w3.org/2000/svg" width="1000" height="500">)"
                   R"(<rect width="1000" height="500" fill="#c03020"/><!--)" +
                       std::string(1200, ' ') + "--></svg>");
  const auto clip = *pictures / "clip.mp4";
  const auto gif = *pictures / "anim.gif";
  ASSERT_EQ(run_quiet("ffmpeg -y -f lavfi -i testsrc=size=320x240:rate=10 -t 1 -pix_fmt yuv420p " + clip.string()), 0);
  ASSERT_EQ(run_quiet("ffmpeg -y -f lavfi -i testsrc=size=200x100:rate=5 -frames:v 3 " + gif.string()), 0);
  const struct {
    fs::path path;
    std::uint32_t size;
    std::pair<int, int> dims;
  } cases[] = {{svg, 200, {200, 100}}, {clip, 180, {180, 135}}, {gif, 180, {180, 90}}};
  // The expected sizes keep the proportions: 1000x500 at 200 gives 200x100, 320x240 at 180 gives
  // 180x135, and 200x100 at 180 gives 180x90.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto first = thumb(c.path, c.size);
    ASSERT_TRUE(first.ok) << first.error;
    EXPECT_EQ(first.value.at("requestKey"), thumb_identity_key(c.path.string()));
    EXPECT_EQ(image_dims_of(decoded(first.value)), c.dims);
    auto cached = ipc->invoke("get_thumbnail_binary_disk_cache_only", {{"path", c.path.string()}, {"size", c.size}});
    ASSERT_TRUE(cached.ok);
    ASSERT_FALSE(cached.value.is_null());
    // Equal content hashes show that the first request stored exactly the bytes it returned.
    EXPECT_EQ(cached.value.at("contentHash"), first.value.at("contentHash"));
  }

  // A warm-up of a video runs its own generator in the background.
  const auto later = *pictures / "later.mp4";
  ASSERT_EQ(run_quiet("ffmpeg -y -f lavfi -i testsrc=size=160x120:rate=10 -t 1 -pix_fmt yuv420p " + later.string()), 0);
  ASSERT_TRUE(ipc->invoke("request_thumbnails_urgent", {{"paths", {later.string()}}, {"size", 180}}).ok);
  json found;
  test::poll_until(20s, 25ms, [&] {
    found = ipc->invoke("get_thumbnail_binary_disk_cache_only", {{"path", later.string()}, {"size", 180}}).value;
    return !found.is_null();
  });
  ASSERT_FALSE(found.is_null());
  // The 160x120 video is smaller than the requested 180 and is not enlarged.
  EXPECT_EQ(image_dims_of(decoded(found)), std::make_pair(160, 120));
}

}  // namespace
}  // namespace lumora::test
