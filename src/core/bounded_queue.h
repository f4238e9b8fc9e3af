// A first-in, first-out queue with a fixed capacity, safe for any number of producers and
// consumers. Push waits while the queue is full (until the context ends); Pop waits for
// an item and returns nullopt once the queue is closed and empty.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "core/context.h"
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
      std::lock_guard lock(mu_);
      notFull_.notify_all();
    });
    {
      std::unique_lock lock(mu_);
      notFull_.wait(lock, [&] { return closed_ || items_.size() < capacity_ || ctx.Done(); });
      if (closed_) return Err("queue closed");
      if (items_.size() >= capacity_) return Err(*ctx.Err());
      items_.push_back(std::move(value));
    }
    notEmpty_.notify_one();
    if (notifier_) notifier_->Notify();
    return OkStatus();
  }

  // Adds without waiting; false when full or closed.
  bool TryPush(T value) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
    }
    notEmpty_.notify_one();
    if (notifier_) notifier_->Notify();
    return true;
  }

  std::optional<T> Pop() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return TakeLocked();
  }

  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    return TakeLocked();
  }

  // No more pushes; items already queued can still be popped.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
    if (notifier_) notifier_->Notify();
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  size_t Capacity() const { return capacity_; }

 private:
  std::optional<T> TakeLocked() {
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return value;
  }

  const size_t capacity_;
  const std::shared_ptr<Notifier> notifier_;
  mutable std::mutex mu_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace calverin
