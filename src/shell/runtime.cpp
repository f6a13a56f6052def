// The shared task runtime, the blocking pool, the wait pool and the dispatch thread of the
// application's calls.
#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "shell/app_impl.hpp"

namespace lumora::shell {
namespace {

/// A fixed set of named threads running one io_context.
class NamedPool {
 public:
  NamedPool(const char* name, unsigned count) : guard_(boost::asio::make_work_guard(context_)) {
    for (unsigned i = 0; i < count; ++i) {
      threads_.emplace_back([this, name] {
        pthread_setname_np(pthread_self(), name);
        context_.run();
      });
    }
  }
  // The pools live until the process ends; their threads are never joined.
  ~NamedPool() {
    for (auto& t : threads_) t.detach();
  }
  void post(std::function<void()> fn) { boost::asio::post(context_, std::move(fn)); }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

unsigned cores() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 2 : n;
}

/// Runs `fn`, turning an escaped exception into one diagnostic line instead of ending the process.
void run_guarded(const std::function<void()>& fn, const char* where) {
  try {
    fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[shell] %s: uncaught exception: %s\n", where, e.what());
  } catch (...) {
    std::fprintf(stderr, "[shell] %s: uncaught exception\n", where);
  }
}

NamedPool& task_pool() {
  static NamedPool* pool = new NamedPool("lumora-task", std::max(2u, cores()));
  return *pool;
}

NamedPool& blocking_pool() {
  static NamedPool* pool = new NamedPool("lumora-blocking", std::max(8u, 2 * cores()));
  return *pool;
}

/// Tasks that spend their time waiting on other workers. Sized for every wait the pages can hold
/// at once (a timeline keeps about twenty thumbnail requests out, the viewer a few more), not for
/// the cores: its threads sleep, and one per core would let waits queue behind waits again.
constexpr unsigned kWaitThreads = 64;

NamedPool& wait_pool() {
  static NamedPool* pool = new NamedPool("lumora-wait", kWaitThreads);
  return *pool;
}

}  // namespace

void Runtimes::spawn(std::function<void()> task) {
  task_pool().post([task = std::move(task)] { run_guarded(task, "task"); });
}

void Runtimes::spawn_blocking(std::function<void()> work) {
  blocking_pool().post([work = std::move(work)] { run_guarded(work, "blocking task"); });
}

void Runtimes::spawn_waiting(std::function<void()> task) {
  wait_pool().post([task = std::move(task)] { run_guarded(task, "waiting task"); });
}

void Runtimes::start_pools_early() {
  std::thread([] {
    pthread_setname_np(pthread_self(), "lumora-pools");
    (void)task_pool();
    (void)blocking_pool();
    (void)wait_pool();
  }).detach();
}

void App::spawn_waiting(std::function<void()> task) { impl_->runtimes.spawn_waiting(std::move(task)); }

DispatchQueue::DispatchQueue(std::function<void(Call&)> run) : run_(std::move(run)) {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "lumora-dispatch");
    loop();
  });
}

DispatchQueue::~DispatchQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queued_.store(true, std::memory_order_release);  // ends a spin at once
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void DispatchQueue::push(Call call) {
  bool sleeping = false;
  in_hand_.fetch_add(1, std::memory_order_release);
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(call));
    queued_.store(true, std::memory_order_release);
    sleeping = sleeping_;
  }
  // A loop still spinning sees the flag; only a sleeping one needs the wake-up.
  if (sleeping) wake_.notify_one();
}

void DispatchQueue::loop() {
  bool answered_here = false;  // the last call was answered on this thread: a synchronous one
  for (;;) {
    Call call;
    {
      std::unique_lock lock(mutex_);
      if (queue_.empty() && !stopping_) {
        if (answered_here) {
          lock.unlock();
          const auto until = std::chrono::steady_clock::now() + kHandOffSpin;
          while (!queued_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until) spin_pause();
          lock.lock();
        }
        sleeping_ = true;
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        sleeping_ = false;
      }
      if (stopping_ && queue_.empty()) return;
      call = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(!queue_.empty(), std::memory_order_relaxed);
    }
    auto reply = call.reply;
    try {
      run_(call);
    } catch (const std::exception& e) {
      // A broken invariant inside a command becomes that call's error answer.
      if (reply) reply->err(e.what());
    } catch (...) {
      if (reply) reply->err("command failed with an unknown exception");
    }
    answered_here = reply && reply->answered();
    in_hand_.fetch_sub(1, std::memory_order_release);
  }
}

}  // namespace lumora::shell
