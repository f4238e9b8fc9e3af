#include "core/clock.h"

#include <mutex>

#include "core/timer.h"

namespace calverin {
namespace {

struct TickerState {
  std::mutex mu;
  bool pending = false;
  bool stopped = false;
  bool periodic = true;
  std::chrono::nanoseconds period{};
  SteadyClock::time_point next;
  internal::TimerService::Id timerId = 0;
  std::shared_ptr<Notifier> notifier;
};

void Arm(const std::shared_ptr<TickerState>& state);

void Fire(const std::weak_ptr<TickerState>& weak) {
  auto state = weak.lock();
  if (!state) return;
  std::shared_ptr<Notifier> notifier;
  {
    std::lock_guard lock(state->mu);
    if (state->stopped) return;
    state->pending = true;
    notifier = state->notifier;
    if (state->periodic) {
      const auto now = SteadyClock::now();
      do {
        state->next += state->period;
      } while (state->next <= now);
      Arm(state);
    } else {
      state->timerId = 0;
    }
  }
  if (notifier) notifier->Notify();
}

// Called with state->mu held.
void Arm(const std::shared_ptr<TickerState>& state) {
  std::weak_ptr<TickerState> weak = state;
  state->timerId = internal::TimerService::Get().Schedule(state->next, [weak] { Fire(weak); });
}

class SystemTicker final : public Ticker {
 public:
  explicit SystemTicker(std::shared_ptr<TickerState> state) : state_(std::move(state)) {}
  ~SystemTicker() override { Stop(); }

  bool TryTake() override {
    std::lock_guard lock(state_->mu);
    const bool had = state_->pending;
    state_->pending = false;
    return had;
  }

  void Stop() override {
    std::lock_guard lock(state_->mu);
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

  std::unique_ptr<Ticker> NewTicker(std::chrono::nanoseconds period,
                                    std::shared_ptr<Notifier> notifier) override {
    return Make(period, true, std::move(notifier));
  }

  std::unique_ptr<Ticker> NewTimer(std::chrono::nanoseconds after,
                                   std::shared_ptr<Notifier> notifier) override {
    return Make(after, false, std::move(notifier));
  }

  bool Sleep(const Context& ctx, std::chrono::nanoseconds d) override {
    return !ctx.WaitFor(d);
  }

 private:
  static std::unique_ptr<Ticker> Make(std::chrono::nanoseconds period, bool periodic,
                                      std::shared_ptr<Notifier> notifier) {
    auto state = std::make_shared<TickerState>();
    state->period = period;
    state->periodic = periodic;
    state->notifier = std::move(notifier);
    state->next = SteadyClock::now() + period;
    {
      std::lock_guard lock(state->mu);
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
