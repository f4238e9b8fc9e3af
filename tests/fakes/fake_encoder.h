// A renderer for tests: the printer bytes of a job are "<width>mm|<payload>", so a test
// can tell from the bytes at the printer which job went out at which paper width, and the
// test page is "test page|<name>|<width>mm".
//
// Encode fails for payloads that contain a marker given to FailPayloadsContaining, with
// scripted one-shot failures, and can be held until Release (a held call whose context
// ends returns the context's error). Payloads with MissGlyphsIn's marker report characters
// without a glyph.
//
// Thread-safety: all members are safe to call from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/interfaces.h"

namespace calverin::testing {

class FakeEncoder final : public engine::Encoder {
 public:
  // Payloads containing `marker` fail to render with `err`.
  void FailPayloadsContaining(std::string marker, Error err) {
    with([&] {
      marker_ = std::move(marker);
      markerError_ = std::move(err);
    });
  }
  void FailNext(Error err) { with([&] { oneShot_.push_back(std::move(err)); }); }
  // Payloads containing `marker` render with `count` characters that no font has.
  void MissGlyphsIn(std::string marker, size_t count) {
    with([&] {
      missingMarker_ = std::move(marker);
      missing_ = count;
    });
  }
  void FailTestPage(std::optional<Error> err) { with([&] { testPageError_ = std::move(err); }); }

  void Block() { with([&] { blocked_ = true; }); }
  void Release() { with([&] { blocked_ = false; }); }
  bool WaitHeld(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return held_ >= count; });
  }

  // Calls of Encode so far.
  int Count() const {
    std::lock_guard lock(mu_);
    return count_;
  }

  Result<engine::EncodedJob> Encode(const Context& ctx, std::string_view payload,
                                    int64_t paperWidthMM) override {
    std::unique_lock lock(mu_);
    ++count_;
    if (blocked_) {
      ++held_;
      cv_.notify_all();
      lock.unlock();
      {
        auto wake = ctx.OnDone([this] {
          std::lock_guard l(mu_);
          cv_.notify_all();
        });
        lock.lock();
        cv_.wait(lock, [&] { return !blocked_ || ctx.Done(); });
        --held_;
        lock.unlock();
      }
      lock.lock();
      if (blocked_) return Err(*ctx.Err());
    }
    if (!oneShot_.empty()) {
      Error err = oneShot_.front();
      oneShot_.pop_front();
      return Err(std::move(err));
    }
    if (!marker_.empty() && payload.find(marker_) != std::string_view::npos) return Err(*markerError_);
    const bool missing = !missingMarker_.empty() && payload.find(missingMarker_) != std::string_view::npos;
    return engine::EncodedJob{fmt::format("{}mm|{}", paperWidthMM, payload), missing ? missing_ : 0};
  }

  Result<std::string> TestPage(std::string_view printerName, int64_t paperWidthMM) override {
    std::lock_guard lock(mu_);
    if (testPageError_) return Err(*testPageError_);
    return fmt::format("test page|{}|{}mm", printerName, paperWidthMM);
  }

 private:
  template <typename F>
  void with(F&& fn) {
    {
      std::lock_guard lock(mu_);
      fn();
    }
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string marker_;
  std::optional<Error> markerError_;
  std::string missingMarker_;
  size_t missing_ = 0;
  std::deque<Error> oneShot_;
  std::optional<Error> testPageError_;
  bool blocked_ = false;
  int held_ = 0;
  int count_ = 0;
};

}  // namespace calverin::testing
