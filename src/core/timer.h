// The process-wide timer thread behind context deadlines and system-clock tickers.
// Callbacks run on that one thread, outside its lock, so they must be quick.
#pragma once

#include <chrono>
#include <functional>

namespace calverin::internal {

class TimerService {
 public:
  using Id = unsigned long long;

  static TimerService& Get();

  Id Schedule(std::chrono::steady_clock::time_point when, std::function<void()> fn);
  // Removes a timer that has not fired yet; a timer that fired or is firing is left alone.
  void Cancel(Id id);

 private:
  TimerService();
  struct Impl;
  Impl* impl_;
};

}  // namespace calverin::internal
