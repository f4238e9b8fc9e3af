// Errors as values.
//
// An Error is an immutable value: a message, an optional wrapped cause, a kind and, for
// sentinel errors, an identity. Wrapping puts context before a colon ("connect printer:
// <cause>") and keeps the cause inspectable: Is, IsCancelled, IsDeadlineExceeded,
// SystemCode and As look through every layer. Result<T> and Status carry either a value
// or an Error and cannot be dropped silently; the propagation macros at the end are plain
// statements.
//
// Thread-safety: Error values are immutable and safe to share between threads.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace calverin {

// Extra typed information that an error layer can carry (an HTTP status, a failed stage).
// Found again with As<T>() through any wrapping.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  enum class Kind { kPlain, kCancelled, kDeadlineExceeded, kSystem, kSentinel };

  // A plain error with the given message.
  explicit Error(std::string message);

  // "context canceled" and "context deadline exceeded".
  static Error Cancelled();
  static Error DeadlineExceeded();
  // An operating-system error: errno on POSIX, the Win32/WinSock code on Windows.
  static Error System(long long code, std::string message);
  // A sentinel: an error recognised by identity (Is), not by text. Copies share the identity.
  static Error Sentinel(std::string message);
  // `message` plus a cause that stays inspectable. The message is used as given; Wrap
  // below builds the usual "context: cause" text.
  static Error WithCause(std::string message, Error cause);
  // The same error carrying a typed detail.
  static Error WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail,
                          std::optional<Error> cause = std::nullopt);

  const std::string& Message() const { return message_; }
  Kind kind() const { return kind_; }
  long long code() const { return code_; }
  const Error* Cause() const { return cause_.get(); }
  const ErrorDetail* Detail() const { return detail_.get(); }
  // True when both are the same sentinel (or copies of the same error object chain head).
  bool SameIdentity(const Error& other) const {
    return identity_ != nullptr && identity_ == other.identity_;
  }

 private:
  Error() = default;

  std::string message_;
  Kind kind_ = Kind::kPlain;
  long long code_ = 0;
  std::shared_ptr<const int> identity_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const ErrorDetail> detail_;
};

// "context: cause message", keeping the cause.
Error Wrap(std::string_view context, Error cause);

// A plain error with a fmt-formatted message.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// Whether err or any of its causes is the sentinel.
bool Is(const Error& err, const Error& sentinel);
bool IsCancelled(const Error& err);
bool IsDeadlineExceeded(const Error& err);
// The first operating-system error code in the chain.
std::optional<long long> SystemCode(const Error& err);

// Whether the chain's system error says the disk (or the account's quota) is full, or that
// the process or the system has no file descriptors (handles) left: conditions that last
// until someone acts, unlike a single failed write. Implemented per platform.
bool IsNoSpace(const Error& err);
bool IsOutOfFileHandles(const Error& err);

// The first detail of type T in the chain.
template <typename T>
const T* As(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (const auto* d = dynamic_cast<const T*>(e->Detail())) return d;
  }
  return nullptr;
}

// The system's error text for an operating-system error code (strerror or FormatMessage),
// and an Error built from it. Implemented per platform.
std::string SystemErrorText(long long code);
Error SystemError(long long code);
// The calling thread's last error (errno, or GetLastError on Windows) as an Error.
Error LastSystemError();

// Go-style %q: the text in double quotes with quotes, backslashes and control characters
// escaped by backslashes; invalid UTF-8 bytes as \xNN.
std::string Quote(std::string_view text);

// A value or an Error: std::expected in all but one thing, that a call whose Result or
// Status is dropped unlooked-at does not compile (the build makes -Wunused-result an error).
// A drop that is meant says so with a (void) cast and, where it is not plain, why.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  using Base::operator=;
  // What std::expected's own operations (and_then, transform…) give back.
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};
using Status = Result<void>;

inline Status OkStatus() { return {}; }
inline std::unexpected<Error> Err(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Err(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Err(const char* message) {
  return std::unexpected<Error>(Error(message));
}

}  // namespace calverin

template <>
struct fmt::formatter<calverin::Error> : fmt::formatter<std::string_view> {
  auto format(const calverin::Error& err, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(err.Message(), ctx);
  }
};

// Propagation macros, used as statements; neither uses compiler extensions.
//   RETURN_IF_ERROR(status_expr);
//   RETURN_IF_ERROR(status_expr, "context");          // error becomes "context: cause"
//   ASSIGN_OR_RETURN(auto value, result_expr);
//   ASSIGN_OR_RETURN(existing, result_expr, "context");
// RETURN_IF_ERROR is one statement. ASSIGN_OR_RETURN expands to several (it declares the
// value in the enclosing scope), so it cannot be the unbraced body of an if, else or loop.
#define CALVERIN_CONCAT_INNER(a, b) a##b
#define CALVERIN_CONCAT(a, b) CALVERIN_CONCAT_INNER(a, b)
#define CALVERIN_PICK3(_1, _2, _3, NAME, ...) NAME

#define CALVERIN_RETURN_IF_ERROR_1(expr)                                    \
  do {                                                                      \
    auto&& calverin_status_ = (expr);                                       \
    if (!calverin_status_) return ::calverin::Err(std::move(calverin_status_).error()); \
  } while (false)
#define CALVERIN_RETURN_IF_ERROR_2(expr, context)                                          \
  do {                                                                                     \
    auto&& calverin_status_ = (expr);                                                      \
    if (!calverin_status_)                                                                 \
      return ::calverin::Err(::calverin::Wrap((context), std::move(calverin_status_).error())); \
  } while (false)
#define RETURN_IF_ERROR(...) \
  CALVERIN_PICK3(__VA_ARGS__, unused, CALVERIN_RETURN_IF_ERROR_2, CALVERIN_RETURN_IF_ERROR_1)(__VA_ARGS__)

#define CALVERIN_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr, wrap) \
  auto tmp = (expr);                                         \
  if (!tmp) return ::calverin::Err(wrap(std::move(tmp).error())); \
  lhs = std::move(*tmp)
#define CALVERIN_IDENTITY_ERROR(e) (e)
#define CALVERIN_ASSIGN_OR_RETURN_2(lhs, expr) \
  CALVERIN_ASSIGN_OR_RETURN_IMPL(CALVERIN_CONCAT(calverin_result_, __LINE__), lhs, expr, CALVERIN_IDENTITY_ERROR)
#define CALVERIN_ASSIGN_OR_RETURN_3(lhs, expr, context)                                \
  CALVERIN_ASSIGN_OR_RETURN_IMPL(CALVERIN_CONCAT(calverin_result_, __LINE__), lhs, expr, \
                                 [&](::calverin::Error e) { return ::calverin::Wrap((context), std::move(e)); })
#define ASSIGN_OR_RETURN(...) \
  CALVERIN_PICK3(__VA_ARGS__, CALVERIN_ASSIGN_OR_RETURN_3, CALVERIN_ASSIGN_OR_RETURN_2, unused)(__VA_ARGS__)
