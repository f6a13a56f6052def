// Urgent warm-up requests: request_thumbnails_urgent sorts the announced paths into cached, in
// cooldown, urgent warm-up jobs and warm-up tasks, and records the latest urgent key set.
#include "core/path_keys.hpp"
#include "media/media.hpp"
#include "thumbs/pipeline.hpp"
#include "thumbs/thumbs_internal.hpp"
#include "shell/shell.hpp"

namespace lumora {
namespace {

// Allocated once and never freed, like the set below, so threads still running at process exit do
// not meet a destroyed object.
std::mutex& keys_mutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}
std::unordered_set<std::string>& keys_set() {
  static auto* set = new std::unordered_set<std::string>();
  return *set;
}

// A true result makes the warm-up task hold a limiter slot while it works.
bool is_ffmpeg_kind(std::string_view path) {
  const auto ext = thumb_path_extension(path);
  return is_video_path(std::filesystem::path(std::string(path))) || ext == "gif" || ext == "heic" ||
         ext == "heif" || ext == "avif";
}

WarmupDispatcher& warmup_dispatcher(shell::App& app) {
  // Built on the first call with a copy of that call's app; an app passed later does not replace
  // it.
  static auto* dispatcher = new WarmupDispatcher(ffmpeg_process_limiter(), [app](std::function<void()> fn) mutable {
    // Runners block on their work; they belong on the blocking pool, not the task threads.
    app.spawn_blocking(std::move(fn));
  });
  return *dispatcher;
}

}  // namespace

WarmupDispatcher::WarmupDispatcher(MediaProcessLimiter& limiter, std::function<void(std::function<void()>)> spawn)
    : limiter_(limiter), spawn_(std::move(spawn)) {}

// Starts a runner only while there are fewer than the limiter has slots. With 2 slots, three quick
// pushes start two runners, and the third task waits until one of them is free. Counting the
// runner under the lock keeps simultaneous pushes from exceeding the limit.
void WarmupDispatcher::push(Task task) {
  bool start_runner = false;
  {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(task));
    if (runners_ < limiter_.slots()) {
      ++runners_;
      start_runner = true;
    }
  }
  // Called without the lock because run() takes it; a spawn that ran the function directly would
  // otherwise deadlock.
  if (start_runner) spawn_([this] { run(); });
}

void WarmupDispatcher::run() {
  for (;;) {
    Task task;
    {
      std::lock_guard lock(mutex_);
      if (pending_.empty()) {
        // Finding the queue empty and leaving the count are one locked step. A concurrent push is
        // either seen by this runner or sees the lower count and starts another, so no task is
        // stranded.
        --runners_;
        return;
      }
      task = std::move(pending_.front());
      pending_.pop_front();
    }
    // Lives for one round only, so no slot is kept while the runner fetches its next task. Tasks
    // without ffmpeg never wait for one.
    MediaProcessLimiter::Slot slot;
    if (task.uses_ffmpeg) slot = limiter_.acquire();
    try {
      task.work();
    } catch (...) {
      // A warm-up's outcome is dropped, its failure too.
    }
  }
}

std::size_t WarmupDispatcher::pending() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

std::size_t WarmupDispatcher::runners() const {
  std::lock_guard lock(mutex_);
  return runners_;
}

std::unordered_set<std::string> latest_urgent_keys() {
  std::lock_guard lock(keys_mutex());
  // Returns a copy made under the lock, so the caller can use it while the set is replaced.
  return keys_set();
}

bool latest_urgent_keys_contain(const std::string& key) {
  std::lock_guard lock(keys_mutex());
  return keys_set().contains(key);
}

void request_thumbnails_urgent(shell::App& app, const std::vector<std::string>& paths, std::optional<std::uint32_t> size) {
  const std::uint32_t effective = size ? clamp_thumb_size(*size) : 200;
  auto urgent = app.state_of<UrgentThumbRuntime>();
  std::unordered_set<std::string> keys;
  for (const auto& entry : paths) {
    const std::string path(existing_or_trimmed(entry));
    if (path.empty()) continue;
    // Recorded before the cache and cooldown checks, so the set names the skipped paths too.
    keys.insert(thumb_size_key(thumb_identity_key(path), effective));
    if (lookup_thumb_cache(app, path, effective)) continue;
    if (fail_marker_is_fresh(thumb_cache_path(app, path, effective), fail_marker_limit_secs)) continue;
    const auto ext = thumb_path_extension(path);
    // svg and pdf files also become warm-up tasks, but without taking an ffmpeg slot.
    const bool own_generator = ext == "svg" || ext == "pdf" || is_ffmpeg_kind(path);
    if (own_generator) {
      // The task may run after this call has returned, so it holds its own copies of app and path.
      warmup_dispatcher(app).push({[app, path, effective]() mutable { (void)get_thumbnail_binary(app, path, effective, std::nullopt); },
                                is_ffmpeg_kind(path)});
    } else {
      // Each push goes to the front of core, so among waiting jobs the later paths of the list are
      // served first.
      enqueue_urgent_thumb_no_reply(*urgent, path, effective, /*buffer=*/false);
    }
  }
  std::lock_guard lock(keys_mutex());
  // Replaces the whole set after the loop, so readers see the previous one until then. A list with
  // no usable path leaves it empty.
  keys_set() = std::move(keys);
}

}  // namespace lumora
