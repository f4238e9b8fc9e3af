// The polling task: asks the service for its snapshot every two seconds and stores the
// answer, or, when the service does not answer, the last snapshot marked as disconnected.
//
// The first request goes out at once. Each request is bounded by 1.5 seconds, below the
// period, so a hung service never stacks up requests; ticks that fall due while a request
// is in flight collapse into one. Polling never backs off and never gives up.
#pragma once

#include <chrono>

#include "core/clock.h"
#include "core/context.h"
#include "desktop/state.h"
#include "ipc/client.h"

namespace calverin::desktop {

inline constexpr std::chrono::milliseconds kPollPeriod{2000};
inline constexpr std::chrono::milliseconds kPollDeadline{1500};

// The snapshot shown while the service does not answer: the last one with the service
// marked offline and the "not responding" text in the given language; everything else
// (pairing, printers, counts) keeps its last value.
model::ServiceSnapshot DisconnectedSnapshot(model::ServiceSnapshot last,
                                            const locale::Translator& translator);

class Poller {
 public:
  Poller(ipc::Client& client, AppState& state, Clock& clock = SystemClock())
      : client_(client), state_(state), clock_(clock) {}

  // One request and its store.
  void PollOnce(const Context& ctx);
  // Polls until the context ends.
  void Run(const Context& ctx);

 private:
  ipc::Client& client_;
  AppState& state_;
  Clock& clock_;
};

}  // namespace calverin::desktop
