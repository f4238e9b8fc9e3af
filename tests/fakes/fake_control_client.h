// A local control client for tests of its callers: records every request with the time its
// context had left, and answers from a script (or passes the call on to a real client).
//
// Thread-safety: all members are safe to call from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "ipc/client.h"

namespace calverin::testing {

class FakeControlClient : public ipc::Client {
 public:
  struct Sent {
    ipc::Request request;
    std::optional<SteadyClock::duration> remaining;  // of the caller's context, at the call
  };

  // Without a script entry or a real client behind it, a call fails as if no service ran.
  explicit FakeControlClient(ipc::Client* next = nullptr) : next_(next) {}

  ipc::CallResult Call(const Context& ctx, const ipc::Request& request) override {
    std::function<ipc::CallResult(const Context&)> answer;
    {
      std::lock_guard lock(mu_);
      calls_.push_back({request, ctx.Remaining()});
      if (!script_.empty()) {
        answer = std::move(script_.front());
        script_.pop_front();
      }
      cv_.notify_all();
    }
    if (answer) return answer(ctx);
    if (next_) return next_->Call(ctx, request);
    return {ipc::Response{}, Error("no service")};
  }

  // The next call's answer.
  void Answer(ipc::CallResult result) {
    AnswerWith([result](const Context&) { return result; });
  }
  void AnswerWith(std::function<ipc::CallResult(const Context&)> fn) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(fn));
  }

  std::vector<Sent> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Waits until at least n calls arrived; false after the limit.
  bool WaitForCalls(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return calls_.size() >= n; });
  }

 private:
  ipc::Client* next_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Sent> calls_;
  std::deque<std::function<ipc::CallResult(const Context&)>> script_;
};

}  // namespace calverin::testing
