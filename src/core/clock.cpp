/*
 * Supplies wall and steady time and builds tickers and one-shot timers on a shared timer service.
 * Make arms the first event; when it comes due, Fire marks a tick as pending, arms the next event
 * if the ticker is periodic, and then notifies. The owner collects the tick with TryTake. Ticker
 * and timer callback meet in one state under its mutex, and the callback refers to that state only
 * weakly.
 */
#include "core/clock.h"

#include "core/mutex.h"
#include "core/timer.h"

namespace calverin {
namespace {

struct TickerState {
  Mutex mu;
  bool pending GUARDED_BY(mu) = false;
  bool stopped GUARDED_BY(mu) = false;
  SteadyClock::time_point next GUARDED_BY(mu);
  internal::TimerService::Id timerId GUARDED_BY(mu) = 0;
  // Set before the state is shared, never changed.
  bool periodic = true;
  std::chrono::nanoseconds period{};
  std::shared_ptr<Notifier> notifier;
};

void Arm(const std::shared_ptr<TickerState>& state) REQUIRES(state->mu);

void Fire(const std::weak_ptr<TickerState>& weak) {
  auto state = weak.lock();
  if (!state) return;
  std::shared_ptr<Notifier> notifier;
  {
    MutexLock lock(state->mu);
    // A callback already under way when Stop ran ends here, so it neither leaves a tick behind nor
    // arms again.
    if (state->stopped) return;
    state->pending = true;
    notifier = state->notifier;
    if (state->periodic) {
      const auto now = SteadyClock::now();
      // Steps along the fixed grid past periods already missed, so a late call yields one tick.
      // With next at 100 ms, a period of 10 ms and now at 125 ms, next goes 110, 120, 130.
      do {
        state->next += state->period;
      } while (state->next <= now);
      Arm(state);
    } else {
      state->timerId = 0;
    }
  }
  // Done outside the lock, so a thread woken here can call TryTake without waiting for this one.
  if (notifier) notifier->Notify();
}

void Arm(const std::shared_ptr<TickerState>& state) {
  std::weak_ptr<TickerState> weak = state;
  state->timerId = internal::TimerService::Get().Schedule(state->next, [weak] { Fire(weak); });
}

class SystemTicker final : public Ticker {
 public:
  explicit SystemTicker(std::shared_ptr<TickerState> state) : state_(std::move(state)) {}
  ~SystemTicker() override { Stop(); }

  bool TryTake() override {
    MutexLock lock(state_->mu);
    const bool had = state_->pending;
    state_->pending = false;
    return had;
  }

  void Stop() override {
    MutexLock lock(state_->mu);
    state_->stopped = true;
    state_->pending = false;
    if (state_->timerId != 0) internal::TimerService::Get().Cancel(state_->timerId);
    state_->timerId = 0;
  }

 private:
  std::shared_ptr<TickerState> state_;
};

class RealClock final : public Clock {
 public:
  Time Now() const override {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }

  SteadyClock::time_point Steady() const override { return SteadyClock::now(); }

  std::unique_ptr<Ticker> NewTicker(std::chrono::nanoseconds period,
                                    std::shared_ptr<Notifier> notifier) override {
    return Make(period, true, std::move(notifier));
  }

  std::unique_ptr<Ticker> NewTimer(std::chrono::nanoseconds after,
                                   std::shared_ptr<Notifier> notifier) override {
    return Make(after, false, std::move(notifier));
  }

  bool Sleep(const Context& ctx, std::chrono::nanoseconds d) override {
    return ctx.Sleep(d);
  }

 private:
  static std::unique_ptr<Ticker> Make(std::chrono::nanoseconds period, bool periodic,
                                      std::shared_ptr<Notifier> notifier) {
    auto state = std::make_shared<TickerState>();
    state->period = period;
    state->periodic = periodic;
    state->notifier = std::move(notifier);
    {
      // Held across Arm, so a callback that fires at once waits until timerId is stored.
      MutexLock lock(state->mu);
      state->next = SteadyClock::now() + period;
      Arm(state);
    }
    return std::make_unique<SystemTicker>(std::move(state));
  }
};

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

}  // namespace calverin
