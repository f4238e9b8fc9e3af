// Helpers of the service host tests: the records of the real service log, and runEngine on
// a thread of its own.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/run_engine.h"

namespace calverin::host::testing {

using namespace std::chrono_literals;

struct LogRecord {
  std::string level;
  std::string msg;
  std::map<std::string, std::string> attrs;  // text values only
};

// Every record in the log directory, oldest file first.
inline std::vector<LogRecord> ReadLog(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().extension() == ".log") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<LogRecord> out;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded()) {
        ADD_FAILURE() << "log line is not JSON: " << line;
        continue;
      }
      LogRecord r{j.value("level", ""), j.value("msg", ""), {}};
      for (const auto& [key, value] : j.items()) {
        if (value.is_string()) r.attrs[key] = value.get<std::string>();
      }
      out.push_back(std::move(r));
    }
  }
  return out;
}

inline std::vector<std::string> Messages(const std::vector<LogRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.msg);
  return out;
}

// runEngine on a thread, with a stop context and a ready callback that counts its calls.
class EngineRunner {
 public:
  explicit EngineRunner(Components components, std::function<void()> onReady = {})
      : stop_(WithCancel(Context::Background())), onReady_(std::move(onReady)) {
    result_ = done_.get_future();
    thread_ = std::jthread([this, c = std::move(components)] {
      done_.set_value(internal::runEngine(stop_.ctx, [this] {
        {
          std::lock_guard lock(mu_);
          ++readyCalls_;
        }
        cv_.notify_all();
        if (onReady_) onReady_();
      }, c));
    });
  }
  ~EngineRunner() {
    stop_.cancel();
  }

  bool WaitReady(std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return readyCalls_ > 0; });
  }
  int ReadyCalls() {
    std::lock_guard lock(mu_);
    return readyCalls_;
  }
  void RequestStop() { stop_.cancel(); }
  // What runEngine returned; fails the test if it has not returned within the limit.
  Status Result(std::chrono::milliseconds limit = 60s) {
    if (result_.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "runEngine did not return";
      stop_.cancel();
    }
    return result_.get();
  }
  bool Finished() { return result_.wait_for(0s) == std::future_status::ready; }

 private:
  ContextWithCancel stop_;
  std::function<void()> onReady_;
  std::mutex mu_;
  std::condition_variable cv_;
  int readyCalls_ = 0;
  std::promise<Status> done_;
  std::future<Status> result_;
  std::jthread thread_;
};

// A one-shot signal between threads.
class Latch {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool IsOpen() {
    std::lock_guard lock(mu_);
    return open_;
  }
  // Waits until opened or ctx ends; true when opened.
  bool Wait(const Context& ctx) {
    auto wake = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_ || ctx.Done(); });
    return open_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace calverin::host::testing
