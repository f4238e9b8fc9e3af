// An in-memory cloud for tests of the engine and of everything built on it.
//
// Every call is recorded (method, credentials, arguments, clock time, outcome). Per method
// a test can script a standing failure, one-shot failures taken first, and hold calls until
// it releases them: before the call takes effect, or after the cloud has accepted it (the
// answer is then lost when the caller's context ends, as it is when an agent dies waiting
// for a response). A call whose context has already ended fails with the context's error,
// as the real client's would. Crash() makes the cloud unreachable for the agent that owns
// it: later calls fail without being recorded, which simulates a process that has died.
//
// Method names: "pair", "config", "unpair", "heartbeat", "claim", "history", "renew",
// "complete", "fail".
//
// Thread-safety: all members are safe to call from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "engine/interfaces.h"

namespace calverin::testing {

class FakeCloud final : public engine::Cloud {
 public:
  enum class Hold { kBefore, kAfter };

  struct Call {
    std::string method;
    model::Credentials credentials;
    uint64_t jobID = 0;                             // renew, complete, fail
    bool retry = false;                             // fail
    std::string text;                               // fail: message; pair: pairing code
    std::vector<uint64_t> printerIDs;               // claim
    int64_t limit = 0;                              // claim, history
    std::string appVersion;                         // pair, heartbeat
    std::string hostname;                           // pair (device label), heartbeat
    std::vector<model::PrinterHeartbeat> printers;  // heartbeat
    Time at = kZeroTime;                            // clock time of the call (with a clock)
    bool done = false;                              // the call has returned
    std::optional<Error> error;                     // its error, when it failed
    bool ok() const { return done && !error; }
  };

  explicit FakeCloud(Clock* clock = nullptr) : clock_(clock) {}

  // --- Answers -------------------------------------------------------------------------
  void SetPairResult(model::PairResult result) { with([&] { pairResult_ = std::move(result); }); }
  void SetConfig(model::AgentConfig config) { with([&] { config_ = std::move(config); }); }
  void SetHistory(model::JobHistoryResult history) { with([&] { history_ = std::move(history); }); }
  // One answer per claim, in order; afterwards claims return no jobs.
  void QueueClaim(model::ClaimResult result) { with([&] { claims_.push_back(std::move(result)); }); }
  // A claim that fails with `err`, in its turn among the queued answers.
  void QueueClaimFailure(Error err) { with([&] { claims_.push_back(std::unexpected(std::move(err))); }); }

  // --- Failures ------------------------------------------------------------------------
  // Every later call of the method fails with `err` (until Succeed).
  void FailAlways(const std::string& method, Error err) { with([&] { standing_.insert_or_assign(method, err); }); }
  // Every method at once.
  void FailEverything(const Error& err) {
    for (const char* m : kMethods) FailAlways(m, err);
  }
  void Succeed(const std::string& method) { with([&] { standing_.erase(method); }); }
  // The next `times` calls of the method fail with `err`, before any standing result.
  void FailNext(const std::string& method, Error err, int times = 1) {
    with([&] {
      for (int i = 0; i < times; ++i) oneShot_[method].push_back(err);
    });
  }

