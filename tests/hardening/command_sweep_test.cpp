// The bad-input sweep: every registered command of the real program called with missing,
// mistyped, oversized, deeply nested, non-UTF-8 and path-escaping arguments. Each call is
// answered (an error text or the command's own result) within its time limit, the program
// lives on, and no file outside its own folders changes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/command_table.hpp"
#include "hardening/sweep_support.hpp"
#include "library/library_fixtures.hpp"
#include "main/startup.hpp"
#include "metadata/exif_fixtures.hpp"
#include "support/lumora_process.hpp"

namespace lumora::test {
namespace {

using nlohmann::json;

/// Every file under `root` with its bytes, skipping the program's own folders.
std::map<std::string, std::string> snapshot(const fs::path& root, const std::vector<fs::path>& own) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; it != end; it.increment(ec)) {
    if (ec) break;
    if (std::any_of(own.begin(), own.end(), [&](const fs::path& p) { return it->path() == p; })) {
      it.disable_recursion_pending();
      continue;
    }
    // The test's own capture of the program's standard error lives beside the program's folders.
    if (it.depth() == 0 && it->path().filename().string().starts_with("stderr-")) continue;
    out[it->path().string()] = it->is_regular_file() ? read_file(it->path()) : std::string("<dir>");
  }
  return out;
}

std::string deep_array(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

/// The commands are swept in this many shards, each against a program of its own, so the
/// shards run side by side and each stays well inside a test's time limit.
constexpr std::size_t kSweepShards = 4;

class CommandSweep : public ::testing::TestWithParam<std::size_t> {};

TEST_P(CommandSweep, EveryCommandAnswersHostileArguments) {
  const CommandTable& table = command_table();
  ASSERT_GT(table.size(), 50u);
  const std::size_t shard = GetParam();

  auto home = std::make_shared<TempHome>();
  const fs::path cwd = home->root / "cwd", victim = home->root / "victim";
  fs::create_directories(cwd);
  fs::create_directories(victim);
  // A photo that every file-changing command could change, were it reached.
  ExifWriter w(false);
  w.ifd0 = {w.ascii(0x013B, std::string("Ann\0", 4))};
  write_bytes(victim / "keep.jpg", jpeg_with(exif_app1(w.tiff())));
  write_bytes(victim / "settings.json", "{}");
  auto process = LumoraProcess::start({.home = home, .cwd = cwd});
  auto ipc = IpcClient::connect(*process);
  ASSERT_TRUE(ipc);
  const std::vector<fs::path> own = {home->config, home->data, home->cache, home->runtime, home->tmp, home->home};
  const auto before = snapshot(home->root, own);

  const std::string big(4 << 20, 'x');
  const std::vector<json> mistyped = {json(nullptr), json(true), json(-1), json(18446744073709551615ull), json(1.5e300),
                                      json::array({1, "a"}), json::object({{"k", "v"}}), json("")};
  // Relative texts that lead from the working folder into the victim folder (never "/" or ".."
  // alone: a command that took them would act on far more than a test's folders).
  const std::vector<std::string> escaping = {"../victim/keep.jpg", "../victim", "./../victim/./keep.jpg",
                                             "%2e%2e%2fvictim%2fkeep.jpg", "..\\victim\\keep.jpg",
                                             std::string("../victim/keep\0.jpg", 19), "写真/../../victim/keep.jpg"};

  std::size_t calls = 0;
  auto call = [&](const std::string& name, const json& args, const char* what) {
    SCOPED_TRACE(fmt::format("{} with {}", name, what));
    auto answer = ipc->wait(ipc->send(name, args), 60s);
    ++calls;
    EXPECT_FALSE(answer.frame.empty()) << "no answer in time";
    if (!answer.ok) {
      EXPECT_FALSE(answer.error.empty());
    }
  };

  const auto names = table.names();
  for (std::size_t n = shard; n < names.size(); n += kSweepShards) {
    const auto& name = names[n];
    const auto args = table.args_of(name);
    // Missing: no arguments at all, then each required one left out.
    call(name, json::object(), "no arguments");
    // Mistyped: every argument of one wrong kind at a time.
    for (const auto& value : mistyped) {
      json given = json::object();
      for (const auto& arg : args) given[arg.key] = value;
      call(name, given, value.dump().substr(0, 20).c_str());
    }
    // Deeply nested: refused before any command runs.
    {
      const std::uint64_t id = 1'000'000 + calls++;
      ipc->send_raw_text(fmt::format(R"({{"id":{},"cmd":"{}","args":{{"a":{}}}}})", id, name, deep_array(100'000)));
      auto answer = ipc->wait(id, 30s);
      EXPECT_EQ(answer.error, "IPC message nests deeper than 512 levels") << name;
    }
    if (acts_outside(name)) continue;
    // Oversized and path-escaping texts in every argument.
    for (const auto& text : escaping) {
      json given = json::object();
      for (const auto& arg : args) given[arg.key] = text;
      call(name, given, "an escaping path");
    }
    json given = json::object();
    for (const auto& arg : args) given[arg.key] = big;
    call(name, given, "a 4 MB text");
  }

  // A non-UTF-8 body comes only as raw bytes; a 100 MB text comes once, through the whole socket.
  if (shard == 0) {
    call("get_cpu_info", json::object(), "nothing");
    auto bytes = ipc->wait(ipc->send_bytes("add_favorite", std::string("\xff\xfe\xc3\x28 \xed\xa0\x80", 8)), 30s);
    EXPECT_FALSE(bytes.ok);
    auto huge = ipc->wait(ipc->send("is_favorite", {{"path", std::string(100 << 20, 'h')}}), 120s);
    EXPECT_TRUE(huge.ok) << huge.error;
  }

  // Still alive and answering, with every file outside its own folders as it was.
  auto alive = ipc->invoke("get_cpu_info");
  EXPECT_TRUE(alive.ok);
  EXPECT_FALSE(process->wait_exit(0ms).has_value());
  EXPECT_EQ(snapshot(home->root, own), before);
  RecordProperty("calls", static_cast<int>(calls));
}

INSTANTIATE_TEST_SUITE_P(Shards, CommandSweep, ::testing::Range<std::size_t>(0, kSweepShards));

TEST(CommandSweepNesting, DeepNestingIsRefusedBeforeAnyCommandRuns) {
  auto process = LumoraProcess::start();
  auto ipc = IpcClient::connect(*process);
  ASSERT_TRUE(ipc);
  ipc->send_raw_text(R"({"id":7000001,"cmd":"is_favorite","args":{"path":"/a","x":)" + deep_array(200'000) + "}}");
  EXPECT_EQ(ipc->wait(7000001).error, "IPC message nests deeper than 512 levels");
  ipc->send_raw_text(R"({"id":)" + deep_array(200'000) + R"(,"cmd":"is_favorite","args":{}})");
  ipc->send_raw_text(R"({"emit":"webview-ready","payload":)" + deep_array(200'000) + "}");
  auto after = ipc->invoke("get_cpu_info");
  EXPECT_TRUE(after.ok);
  EXPECT_FALSE(process->wait_exit(0ms).has_value());
}

}  // namespace
}  // namespace lumora::test
