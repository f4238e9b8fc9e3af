/*
 * Turns log records into single lines of text on standard error, or drops them. Time, level and
 * quoted message come first, then the attributes in the caller's order. The loggers live in
 * function-local statics, so callers of the same accessor share one instance.
 */
#include "core/log.h"

#include <cstdio>

#include "core/clock.h"
#include "core/mutex.h"

namespace calverin {
namespace {

std::string AttrText(const LogAttr::Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          // A string goes out bare only when it is non-empty and has no character that would blur
          // the key=value pairs: ready stays as it is, but a=b is quoted.
          return x.find_first_of(" \"=\n") == std::string::npos && !x.empty() ? x : Quote(x);
        } else if constexpr (std::is_same_v<T, Error>) {
          return Quote(x.Message());
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else {
          return fmt::format("{}", x);
        }
      },
      v);
}

class TextLogger final : public Logger {
 public:
  void Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) override {
    if (level < LogLevel::kInfo) return;
    // The whole line is built before the lock is taken, so threads hold each other up only for the
    // write.
    std::string line = fmt::format("time={} level={} msg={}", FormatLocalTime(SystemClock().Now()),
                                   LevelName(level), Quote(msg));
    for (const auto& a : attrs) line += fmt::format(" {}={}", a.key, AttrText(a.value));
    line += '\n';
    MutexLock lock(mu_);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }

 private:
  Mutex mu_;  // one line at a time on stderr
};

class DiscardLogger final : public Logger {
 public:
  void Log(LogLevel, std::string_view, std::initializer_list<LogAttr>) override {}
};

}  // namespace

std::string_view LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return "DEBUG";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kWarn: return "WARN";
    case LogLevel::kError: return "ERROR";
  }
  // Reached only by a value outside the enumeration.
  return "INFO";
}

std::shared_ptr<Logger> StderrLogger() {
  static auto logger = std::make_shared<TextLogger>();
  return logger;
}

std::shared_ptr<Logger> NullLogger() {
  static auto logger = std::make_shared<DiscardLogger>();
  return logger;
}

}  // namespace calverin
