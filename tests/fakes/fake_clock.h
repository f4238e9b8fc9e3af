// A clock that moves only when the test says so. Tickers, timers and sleeps fire as
// Advance passes their due times, in time order, so back-off, periodic work, day changes
// and expiry are tested without waiting.
//
// Like the real clocks it has two readings: Advance moves the wall clock and the steady
// one together; Set steps the wall clock alone, as time sync does, and tickers, timers,
// sleeps and Steady() do not notice.
//
// A ticker keeps at most one tick, so a test that advances again before the code under
// test has taken the last one folds two ticks into one, which a loaded machine does at
// random. WaitTaken is the test's way to advance only once every tick that fell due has
// been taken.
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

  SteadyClock::time_point Steady() const override {
    std::lock_guard lock(mu_);
    return steady_;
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
    const auto until = steady_ + d;
    ++sleepers_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return steady_ >= until || ctx.Done(); });
    --sleepers_;
    return steady_ >= until;
  }

  // Moves time forward, firing every tick that falls due on the way, in order.
  void Advance(std::chrono::nanoseconds d) {
    std::vector<std::shared_ptr<Notifier>> notify;
    {
      std::lock_guard lock(mu_);
      const auto target = steady_ + d;
      for (;;) {
        std::shared_ptr<Entry> next;
        for (auto& weak : entries_) {
          auto e = weak.lock();
          if (!e || e->stopped || e->next > target) continue;
          if (!next || e->next < next->next) next = e;
        }
        if (!next) break;
        if (next->next > steady_) {
          now_ += next->next - steady_;
          steady_ = next->next;
        }
        next->pending = true;
        if (next->notifier) notify.push_back(next->notifier);
        if (next->periodic) {
          next->next += next->period;
        } else {
          next->stopped = true;
        }
      }
      now_ += target - steady_;
      steady_ = target;
      entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                    [](const auto& w) { return w.expired(); }),
                     entries_.end());
    }
    cv_.notify_all();
    for (auto& n : notify) n->Notify();
  }

  // Steps the wall-clock time alone (day changes, a time sync that moves the clock back):
  // nothing fires and the steady reading stays.
  void Set(Time t) {
    {
      std::lock_guard lock(mu_);
      now_ = t;
    }
    cv_.notify_all();
  }

  // Waits, for up to `limit` of real time, until no tick that fell due is left untaken (each
  // was taken, or its ticker stopped). False when the limit passed first.
  bool WaitTaken(std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& weak : entries_) {
        auto e = weak.lock();
        if (e && e->pending) return false;
      }
      return true;
    });
  }

  // Number of threads blocked in Sleep right now.
  int Sleepers() const {
    std::lock_guard lock(mu_);
    return sleepers_;
  }

 private:
  struct Entry {
    SteadyClock::time_point next;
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
      bool had;
      {
        std::lock_guard lock(clock_->mu_);
        had = entry_->pending;
        entry_->pending = false;
      }
      if (had) clock_->cv_.notify_all();
      return had;
    }
    void Stop() override {
      {
        std::lock_guard lock(clock_->mu_);
        entry_->stopped = true;
        entry_->pending = false;
      }
      clock_->cv_.notify_all();
    }

   private:
    FakeClock* clock_;
    std::shared_ptr<Entry> entry_;
  };

  std::unique_ptr<Ticker> Add(std::chrono::nanoseconds period, bool periodic,
                              std::shared_ptr<Notifier> notifier) {
    auto e = std::make_shared<Entry>();
    std::lock_guard lock(mu_);
    e->next = steady_ + period;
    e->period = period;
    e->periodic = periodic;
    e->notifier = std::move(notifier);
    entries_.push_back(e);
    return std::make_unique<FakeTicker>(this, std::move(e));
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Time now_;
  // An arbitrary start far from the epoch, so that no reading is mistaken for "unset".
  SteadyClock::time_point steady_{std::chrono::hours(1000)};
  int sleepers_ = 0;
  std::vector<std::weak_ptr<Entry>> entries_;
};

}  // namespace calverin::testing
