// Scripted printers for tests of the printer manager and of everything above it.
//
// FakeFactory hands out FakeDrivers keyed by printer id. Per printer a test can script
// what probes and writes return (a standing result plus one-shot results taken first; a
// probe's result may be a Condition, what the printer says about itself),
// make creating the transport fail, and hold probes or writes until it releases them (or
// the operation's context ends, which then returns the context's error). The fake records
// every payload, the queue names the manager asked for, whether each write was told to
// ask the printer's status first, and how many writes to one printer were in progress at
// the same time.
//
// Thread-safety: all members are safe to call from any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "printer/manager.h"

namespace calverin::testing {

class FakeFactory final : public printer::Factory {
 private:
  struct Printer {
    Result<printer::Condition> probe = printer::Condition{};
    Status write;
    std::deque<Result<printer::Condition>> probeQueue;
    std::deque<Status> writeQueue;
    std::optional<Error> driverError;
    bool blockProbes = false;
    bool blockWrites = false;
    int held = 0;
    int probes = 0;
    int active = 0;
    int maxActive = 0;
    std::vector<std::string> payloads;
    std::vector<bool> askedStatus;
    std::vector<std::string> queueNames;
  };
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::map<uint64_t, Printer> printers;
    Result<std::vector<std::string>> queues = std::vector<std::string>{};
  };

  template <typename F>
  void with(F&& fn) {
    {
      std::lock_guard lock(state_->mu);
      fn(*state_);
    }
    state_->cv.notify_all();
  }
  template <typename F>
  auto get(F&& fn) const {
    std::lock_guard lock(state_->mu);
    return fn(*state_);
  }

 public:
  FakeFactory() : state_(std::make_shared<State>()) {}

  // --- Scripting -------------------------------------------------------------------
  // The result of every probe (default: success, a printer without status answers).
  void SetProbeResult(uint64_t id, Status result) { SetProbeCondition(id, ConditionOf(std::move(result))); }
  void SetProbeCondition(uint64_t id, Result<printer::Condition> result) {
    with([&](State& s) { s.printers[id].probe = std::move(result); });
  }
  // The result of every write (default: success).
  void SetWriteResult(uint64_t id, Status result) { with([&](State& s) { s.printers[id].write = result; }); }
  // One-shot results, used in order before the standing one.
  void QueueProbeResult(uint64_t id, Status result) {
    with([&](State& s) { s.printers[id].probeQueue.push_back(ConditionOf(std::move(result))); });
  }
  void QueueWriteResult(uint64_t id, Status result) {
    with([&](State& s) { s.printers[id].writeQueue.push_back(std::move(result)); });
  }
  // NewDriver fails with this error (nullopt: succeeds again).
  void SetDriverError(uint64_t id, std::optional<Error> err) {
    with([&](State& s) { s.printers[id].driverError = std::move(err); });
  }
  // What ListUSBQueues returns (default: an empty list).
  void SetQueues(Result<std::vector<std::string>> queues) {
    with([&](State& s) { s.queues = std::move(queues); });
  }

