// The thumbnail pipeline's managed state: construction and the one-shot reply channel.
#include "thumbs/thumbs.hpp"

namespace lumora {

ThumbnailGenCtl new_thumbnail_gen_ctl() { return ThumbnailGenCtl{}; }

std::shared_ptr<UrgentThumbRuntime> new_urgent_thumb_runtime() { return std::make_shared<UrgentThumbRuntime>(); }

void UrgentThumbRuntime::wake_all() {
  queue_cv.notify_all();
  // Taking the mutex for a moment orders the wake-up after a waiter's own check.
  { std::lock_guard lock(idle_notify->mutex); }
  idle_notify->cv.notify_all();
}

UrgentReplySender& UrgentReplySender::operator=(UrgentReplySender&& other) noexcept {
  if (this != &other) {
    // Ends the channel held so far; otherwise its receiver would wait forever once `state_` is
    // overwritten.
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

UrgentReplySender::~UrgentReplySender() { close(); }

void UrgentReplySender::send(UrgentThumbResult result) {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->closed) {
      // Value and `closed` change under one lock, so a woken `wait` finds both.
      state_->value = std::move(result);
      state_->closed = true;
    }
  }
  state_->changed.notify_all();
  // Letting go of the state turns a second `send`, and the destructor's `close`, into no-ops.
  state_.reset();
}

void UrgentReplySender::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->changed.notify_all();
  state_.reset();
}

std::optional<UrgentThumbResult> UrgentReplyReceiver::wait() {
  std::unique_lock lock(state_->mutex);
  // Tests `closed`, not `value`: a sender dropped unanswered ends the wait with nullopt, and a
  // reply sent earlier returns at once.
  state_->changed.wait(lock, [&] { return state_->closed; });
  return state_->value;
}

// Never waits for an answer; nullopt can mean still pending or closed without one.
std::optional<UrgentThumbResult> UrgentReplyReceiver::try_get() {
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

}  // namespace lumora
