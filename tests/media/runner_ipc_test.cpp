// The private temporary folder through the real program: made at its first use, gone once the
// program has ended the way a user or a test ends it.
#include <signal.h>

#include <gtest/gtest.h>

#include "media/media_fixtures.hpp"
#include "support/lumora_process.hpp"

namespace lumora::test {
namespace {

/// The names starting with "lumora-media-" in the program's temporary folder.
std::vector<std::string> media_temp_folders(const LumoraProcess& process) {
  return files_starting_with(process.home().tmp, "lumora-media-");
}

TEST(MediaTempFolderIpc, NothingIsLeftInTheTemporaryFolderAfterTheProgramEnds) {
  const struct {
    const char* name;
    bool use_folder;  // ask for the compatibility probe, which works in the private folder
    int signal;
  } cases[] = {
      {"started and stopped", false, SIGTERM},
      {"probe ran, then SIGTERM", true, SIGTERM},
      {"probe ran, then SIGINT", true, SIGINT},
      {"probe ran, then SIGHUP (its terminal closed)", true, SIGHUP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto process = LumoraProcess::start();
    auto ipc = IpcClient::connect(*process);
    ASSERT_TRUE(ipc);
    if (c.use_folder) {
      auto probe = ipc->wait(ipc->send("get_linux_compat_status", {{"refresh", true}}), 120s);
      ASSERT_TRUE(probe.ok) << probe.error;
      // The folder outlives the probe's own sub-folder while the program runs.
      const auto folders = media_temp_folders(*process);
      ASSERT_EQ(folders.size(), 1u);
      EXPECT_TRUE(folders[0].starts_with("lumora-media-" + std::to_string(process->pid()) + "-")) << folders[0];
    }
    ::kill(process->pid(), c.signal);
    EXPECT_EQ(process->wait_exit(20s), 0) << process->stderr_text();
    EXPECT_EQ(media_temp_folders(*process), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace lumora::test
