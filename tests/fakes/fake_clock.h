// A clock that moves only when the test says so. Tickers, timers and sleeps fire as
// Advance passes their due times, in time order, so back-off, periodic work, day changes
// and expiry are tested without waiting.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/clock.h"

namespace calverin::testing {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start = Time{std::chrono::sys_days{std::chrono::year{2026} /
                                                             std::chrono::December / 14}} +
                                  std::chrono::hours(9))
      : now_(start) {}

  Time Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }

  std::unique_ptr<Ticker> NewTicker(std::chrono::nanoseconds period,
                                    std::shared_ptr<Notifier> notifier) override {
    return Add(period, true, std::move(notifier));
  }

  std::unique_ptr<Ticker> NewTimer(std::chrono::nanoseconds after,
                                   std::shared_ptr<Notifier> notifier) override {
    return Add(after, false, std::move(notifier));
  }

  bool Sleep(const Context& ctx, std::chrono::nanoseconds d) override {
    auto wake = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    const Time until = now_ + d;
    ++sleepers_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return now_ >= until || ctx.Done(); });
    --sleepers_;
    return now_ >= until;
  }

  // Moves time forward, firing every tick that falls due on the way, in order.
  void Advance(std::chrono::nanoseconds d) {
    std::vector<std::shared_ptr<Notifier>> notify;
    {
      std::lock_guard lock(mu_);
      const Time target = now_ + d;
      for (;;) {
        std::shared_ptr<Entry> next;
        for (auto& weak : entries_) {
          auto e = weak.lock();
          if (!e || e->stopped || e->next > target) continue;
          if (!next || e->next < next->next) next = e;
        }
        if (!next) break;
        now_ = std::max(now_, next->next);
        next->pending = true;
        if (next->notifier) notify.push_back(next->notifier);
        if (next->periodic) {
          next->next += next->period;
        } else {
          next->stopped = true;
        }
      }
      now_ = target;
      entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                    [](const auto& w) { return w.expired(); }),
                     entries_.end());
    }
    cv_.notify_all();
    for (auto& n : notify) n->Notify();
  }

  // Sets the wall-clock time without firing anything (for day changes in log tests).
  void Set(Time t) {
    {
      std::lock_guard lock(mu_);
      now_ = t;
    }
    cv_.notify_all();
  }

  // Number of threads blocked in Sleep right now.
  int Sleepers() const {
    std::lock_guard lock(mu_);
    return sleepers_;
  }

 private:
  struct Entry {
    Time next;
    std::chrono::nanoseconds period{};
    bool periodic = false;
    bool pending = false;
    bool stopped = false;
    std::shared_ptr<Notifier> notifier;
  };

  class FakeTicker final : public Ticker {
   public:
    FakeTicker(FakeClock* clock, std::shared_ptr<Entry> entry)
        : clock_(clock), entry_(std::move(entry)) {}
    ~FakeTicker() override { Stop(); }
    bool TryTake() override {
      std::lock_guard lock(clock_->mu_);
      const bool had = entry_->pending;
      entry_->pending = false;
      return had;
    }
    void Stop() override {
      std::lock_guard lock(clock_->mu_);
      entry_->stopped = true;
      entry_->pending = false;
    }

   private:
    FakeClock* clock_;
    std::shared_ptr<Entry> entry_;
  };

  std::unique_ptr<Ticker> Add(std::chrono::nanoseconds period, bool periodic,
                              std::shared_ptr<Notifier> notifier) {
    auto e = std::make_shared<Entry>();
    std::lock_guard lock(mu_);
    e->next = now_ + period;
    e->period = period;
    e->periodic = periodic;
    e->notifier = std::move(notifier);
    entries_.push_back(e);
    return std::make_unique<FakeTicker>(this, std::move(e));
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Time now_;
  int sleepers_ = 0;
  std::vector<std::weak_ptr<Entry>> entries_;
};

}  // namespace calverin::testing