  // Holds probes or writes of a printer until Release (or their context ends).
  void BlockProbes(uint64_t id) { with([&](State& s) { s.printers[id].blockProbes = true; }); }
  void BlockWrites(uint64_t id) { with([&](State& s) { s.printers[id].blockWrites = true; }); }
  // Lets held and later operations of the printer through.
  void Release(uint64_t id) {
    with([&](State& s) {
      s.printers[id].blockProbes = false;
      s.printers[id].blockWrites = false;
    });
  }
  // Waits until `count` operations of the printer are held; false after `timeout`.
  bool WaitHeld(uint64_t id, int count,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, timeout, [&] { return state_->printers[id].held >= count; });
  }

  // --- Records -----------------------------------------------------------------------
  // Payloads handed to Write, in the order the writes began.
  std::vector<std::string> Payloads(uint64_t id) const { return get([&](State& s) { return s.printers[id].payloads; }); }
  int ProbeCount(uint64_t id) const { return get([&](State& s) { return s.printers[id].probes; }); }
  int WriteCount(uint64_t id) const { return get([&](State& s) { return static_cast<int>(s.printers[id].payloads.size()); }); }
  // For each write, in order: whether it was told to ask the printer's status first.
  std::vector<bool> AskedStatus(uint64_t id) const { return get([&](State& s) { return s.printers[id].askedStatus; }); }
  // The most writes to the printer that were in progress at one time.
  int MaxConcurrentWrites(uint64_t id) const { return get([&](State& s) { return s.printers[id].maxActive; }); }
  // Writes in progress right now, across all printers.
  int ActiveWrites() const {
    return get([&](State& s) {
      int n = 0;
      for (auto& [id, p] : s.printers) n += p.active;
      return n;
    });
  }
  // Queue names the manager passed to NewDriver for the printer, in order.
  std::vector<std::string> QueueNames(uint64_t id) const { return get([&](State& s) { return s.printers[id].queueNames; }); }

  // --- Factory -----------------------------------------------------------------------
  Result<std::unique_ptr<printer::Driver>> NewDriver(const model::PrinterConfig& config,
                                                     const std::string& queueName) override {
    std::lock_guard lock(state_->mu);
    auto& p = state_->printers[config.id];
    p.queueNames.push_back(queueName);
    if (p.driverError) return Err(*p.driverError);
    return std::make_unique<FakeDriver>(state_, config.id);
  }

  Result<std::vector<std::string>> ListUSBQueues(const Context& ctx) override {
    RETURN_IF_ERROR(ctx.Check());
    std::lock_guard lock(state_->mu);
    return state_->queues;
  }

 private:
  class FakeDriver final : public printer::Driver {
   public:
    FakeDriver(std::shared_ptr<State> state, uint64_t id) : state_(std::move(state)), id_(id) {}

    Result<printer::Condition> Probe(const Context& ctx) override {
      std::unique_lock lock(state_->mu);
      ++state_->printers[id_].probes;
      RETURN_IF_ERROR(hold(ctx, lock, &Printer::blockProbes));
      return next(state_->printers[id_].probeQueue, state_->printers[id_].probe);
    }

    Status Write(const Context& ctx, std::string_view payload, const printer::WriteOptions& options) override {
      std::unique_lock lock(state_->mu);
      {
        auto& p = state_->printers[id_];
        p.payloads.emplace_back(payload);
        p.askedStatus.push_back(options.askStatus);
        p.maxActive = std::max(p.maxActive, ++p.active);
      }
      Status result = hold(ctx, lock, &Printer::blockWrites);
      auto& p = state_->printers[id_];
      if (result) result = next(p.writeQueue, p.write);
      --p.active;
      state_->cv.notify_all();
      return result;
    }

   private:
    Status hold(const Context& ctx, std::unique_lock<std::mutex>& lock, bool Printer::*flag) {
      if (!(state_->printers[id_].*flag)) return OkStatus();
      ++state_->printers[id_].held;
      state_->cv.notify_all();
      lock.unlock();
      bool released = false;
      {
        // The registration is dropped without the lock: its callback takes it.
        auto wake = ctx.OnDone([state = state_] {
          std::lock_guard l(state->mu);
          state->cv.notify_all();
        });
        lock.lock();
        state_->cv.wait(lock, [&] { return !(state_->printers[id_].*flag) || ctx.Done(); });
        --state_->printers[id_].held;
        released = !(state_->printers[id_].*flag);
        lock.unlock();
      }
      lock.lock();
      if (!released) return Err(*ctx.Err());
      return OkStatus();
    }

    template <typename T>
    static T next(std::deque<T>& queue, const T& standing) {
      if (queue.empty()) return standing;
      T s = std::move(queue.front());
      queue.pop_front();
      return s;
    }

    std::shared_ptr<State> state_;
    uint64_t id_;
  };

  static Result<printer::Condition> ConditionOf(Status result) {
    if (!result) return Err(std::move(result).error());
    return printer::Condition{};
  }

  std::shared_ptr<State> state_;
};

}  // namespace calverin::testing
