// The PDF engine: poppler, opened at the first acquisition, and the hold on the one
// process-wide lock that keeps two operations from using poppler at the same time. Releasing it
// with a document kept open starts that document's idle time; a thread of its own closes the
// document when the time passes with no operation.
#include <pthread.h>

#include <condition_variable>
#include <optional>
#include <thread>

#include "pdf/pdf_internal.hpp"
#include "pdf/poppler_api.hpp"

namespace lumora {

namespace {

using Clock = std::chrono::steady_clock;

/// `pdf_engine_lock`: taken when an operation acquires its engine, released with it.
std::mutex& pdf_engine_lock() {
  static std::mutex lock;
  return lock;
}

/// When the last operation that left a document open ended; none while nothing waits to close.
struct IdleClock {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Clock::time_point> since;
  bool closer_started = false;
};

IdleClock& idle_clock() {
  // Never destroyed: the closing thread outlives the static objects.
  static auto* clock = new IdleClock();
  return *clock;
}

/// Waits for an idle time to pass without a newer operation, then closes the kept document.
[[noreturn]] void close_when_idle() {
  IdleClock& idle = idle_clock();
  std::unique_lock lock(idle.mutex);
  while (true) {
    idle.changed.wait(lock, [&] { return idle.since.has_value(); });
    const Clock::time_point due = *idle.since + pdf_idle_close_after;
    if (idle.changed.wait_until(lock, due, [&] { return !idle.since || *idle.since + pdf_idle_close_after != due; }))
      continue;
    idle.since.reset();
    lock.unlock();
    {
      auto engine = pdfium_instance();
      // An operation that ran meanwhile has started a new idle time: the document stays.
      std::lock_guard again(idle.mutex);
      if (engine && !idle.since) close_kept_pdf_document(*engine);
    }
    lock.lock();
  }
}

/// Starts the idle time of the kept document. Called with the engine still held.
void note_release_with_document() {
  IdleClock& idle = idle_clock();
  std::lock_guard lock(idle.mutex);
  idle.since = Clock::now();
  if (!idle.closer_started) {
    idle.closer_started = true;
    std::thread([] {
      pthread_setname_np(pthread_self(), "lumora-pdf-idle");
      close_when_idle();
    }).detach();
  }
  idle.changed.notify_all();
}

}  // namespace

PdfEngine::~PdfEngine() {
  if (hold_.owns_lock() && pdf_document_kept(*this)) note_release_with_document();
}

std::expected<PdfEngine, std::string> pdfium_instance() {
  // Nothing is written at run time: the engine is ready once poppler is open and the lock ours.
  if (const std::string& why = open_poppler(); !why.empty()) return std::unexpected(why);
  return PdfEngine(std::unique_lock(pdf_engine_lock()));
}

}  // namespace lumora
