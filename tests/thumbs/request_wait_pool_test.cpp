// Thumbnail requests that wait on the urgent workers must leave the shared task runtime free:
// with more uncached get_thumbnail_binary calls outstanding than the task runtime has threads,
// a disk-cache probe still answers before any of them does.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/command_table.hpp"
#include "support/scoped_env.hpp"
#include "support/test_files.hpp"
#include "support/time_scale.hpp"
#include "thumbs/pipeline.hpp"
#include "thumbs/thumbs_internal.hpp"

namespace lumora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// Answers of the calls, by call name, in the order they arrive.
struct Answers {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, bool>> arrived;  ///< (call label, ok)
  std::string first_error;                            ///< for the failure messages

  /// The reply of one call; it keeps the record alive, so a late answer never outlives it.
  static std::shared_ptr<shell::Responder> responder(std::shared_ptr<Answers> self, std::string label) {
    return std::make_shared<shell::Responder>([self, label = std::move(label)](bool ok, std::string payload) {
      std::lock_guard lock(self->mutex);
      if (!ok && self->first_error.empty()) self->first_error = label + ": " + payload;
      self->arrived.emplace_back(label, ok);
      self->changed.notify_all();
    });
  }
  /// Waits (bounded only as a guard against a hang) until `n` answers have arrived.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 60s, [&] { return arrived.size() >= n; });
  }
  std::vector<std::pair<std::string, bool>> copy() {
    std::lock_guard lock(mutex);
    return arrived;
  }
  std::string error() {
    std::lock_guard lock(mutex);
    return first_error;
  }
};

/// Urgent workers whose generation waits until the test lets every job go.
struct HeldGenerator {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  std::size_t started = 0;

  std::expected<std::vector<std::uint8_t>, std::string> generate() {
    std::unique_lock lock(mutex);
    ++started;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    const std::string text = "\xFF\xD8 a thumbnail \xFF\xD9";
    return std::vector<std::uint8_t>(text.begin(), text.end());
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  bool wait_started(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 60s, [&] { return started >= n; });
  }
};

class RequestWaitPool : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("lumora-wait-pool-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "data");
    data_env.emplace("XDG_DATA_HOME", (dir / "data").string());
    urgent = new_urgent_thumb_runtime();
    UrgentWorkerOps ops;
    ops.lookup = [](const std::string&, std::uint32_t) -> std::optional<std::vector<std::uint8_t>> {
      return std::nullopt;
    };
    auto d = dir;
    ops.cache_path = [d](const std::string& path, std::uint32_t size) {
      return d / "markers" / (fs::path(path).filename().string() + "_" + std::to_string(size) + ".jpg");
    };
    auto g = gen;
    ops.generate = [g](const std::string&, std::uint32_t, const fs::path&) { return g->generate(); };
    spawn_urgent_thumb_workers_with(urgent, kWorkers, ops);
    shell::Context context;
    context.package.product_name = "Lumora";
    context.package.identifier = "com.user.lumora";
    auto ctl = std::make_shared<ThumbnailGenCtl>(new_thumbnail_gen_ctl());
    app.emplace(shell::make_detached_app(context, [&](shell::StateRegistry& state) {
      state.manage<ThumbnailGenCtl>(ctl);
      state.manage<UrgentThumbRuntime>(urgent);
    }));
  }
  void TearDown() override {
    gen->release();  // the workers are never stopped; let them end up idle
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  void dispatch(const std::string& name, Json args, std::string label) {
    shell::Call call;
    call.name = name;
    call.args = std::move(args);
    call.reply = Answers::responder(answers, std::move(label));
    ASSERT_TRUE(table().dispatch(*app, call)) << name;
  }

  static constexpr unsigned kWorkers = 2;
  fs::path dir;
  std::optional<ScopedEnv> data_env;
  std::shared_ptr<HeldGenerator> gen = std::make_shared<HeldGenerator>();
  std::shared_ptr<UrgentThumbRuntime> urgent;
  std::optional<shell::App> app;
  std::shared_ptr<Answers> answers = std::make_shared<Answers>();

  /// The program's own table. Queued tasks refer to its entries, so it lives as long as the process.
  static const CommandTable& table() {
    static const CommandTable* commands = [] {
      auto* t = new CommandTable();
      register_thumbs_commands(*t);
      return t;
    }();
    return *commands;
  }
};

TEST_F(RequestWaitPool, ProbeAnswersWhileUncachedRequestsWait) {
  // More waiting requests than the shared task runtime has threads (one per core).
  const std::size_t waiting = std::clamp<std::size_t>(std::thread::hardware_concurrency() + 4, 20, 48);
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < waiting; ++i) {
    const auto file = dir / "photos" / ("IMG_" + std::to_string(i) + ".jpg");
    write_bytes(file, "\xFF\xD8" + std::string(4000, 'p') + "\xFF\xD9");
    paths.push_back(file.string());
  }
  for (std::size_t i = 0; i < waiting; ++i)
    dispatch("get_thumbnail_binary", {{"path", paths[i]}, {"size", 180}}, "wait " + std::to_string(i));

  // Every request is inside its wait: both workers hold a job and the rest sit in the queue.
  ASSERT_TRUE(gen->wait_started(kWorkers)) << answers->copy().size() << " answered; " << answers->error();
  test::poll_until(60s, 10ms, [&] { return urgent_queue_lengths(*urgent).buffer >= waiting - kWorkers; });
  ASSERT_EQ(urgent_queue_lengths(*urgent).buffer, waiting - kWorkers)
      << "only some uncached requests reached the urgent queue: the others are stuck behind them";

  const struct {
    const char* name;
    Json args;
  } probes[] = {
      {"get_thumbnail_binary_disk_cache_only", {{"path", paths[0]}, {"size", 180}}},
      {"request_thumbnails_urgent", {{"paths", Json::array()}, {"size", 180}}},
  };
  for (std::size_t i = 0; i < std::size(probes); ++i) {
    SCOPED_TRACE(probes[i].name);
    dispatch(probes[i].name, probes[i].args, probes[i].name);
    ASSERT_TRUE(answers->wait_for(i + 1));
    const auto arrived = answers->copy();
    ASSERT_EQ(arrived.size(), i + 1) << "a held request answered before the probe";
    EXPECT_EQ(arrived.back(), std::make_pair(std::string(probes[i].name), true));
  }

  // Let the generations go: every waiting request ends with its thumbnail.
  gen->release();
  ASSERT_TRUE(answers->wait_for(std::size(probes) + waiting));
  const auto arrived = answers->copy();
  for (std::size_t i = std::size(probes); i < arrived.size(); ++i) {
    EXPECT_TRUE(arrived[i].first.starts_with("wait ")) << arrived[i].first;
    EXPECT_TRUE(arrived[i].second) << arrived[i].first;
  }
}

}  // namespace
}  // namespace lumora::test
