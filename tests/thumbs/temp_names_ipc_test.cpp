// The names of the media tools' temporary files in a fresh program: the first one of the
// process carries the counter value 1. ffmpeg is a script on PATH that records its arguments
// and fails, so nothing real is converted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "support/lumora_process.hpp"
#include "support/test_files.hpp"

namespace lumora::test {
namespace {

namespace fs = std::filesystem;

TEST(TempNamesIpc, FirstTemporaryGifNameOfTheProcessCarriesOne) {
  auto home = std::make_shared<TempHome>();
  const fs::path bin = home->root / "fakebin";
  const fs::path log = home->root / "ffmpeg-args.txt";
  write_bytes(bin / "ffmpeg", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + log.string() +
                                  "'\necho 'fake ffmpeg: no conversion' >&2\nexit 1\n");
  fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
  const fs::path gif = home->home / "Pictures" / "a.gif";
  // Past the size under which a file is not thumbnailed at all.
  write_bytes(gif, "GIF89a not really a picture" + std::string(2000, 'x'));

  auto process = LumoraProcess::start({.env = {{"PATH", bin.string() + ":/usr/bin:/bin"}}, .home = home});
  auto ipc = IpcClient::connect(*process);
  const auto answer = ipc->wait(ipc->send("get_thumbnail_binary", {{"path", gif.string()}, {"size", 200}}), 60s);
  ASSERT_FALSE(answer.ok);
  EXPECT_THAT(answer.error, ::testing::HasSubstr("fake ffmpeg: no conversion"));

  std::ifstream in(log);
  std::vector<std::string> outputs;
  for (std::string line; std::getline(in, line);)
    if (line.find("lmgif_") != std::string::npos) outputs.push_back(fs::path(line).filename().string());
  ASSERT_EQ(outputs.size(), 1u);
  const std::regex name("lmgif_" + std::to_string(process->pid()) + "_1_[0-9]+\\.jpg");
  EXPECT_TRUE(std::regex_match(outputs[0], name)) << outputs[0];
}

}  // namespace
}  // namespace lumora::test
