// A first-in, first-out queue with a fixed capacity, safe for any number of producers and
// consumers. Push waits while the queue is full (until the context ends); Pop waits for
// an item and returns nullopt once the queue is closed and empty.
#pragma once

#include <deque>
#include <memory>
#include <optional>

#include "core/context.h"
#include "core/mutex.h"
#include "core/notifier.h"

namespace calverin {

template <typename T>
class BoundedQueue {
 public:
  // `notifier`, when given, is notified on every push and on close, so that a select-style
  // loop can wait on this queue among other sources.
  explicit BoundedQueue(size_t capacity, std::shared_ptr<Notifier> notifier = nullptr)
      : capacity_(capacity == 0 ? 1 : capacity), notifier_(std::move(notifier)) {}

  // Fails with the context's error when it ends while waiting for room, or with
  // "queue closed" when the queue is closed.
  Status Push(const Context& ctx, T value) {
    auto wake = ctx.OnDone([this] {
      MutexLock lock(mu_);
      notFull_.NotifyAll();
    });
    {
      MutexLock lock(mu_);
      while (!closed_ && items_.size() >= capacity_ && !ctx.Done()) notFull_.Wait(lock);
      if (closed_) return Err("queue closed");
      if (items_.size() >= capacity_) return Err(*ctx.Err());
      items_.push_back(std::move(value));
    }
    notEmpty_.NotifyOne();
    if (notifier_) notifier_->Notify();
    return OkStatus();
  }

  // Adds without waiting; false when full or closed.
  bool TryPush(T value) {
    {
      MutexLock lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
    }
    notEmpty_.NotifyOne();
    if (notifier_) notifier_->Notify();
    return true;
  }

  std::optional<T> Pop() {
    MutexLock lock(mu_);
    while (!closed_ && items_.empty()) notEmpty_.Wait(lock);
    return TakeLocked();
  }

  std::optional<T> TryPop() {
    MutexLock lock(mu_);
    return TakeLocked();
  }

  // No more pushes; items already queued can still be popped.
  void Close() {
    {
      MutexLock lock(mu_);
      closed_ = true;
    }
    notEmpty_.NotifyAll();
    notFull_.NotifyAll();
    if (notifier_) notifier_->Notify();
  }

  size_t Size() const {
    MutexLock lock(mu_);
    return items_.size();
  }

  bool Closed() const {
    MutexLock lock(mu_);
    return closed_;
  }

 private:
  std::optional<T> TakeLocked() REQUIRES(mu_) {
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    notFull_.NotifyOne();
    return value;
  }

  const size_t capacity_;
  const std::shared_ptr<Notifier> notifier_;
  mutable Mutex mu_;
  CondVar notFull_;
  CondVar notEmpty_;
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace calverin
