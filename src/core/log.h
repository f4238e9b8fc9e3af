// The structured logger every component writes to.
//
// A record is a level, a fixed lower-case message ("process print job") and attributes in
// the caller's order. The service's logger writes JSON lines into rotating files
// (diagnostics/log.h); StderrLogger writes plain text lines, for tools and tests.
//
// Thread-safety: loggers are safe for concurrent use; a record is never split.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"

namespace calverin {

enum class LogLevel { kDebug, kInfo, kWarn, kError };

std::string_view LevelName(LogLevel level);  // "DEBUG", "INFO", "WARN", "ERROR"

struct LogAttr {
  using Value = std::variant<std::string, int64_t, uint64_t, double, bool, Error>;

  LogAttr(std::string_view k, std::string_view v) : key(k), value(std::string(v)) {}
  LogAttr(std::string_view k, const char* v) : key(k), value(std::string(v)) {}
  LogAttr(std::string_view k, const std::string& v) : key(k), value(v) {}
  LogAttr(std::string_view k, int v) : key(k), value(int64_t{v}) {}
  LogAttr(std::string_view k, long v) : key(k), value(int64_t{v}) {}
  LogAttr(std::string_view k, long long v) : key(k), value(int64_t{v}) {}
  LogAttr(std::string_view k, unsigned long v) : key(k), value(uint64_t{v}) {}
  LogAttr(std::string_view k, unsigned long long v) : key(k), value(uint64_t{v}) {}
  LogAttr(std::string_view k, double v) : key(k), value(v) {}
  LogAttr(std::string_view k, bool v) : key(k), value(v) {}
  LogAttr(std::string_view k, const Error& v) : key(k), value(v) {}

  std::string key;
  Value value;
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) = 0;

  void Info(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
    Log(LogLevel::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
    Log(LogLevel::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
    Log(LogLevel::kError, msg, attrs);
  }
};

// Text records on the standard error stream: "time=... level=INFO msg=... key=value".
std::shared_ptr<Logger> StderrLogger();

// Discards everything.
std::shared_ptr<Logger> NullLogger();

}  // namespace calverin
