// The thumbnail pipeline: its managed state.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace lumora {

/// Managed state: the generation controls shared by the thumbnail work and the commands that steer it.
struct ThumbnailGenCtl {
  std::shared_ptr<std::atomic<std::uint8_t>> mode = std::make_shared<std::atomic<std::uint8_t>>(0);  ///< 0 idle, 1 interactive, 2 paused
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> backfill_paused = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> live_backfill_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
};

/// A generation control with every cell zero.
ThumbnailGenCtl new_thumbnail_gen_ctl();

/// One queued urgent thumbnail job.
struct UrgentThumbJob {
  std::string path;
  std::uint32_t size = 0;
  /// Receives the outcome when somebody waits for it.
  std::function<void(bool ok, std::string value_or_error)> reply;
};

/// Managed state: the urgent thumbnail queues and the flags their workers watch.
struct UrgentThumbRuntime {
  std::mutex mutex;
  std::deque<UrgentThumbJob> core;    ///< served first
  std::deque<UrgentThumbJob> buffer;
  std::condition_variable wake;       ///< workers wait here for queued jobs
  std::atomic<std::uint32_t> active{0};
  std::optional<std::string> current;  ///< the path being generated
  std::atomic<bool> suppress_for_ui{false};  ///< workers nap while set
  std::mutex idle_mutex;
  std::condition_variable idle;       ///< waiters for an idle urgent queue
};

/// A new urgent runtime: empty queues, counters and flags zero.
std::shared_ptr<UrgentThumbRuntime> new_urgent_thumb_runtime();

}  // namespace lumora

namespace lumora {
class CommandTable;
/// Every command of the thumbnail pipeline.
void register_thumbs_commands(CommandTable& table);
}  // namespace lumora
