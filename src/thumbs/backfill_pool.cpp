// The backfill's own threads: made with a run, ended with it, at a lower scheduling priority for
// their whole life.
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "thumbs/pipeline.hpp"

namespace lumora {

/// A thread at the pool's starting priority that runs one piece of work at a time for its pool
/// thread, which waits meanwhile.
struct BackfillPool::Partner {
  std::mutex mutex;
  std::condition_variable cv;
  const std::function<void()>* work = nullptr;
  std::exception_ptr error;
  bool stop = false;
  std::thread thread;

  void loop(unsigned index) {
    const std::string name = "lumora-bfn-" + std::to_string(index);
    pthread_setname_np(pthread_self(), name.c_str());
    std::unique_lock lock(mutex);
    for (;;) {
      cv.wait(lock, [&] { return stop || work != nullptr; });
      if (work == nullptr) return;
      const auto* current = work;
      lock.unlock();
      std::exception_ptr thrown;
      try {
        (*current)();
      } catch (...) {
        thrown = std::current_exception();
      }
      lock.lock();
      error = thrown;
      work = nullptr;
      cv.notify_all();
    }
  }

  void run(const std::function<void()>& job) {
    std::unique_lock lock(mutex);
    work = &job;
    cv.notify_all();
    cv.wait(lock, [&] { return work == nullptr; });
    if (auto thrown = std::exchange(error, nullptr)) std::rethrow_exception(thrown);
  }

  void end() {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    cv.notify_all();
    if (thread.joinable()) thread.join();
  }
};

thread_local BackfillPool::Partner* BackfillPool::own_partner_ = nullptr;

BackfillPool::BackfillPool(unsigned threads, int nice_increment) : count_(std::max(threads, 1u)) {
  partners_.reserve(count_);
  threads_.reserve(count_);
  try {
    // The partners first, from this thread, so they start at its priority.
    for (unsigned i = 0; i < count_; ++i) {
      auto& partner = *partners_.emplace_back(std::make_unique<Partner>());
      partner.thread = std::thread([&partner, i] { partner.loop(i); });
    }
    for (unsigned i = 0; i < count_; ++i) threads_.emplace_back([this, i, nice_increment] { run(i, nice_increment); });
  } catch (...) {
    stop_and_join();
    throw;
  }
}

BackfillPool::~BackfillPool() { stop_and_join(); }

void BackfillPool::stop_and_join() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  work_cv_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  for (auto& partner : partners_) partner->end();
}

void BackfillPool::at_start_priority(const std::function<void()>& work) {
  if (own_partner_) own_partner_->run(work);
  else work();
}

void BackfillPool::run(unsigned index, int nice_increment) {
  const std::string name = "lumora-bf-" + std::to_string(index);
  pthread_setname_np(pthread_self(), name.c_str());
  own_partner_ = partners_[index].get();
  // On Linux the nice value is a thread's own (a new thread starts with its creator's): this
  // lowers this thread alone. A refusal leaves it where it was, which only costs the urgent side
  // its head start.
  const auto tid = static_cast<id_t>(::gettid());
  errno = 0;
  const int inherited = ::getpriority(PRIO_PROCESS, tid);
  if (errno == 0 && nice_increment > 0)
    (void)::setpriority(PRIO_PROCESS, tid, std::min(inherited + nice_increment, 19));
  std::uint64_t seen = 0;
  for (;;) {
    const std::function<void(std::size_t)>* body = nullptr;
    std::size_t end = 0;
    {
      std::unique_lock lock(mutex_);
      work_cv_.wait(lock, [&] { return stop_ || job_ != seen; });
      if (stop_) return;
      seen = job_;
      body = body_;
      end = end_;
    }
    for (std::size_t i; (i = next_.fetch_add(1)) < end;) {
      try {
        (*body)(i);
      } catch (...) {
        std::lock_guard lock(mutex_);
        if (!error_) error_ = std::current_exception();
        next_.store(end);
      }
    }
    bool last = false;
    {
      std::lock_guard lock(mutex_);
      last = ++finished_ == count_;
    }
    if (last) done_cv_.notify_all();
  }
}

void BackfillPool::for_each_index(std::size_t begin, std::size_t end, const std::function<void(std::size_t)>& body) {
  if (begin >= end) return;
  {
    std::lock_guard lock(mutex_);
    body_ = &body;
    end_ = end;
    next_.store(begin);
    finished_ = 0;
    error_ = nullptr;
    ++job_;
  }
  work_cv_.notify_all();
  std::exception_ptr error;
  {
    std::unique_lock lock(mutex_);
    done_cv_.wait(lock, [&] { return finished_ == count_; });
    body_ = nullptr;
    error = std::exchange(error_, nullptr);
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace lumora
