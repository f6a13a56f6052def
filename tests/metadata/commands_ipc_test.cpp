// The metadata commands through the real program, as the page calls them: answers, argument
// errors from the dispatcher and a change read back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "library/library_fixtures.hpp"
#include "metadata/exif_fixtures.hpp"
#include "support/lumora_process.hpp"

namespace lumora::test {
namespace {

using nlohmann::json;

// Sends the metadata commands over one connection to a running program, all against a single JPEG
// built with three tags. The steps share that photo and depend on their order: the reads expect
// the tags as first written, then the edit and the strips change the file and later reads check
// the result. The malformed calls come last and must leave the bytes alone.
TEST(MetadataCommandsIpc, AnswersAndArgumentErrors) {
  TempDir dir;
  ExifWriter w(false);
  // The lengths 6 and 4 count the closing NUL, which a std::string built from the bare literal
  // would drop.
  w.ifd0 = {w.ascii(0x010F, std::string("Canon\0", 6)), w.ascii(0x013B, std::string("Ann\0", 4)), w.shorts(0x0112, {8})};
  const fs::path photo = dir / "写真 one.jpg";
  write_bytes(photo, jpeg_with(exif_app1(w.tiff())));
  auto process = LumoraProcess::start();
  auto ipc = IpcClient::connect(*process);
  ASSERT_TRUE(ipc);

  auto all = ipc->invoke("get_exif_all", {{"path", photo.string()}});
  ASSERT_TRUE(all.ok) << all.error;
  EXPECT_EQ(all.value, (json{{"artist", "\"Ann\""}, {"make", "\"Canon\""}, {"orientation", "row 0 at left and column 0 at bottom"}}));
  auto orientation = ipc->invoke("get_exif_orientation", {{"path", photo.string()}});
  ASSERT_TRUE(orientation.ok);
  EXPECT_EQ(orientation.value, 8);
  auto detail = ipc->invoke("get_image_detail", {{"path", photo.string()}});
  ASSERT_TRUE(detail.ok) << detail.error;
  EXPECT_EQ(detail.frame.find("{\"name\":\"写真 one.jpg\",\"path\":"), detail.frame.find("{\"name\""));
  EXPECT_EQ(detail.value["width"], 6);  // 8 x 6 stored, turned by orientation 8
  EXPECT_EQ(detail.value["height"], 8);

  auto edited = ipc->invoke("edit_exif_field", {{"path", photo.string()}, {"field", "artist"}, {"value", "Bo"}});
  ASSERT_TRUE(edited.ok) << edited.error;
  EXPECT_TRUE(edited.value.is_null());
  EXPECT_EQ(ipc->invoke("get_exif_all", {{"path", photo.string()}}).value["artist"], "\"Bo\"");
  // The photo was built without GPS tags, so this covers a strip with nothing to remove.
  auto gps = ipc->invoke("strip_gps", {{"path", photo.string()}});
  EXPECT_TRUE(gps.ok) << gps.error;
  auto stripped = ipc->invoke("strip_exif", {{"path", photo.string()}});
  ASSERT_TRUE(stripped.ok) << stripped.error;
  // Having no tags left is a successful answer with an empty object, not an error.
  EXPECT_EQ(ipc->invoke("get_exif_all", {{"path", photo.string()}}).value, json::object());

  // Each row leaves out one argument or gives it the wrong type; key is the argument the error
  // must name.
  const struct {
    const char* cmd;
    json args;
    const char* key;
  } bad[] = {
      {"get_exif_all", json::object(), "path"},
      {"get_exif_orientation", {{"path", 3}}, "path"},
      {"get_image_detail", {{"path", nullptr}}, "path"},
      {"strip_exif", json::object(), "path"},
      {"strip_gps", {{"path", true}}, "path"},
      {"edit_exif_field", {{"path", photo.string()}, {"value", "x"}}, "field"},
      {"edit_exif_field", {{"path", photo.string()}, {"field", "artist"}}, "value"},
  };
  // Read after the edit and strips, so the final comparison covers only the rejected calls.
  const std::string before = read_file(photo);
  for (const auto& c : bad) {
    SCOPED_TRACE(c.cmd);
    auto answer = ipc->invoke(c.cmd, c.args);
    ASSERT_FALSE(answer.ok) << answer.frame;
    // rfind from position 0 can match only at the start, so this tests a prefix and leaves the
    // text after the colon open.
    EXPECT_EQ(answer.error.rfind(fmt::format("invalid args `{}` for command `{}`: ", c.key, c.cmd), 0), 0u) << answer.error;
  }
  EXPECT_EQ(read_file(photo), before);
}

}  // namespace
}  // namespace lumora::test