  // --- Holding -------------------------------------------------------------------------
  // Holds later calls of the method until Release (or their context ends).
  void Block(const std::string& method, Hold when = Hold::kBefore) {
    with([&] { blocked_[method] = when; });
  }
  void Release(const std::string& method) { with([&] { blocked_.erase(method); }); }
  void ReleaseAll() { with([&] { blocked_.clear(); }); }
  // Waits until `count` calls of the method are held; false after `timeout`.
  bool WaitHeld(const std::string& method, int count,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return held_[method] >= count; });
  }

  // The agent using this cloud has died: later calls fail and are not recorded.
  void Crash() { with([&] { crashed_ = true; }); }

  // --- Records -------------------------------------------------------------------------
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<Call> Calls(const std::string& method) const {
    std::lock_guard lock(mu_);
    std::vector<Call> out;
    for (const auto& c : calls_) {
      if (c.method == method) out.push_back(c);
    }
    return out;
  }
  // Calls of the method that have returned (successful or not).
  int Count(const std::string& method) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& c : calls_) n += c.method == method && c.done;
    return n;
  }
  // Calls about one job ("renew", "complete", "fail").
  std::vector<Call> JobCalls(uint64_t jobID) const {
    std::lock_guard lock(mu_);
    std::vector<Call> out;
    for (const auto& c : calls_) {
      if (c.jobID == jobID && (c.method == "renew" || c.method == "complete" || c.method == "fail")) {
        out.push_back(c);
      }
    }
    return out;
  }

  // --- engine::Cloud -------------------------------------------------------------------
  Result<model::PairResult> Pair(const Context& ctx, std::string_view pairingCode,
                                 std::string_view deviceLabel, std::string_view appVersion) override {
    Call c = call("pair");
    c.text = pairingCode;
    c.hostname = deviceLabel;
    c.appVersion = appVersion;
    return answer<model::PairResult>(ctx, std::move(c), [&] { return pairResult_; });
  }

  Result<model::AgentConfig> Config(const Context& ctx, const model::Credentials& credentials) override {
    return answer<model::AgentConfig>(ctx, call("config", credentials), [&] { return config_; });
  }

  Status Unpair(const Context& ctx, const model::Credentials& credentials) override {
    return status(ctx, call("unpair", credentials));
  }

  Status Heartbeat(const Context& ctx, const model::Credentials& credentials,
                   std::string_view appVersion, std::string_view hostname,
                   const std::vector<model::PrinterHeartbeat>& printers) override {
    Call c = call("heartbeat", credentials);
    c.appVersion = appVersion;
    c.hostname = hostname;
    c.printers = printers;
    return status(ctx, std::move(c));
  }

  Result<model::ClaimResult> Claim(const Context& ctx, const model::Credentials& credentials,
                                   const std::vector<uint64_t>& readyPrinterIDs,
                                   int64_t limit) override {
    Call c = call("claim", credentials);
    c.printerIDs = readyPrinterIDs;
    c.limit = limit;
    {
      std::lock_guard lock(mu_);
      if (!claims_.empty() && !claims_.front()) {
        oneShot_["claim"].push_front(claims_.front().error());
        claims_.pop_front();
      }
    }
    return answer<model::ClaimResult>(ctx, std::move(c), [&] {
      if (claims_.empty()) return model::ClaimResult{};
      model::ClaimResult next = std::move(*claims_.front());
      claims_.pop_front();
      return next;
    });
  }

  Result<model::JobHistoryResult> History(const Context& ctx, const model::Credentials& credentials,
                                          int64_t limit) override {
    Call c = call("history", credentials);
    c.limit = limit;
    return answer<model::JobHistoryResult>(ctx, std::move(c), [&] { return history_; });
  }

  Status Renew(const Context& ctx, const model::Credentials& credentials, uint64_t jobID) override {
    return status(ctx, call("renew", credentials, jobID));
  }

  Status Complete(const Context& ctx, const model::Credentials& credentials, uint64_t jobID) override {
    return status(ctx, call("complete", credentials, jobID));
  }

  Status Fail(const Context& ctx, const model::Credentials& credentials, uint64_t jobID, bool retry,
              std::string_view message) override {
    Call c = call("fail", credentials, jobID);
    c.retry = retry;
    c.text = message;
    return status(ctx, std::move(c));
  }

 private:
  static constexpr const char* kMethods[] = {"pair",    "config", "unpair", "heartbeat", "claim",
                                             "history", "renew",  "complete", "fail"};

  template <typename F>
  void with(F&& fn) {
    {
      std::lock_guard lock(mu_);
      fn();
    }
    cv_.notify_all();
  }

  static Call call(std::string method, const model::Credentials& credentials = {}, uint64_t jobID = 0) {
    Call c;
    c.method = std::move(method);
    c.credentials = credentials;
    c.jobID = jobID;
    return c;
  }

  Status status(const Context& ctx, Call call) {
    auto r = answer<bool>(ctx, std::move(call), [] { return true; });
    if (!r) return Err(r.error());
    return OkStatus();
  }

  // Records the call, applies holds and scripted failures, and produces the answer with
  // `make` (called under the lock) when the call succeeds.
  template <typename T, typename Make>
  Result<T> answer(const Context& ctx, Call call, Make&& make) {
    const std::string method = call.method;
    if (clock_) call.at = clock_->Now();
    std::unique_lock lock(mu_);
    if (crashed_) return Err("connection refused");
    const size_t index = calls_.size();
    calls_.push_back(std::move(call));
    cv_.notify_all();

    std::optional<Error> err = ctx.Err();
    if (!err) err = hold(ctx, lock, method, Hold::kBefore);
    if (!err) {
      if (auto& q = oneShot_[method]; !q.empty()) {
        err = q.front();
        q.pop_front();
      } else if (auto it = standing_.find(method); it != standing_.end()) {
        err = it->second;
      }
    }
    std::optional<T> value;
    if (!err) {
      value = make();
      // The cloud has accepted the call; holding now loses the answer, not the effect.
      err = hold(ctx, lock, method, Hold::kAfter);
    }
    calls_[index].done = true;
    calls_[index].error = err;
    cv_.notify_all();
    if (err) return Err(*err);
    return std::move(*value);
  }

  std::optional<Error> hold(const Context& ctx, std::unique_lock<std::mutex>& lock,
                            const std::string& method, Hold when) {
    auto blocked = [&] {
      auto it = blocked_.find(method);
      return it != blocked_.end() && it->second == when;
    };
    if (!blocked()) return std::nullopt;
    ++held_[method];
    cv_.notify_all();
    lock.unlock();
    {
      // Dropped without the lock: its callback takes it.
      auto wake = ctx.OnDone([this] {
        std::lock_guard l(mu_);
        cv_.notify_all();
      });
      lock.lock();
      cv_.wait(lock, [&] { return !blocked() || ctx.Done(); });
      --held_[method];
      lock.unlock();
    }
    lock.lock();
    if (blocked() || ctx.Done()) return ctx.Err();
    return std::nullopt;
  }

  Clock* const clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  model::PairResult pairResult_;
  model::AgentConfig config_;
  model::JobHistoryResult history_;
  std::deque<Result<model::ClaimResult>> claims_;
  std::map<std::string, Error> standing_;
  std::map<std::string, std::deque<Error>> oneShot_;
  std::map<std::string, Hold> blocked_;
  std::map<std::string, int> held_;
  bool crashed_ = false;
};

}  // namespace calverin::testing
