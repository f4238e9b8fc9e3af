// A logger that keeps its records for tests to inspect. Attribute values are kept as text:
// errors as their message, numbers in decimal.
//
// Thread-safety: all members are safe to call from any thread.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"

namespace calverin::testing {

class FakeLogger final : public Logger {
 public:
  struct Record {
    LogLevel level;
    std::string msg;
    std::map<std::string, std::string> attrs;
  };

  void Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) override {
    Record r{level, std::string(msg), {}};
    for (const auto& a : attrs) {
      r.attrs[a.key] = std::visit(
          [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) return v;
            else if constexpr (std::is_same_v<T, calverin::Error>) return v.Message();
            else return fmt::format("{}", v);
          },
          a.value);
    }
    std::lock_guard lock(mu_);
    records_.push_back(std::move(r));
  }

  std::vector<Record> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  // Records with this level and message.
  std::vector<Record> Find(LogLevel level, std::string_view msg) const {
    std::lock_guard lock(mu_);
    std::vector<Record> out;
    for (const auto& r : records_) {
      if (r.level == level && r.msg == msg) out.push_back(r);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

}  // namespace calverin::testing
