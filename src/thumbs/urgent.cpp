// The urgent thumbnail runtime: the two queues, the enqueue and cancel operations, the workers
// and the idle wait of the backfill.
#include <pthread.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/diagnostics.hpp"
#include "thumbs/pipeline.hpp"
#include "thumbs/thumbs_internal.hpp"

namespace lumora {
namespace {

using namespace std::chrono_literals;

// Workers poll ui_suppress with this sleep, so the end of a pause can go unnoticed for about 30
// ms.
constexpr auto kSuppressNap = 30ms;
// Upper bound on one wait in wait_urgent_idle, so a changed generation or a missed notification is
// noticed after about 24 ms.
constexpr auto kIdleWaitStep = 24ms;

bool same_job(const UrgentThumbJob& job, const std::string& path, std::uint32_t size) {
  return job.size == size && job.path == path;
}

/// Moves every waiting job of (path, size) out of both queues, core first, front to back.
void take_matching(UrgentThumbRuntime& rt, const std::string& path, std::uint32_t size,
                   std::vector<UrgentThumbJob>& out) {
  // The caller holds queue_mutex. The removed jobs are handed back unanswered, so that their
  // replies can be sent after the lock is released.
  for (auto* queue : {&rt.core, &rt.buffer}) {
    for (auto it = queue->begin(); it != queue->end();) {
      if (same_job(*it, path, size)) {
        out.push_back(std::move(*it));
        // erase already yields the following element; advancing as well would skip the job behind
        // a match.
        it = queue->erase(it);
      } else {
        ++it;
      }
    }
  }
}

/// Marks every worker that makes (path, size) right now. Queue lock held.
void mark_running(UrgentThumbRuntime& rt, const std::string& path, std::uint32_t size) {
  // The mark does not interrupt the worker. Its generation runs to the end, and only then does the
  // worker read the mark and replace a successful answer with "abandoned".
  for (auto& slot : rt.workers)
    if (slot.busy && slot.size == size && slot.path == path) slot.abandoned = true;
}

// Jobs queued without a reply are simply dropped here. Callers run this after releasing the queue
// lock, so sending never holds up the workers.
void answer_all(std::vector<UrgentThumbJob>& jobs, const char* error) {
  for (auto& job : jobs)
    if (job.reply) job.reply->send(std::unexpected(std::string(error)));
}

// New jobs go to the front, so the latest request is served first: pushing A, B, C into one queue
// gives C, B, A. Taking out matches first leaves at most one waiting job per path and size across
// both queues. A job waiting in buffer that is requested again with buffer false therefore moves
// to core, and its earlier requester hears "superseded".
void push_job(UrgentThumbRuntime& rt, UrgentThumbJob job, bool buffer) {
  std::vector<UrgentThumbJob> superseded;
  {
    std::lock_guard lock(rt.queue_mutex);
    take_matching(rt, job.path, job.size, superseded);
    // A running twin is only marked. The new job is queued all the same, and another worker may
    // start it before the marked one has finished.
    mark_running(rt, job.path, job.size);
    (buffer ? rt.buffer : rt.core).push_front(std::move(job));
  }
  answer_all(superseded, "superseded");
  rt.wake_all();
}

// Taking and dropping the mutex first means a waiter that already holds it has entered its wait,
// and so released it, before the notification goes out. A change between the waiter's check and
// its lock can still slip by, which the timed wait covers.
void notify_idle(UrgentThumbRuntime& rt) {
  { std::lock_guard lock(rt.idle_notify->mutex); }
  rt.idle_notify->cv.notify_all();
}

/// The work of one taken job: its answer, and whether it failed (and how).
struct JobOutcome {
  UrgentThumbResult answer;
  bool failed = false;
  // Set together with failed when a fresh marker refused the job, so that the worker can tell a
  // refusal from a new failure.
  bool cooldown = false;
  // Filled once the cache lookup has missed; the worker passes it to write_fail_marker after a new
  // failure.
  std::filesystem::path cache_file;
};

// A cached image wins even over a fresh fail marker, and the marker is checked before generating,
// so a file that failed recently is not tried again yet.
JobOutcome make_thumbnail(const UrgentWorkerOps& ops, const std::string& path, std::uint32_t size) {
  JobOutcome outcome;
  try {
    if (auto hit = ops.lookup(path, size)) {
      outcome.answer = jpeg_data_url(*hit);
      return outcome;
    }
    outcome.cache_file = ops.cache_path(path, size);
    if (fail_marker_is_fresh(outcome.cache_file, fail_marker_limit_secs)) {
      outcome.answer = std::unexpected(std::string(thumb_cooldown_text));
      outcome.failed = true;
      outcome.cooldown = true;
      return outcome;
    }
    auto bytes = ops.generate(path, size, outcome.cache_file);
    if (bytes) {
      outcome.answer = jpeg_data_url(*bytes);
    } else {
      outcome.answer = std::unexpected(std::move(bytes.error()));
      outcome.failed = true;
    }
  } catch (const std::exception& e) {
    // An exception leaving a detached thread would terminate the process, so a standard exception
    // becomes an ordinary failed answer.
    outcome.answer = std::unexpected(std::string("thumbnail generation failed: ") + e.what());
    outcome.failed = true;
  }
  return outcome;
}

// The thread shares ownership of the runtime, while slot is a bare pointer into it and must stay
// valid for as long as the loop runs.
[[noreturn]] void run_urgent_thumb_worker(std::shared_ptr<UrgentThumbRuntime> rt, UrgentWorkerSlot* slot,
                                          UrgentWorkerOps ops) {
  for (;;) {
    while (rt->ui_suppress->load()) std::this_thread::sleep_for(kSuppressNap);
    UrgentThumbJob job;
    {
      std::unique_lock lock(rt->queue_mutex);
      for (;;) {
        // The pause may have begun while this thread waited for the lock or for work, so it is
        // checked again before each pick. The lock is released during the nap, so enqueue and
        // cancel are not blocked.
        if (rt->ui_suppress->load()) {
          lock.unlock();
          std::this_thread::sleep_for(kSuppressNap);
          lock.lock();
          continue;
        }
        // buffer is looked at only when core is empty, and this is decided afresh for each job.
        if (!rt->core.empty()) {
          job = std::move(rt->core.front());
          rt->core.pop_front();
          break;
        }
        if (!rt->buffer.empty()) {
          job = std::move(rt->buffer.front());
          rt->buffer.pop_front();
          break;
        }
        // Each wake-up goes round the loop again, so a spurious one, or one whose job another
        // worker took, does no harm.
        rt->queue_cv.wait(lock);
      }
      // Counted and recorded before the lock goes, so an observer never misses the job and a
      // pause or cancel from now on reaches it.
      rt->active_jobs->fetch_add(1);
      slot->busy = true;
      slot->path = job.path;
      slot->size = job.size;
      slot->abandoned = false;
    }
    sched_yield();
    notify_idle(*rt);

    JobOutcome outcome = make_thumbnail(ops, job.path, job.size);

    bool abandoned = false;
    {
      // Reading the mark and freeing the slot under one lock gives a cancel two outcomes: it came
      // earlier and is seen here, or it finds the slot idle and changes nothing.
      std::lock_guard lock(rt->queue_mutex);
      abandoned = slot->abandoned;
      slot->busy = false;
      slot->abandoned = false;
      slot->path.clear();
    }
    notify_idle(*rt);

    UrgentThumbResult answer = std::move(outcome.answer);
    // Failure takes precedence over the abandoned mark: the requester gets the real error and a
    // new failure still writes its marker. Only a successful answer is replaced.
    if (outcome.failed) {
      // A cooldown refusal leaves the marker as it is, so the cooldown ends when it should.
      if (!outcome.cooldown) write_fail_marker(outcome.cache_file, answer.error());
    } else if (abandoned) {
      answer = std::unexpected(std::string("abandoned"));
    }
    if (job.reply) job.reply->send(std::move(answer));
    // The sender is gone before the active count drops, so a job no longer counted has finished
    // with its reply.
    job.reply.reset();
    // The last job out wakes a waiting backfill at once rather than at its next look.
    if (rt->active_jobs->fetch_sub(1) == 1) notify_idle(*rt);
  }
}

}  // namespace

// Keeps the count between 4 and 8: 2 processors give 4 workers, 6 give 6 and 16 give 8.
unsigned urgent_worker_count_for(unsigned cpus) { return std::min(std::max(cpus, 4u), 8u); }

unsigned logical_processor_count() {
  // A missing or non-positive count becomes 1, which urgent_worker_count then raises to 4.
  auto n = get_cpu_info();
  return n && *n > 0 ? static_cast<unsigned>(*n) : 1u;
}

unsigned urgent_worker_count() { return urgent_worker_count_for(logical_processor_count()); }

UrgentWorkerOps urgent_worker_ops_for(shell::App& app) {
  UrgentWorkerOps ops;
  // Each callable owns a copy of app, so none depends on the caller's reference. The lambdas are
  // mutable because a captured copy is otherwise const.
  ops.lookup = [app](const std::string& path, std::uint32_t size) mutable { return lookup_thumb_cache(app, path, size); };
  ops.cache_path = [app](const std::string& path, std::uint32_t size) mutable { return thumb_cache_path(app, path, size); };
  ops.generate = [app](const std::string& path, std::uint32_t size, const std::filesystem::path& cache) mutable {
    return generate_thumb_into_cache(app, path, size, cache, nullptr, std::string_view("Urgent"));
  };
  return ops;
}

void spawn_urgent_thumb_workers_with(std::shared_ptr<UrgentThumbRuntime> urgent, unsigned count,
                                     UrgentWorkerOps ops) {
  for (unsigned i = 0; i < count; ++i) {
    UrgentWorkerSlot* slot = nullptr;
    std::size_t index = 0;
    {
      // The list is walked under this lock when jobs are marked, so it must also grow under it.
      // The index continues from the workers already present.
      std::lock_guard lock(urgent->queue_mutex);
      index = urgent->workers.size();
      // The thread keeps this address for good, so the container must not relocate its elements as
      // it grows.
      slot = &urgent->workers.emplace_back();
    }
    try {
      std::thread([urgent, slot, ops, index] {
        const std::string name = "lumora-urgent-" + std::to_string(index);
        // Linux allows 15 characters here. The prefix has 14, so an index from 0 to 9 fits; a
        // longer name is refused and the thread keeps its previous one.
        pthread_setname_np(pthread_self(), name.c_str());
        run_urgent_thumb_worker(urgent, slot, ops);
      }).detach();
    } catch (const std::exception&) {
      std::fprintf(stderr, "lumora: spawn urgent thumb thread\n");
      std::fflush(stderr);
      // _Exit runs no destructors or exit handlers, hence the explicit flush before it.
      std::_Exit(101);
    }
  }
}

void spawn_urgent_thumb_workers(shell::App& app, std::shared_ptr<UrgentThumbRuntime> urgent) {
  spawn_urgent_thumb_workers_with(std::move(urgent), urgent_worker_count(), urgent_worker_ops_for(app));
}

UrgentReplyReceiver enqueue_urgent_thumb(UrgentThumbRuntime& urgent, std::string path, std::uint32_t size,
                                         bool buffer) {
  auto state = std::make_shared<UrgentReplyState>();
  UrgentReplyReceiver receiver(state);
  UrgentReplySender sender(state);
  // During a pause nothing is queued: the receiver is returned with its error already sent.
  if (urgent.ui_suppress->load()) {
    sender.send(std::unexpected(std::string("thumbnail paused for ui")));
    return receiver;
  }
  UrgentThumbJob job;
  job.reply.emplace(std::move(sender));
  job.path = std::move(path);
  job.size = size;
  push_job(urgent, std::move(job), buffer);
  return receiver;
}

void enqueue_urgent_thumb_no_reply(UrgentThumbRuntime& urgent, std::string path, std::uint32_t size, bool buffer) {
  // With no one to answer, a request made during a pause is dropped silently.
  if (urgent.ui_suppress->load()) return;
  UrgentThumbJob job;
  job.path = std::move(path);
  job.size = size;
  push_job(urgent, std::move(job), buffer);
}

// Waiting jobs are answered at once, whereas a running one answers from its worker when it
// finishes. Other sizes of the same path are untouched.
void cancel_pending_thumbnail(UrgentThumbRuntime& urgent, const std::string& path, std::uint32_t size) {
  std::vector<UrgentThumbJob> removed;
  {
    std::lock_guard lock(urgent.queue_mutex);
    take_matching(urgent, path, size, removed);
    mark_running(urgent, path, size);
  }
  answer_all(removed, "abandoned");
  urgent.wake_all();
}

void abandon_all_urgent_jobs(UrgentThumbRuntime& urgent) {
  std::vector<UrgentThumbJob> removed;
  {
    // Emptying the queues and marking the busy slots share one lock, so no worker can take a job
    // in between and escape both.
    std::lock_guard lock(urgent.queue_mutex);
    for (auto* queue : {&urgent.core, &urgent.buffer}) {
      for (auto& job : *queue) removed.push_back(std::move(job));
      queue->clear();
    }
    for (auto& slot : urgent.workers)
      if (slot.busy) slot.abandoned = true;
  }
  answer_all(removed, "abandoned");
}

UrgentQueueLengths urgent_queue_lengths(UrgentThumbRuntime& urgent) {
  // One lock for both sizes makes them a consistent pair.
  std::lock_guard lock(urgent.queue_mutex);
  return {urgent.core.size(), urgent.buffer.size()};
}

bool wait_urgent_idle(UrgentThumbRuntime& urgent, const ThumbnailGenCtl& ctl, std::uint64_t generation) {
  for (;;) {
    // Checked first, so a changed generation gives false even if the queues are idle too.
    if (ctl.generation->load() != generation) return false;
    {
      std::lock_guard lock(urgent.queue_mutex);
      // Workers raise active_jobs in the same locked section that removes the job, so under this
      // lock a job is either queued or counted.
      if (urgent.core.empty() && urgent.buffer.empty() && urgent.active_jobs->load() == 0) return true;
    }
    std::unique_lock lock(urgent.idle_notify->mutex);
    // The wait's result is ignored, since the loop checks everything again after a notification or
    // a timeout.
    urgent.idle_notify->cv.wait_for(lock, kIdleWaitStep);
  }
}

}  // namespace lumora
