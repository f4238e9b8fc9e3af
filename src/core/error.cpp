/*
 * Builds Error values and searches their cause chains. The factories start from a message and then
 * fill in a kind, code, identity, cause or detail. Wrap copies the cause's text into the new
 * message and also stores the cause itself, so the queries can walk Cause() from the outermost
 * layer inward and test kind or identity, not text.
 */
#include "core/error.h"

#include "core/utf8.h"

namespace calverin {

Error::Error(std::string message) : message_(std::move(message)) {}

Error Error::Cancelled() {
  Error e("context canceled");
  e.kind_ = Kind::kCancelled;
  return e;
}

Error Error::DeadlineExceeded() {
  Error e("context deadline exceeded");
  e.kind_ = Kind::kDeadlineExceeded;
  return e;
}

Error Error::System(long long code, std::string message) {
  Error e(std::move(message));
  e.kind_ = Kind::kSystem;
  e.code_ = code;
  return e;
}

Error Error::Sentinel(std::string message) {
  Error e(std::move(message));
  e.kind_ = Kind::kSentinel;
  // Only the address counts, not the 0. Each call allocates a new identity, so two sentinels with
  // equal text differ; keep one and hand out copies.
  e.identity_ = std::make_shared<const int>(0);
  return e;
}

Error Error::WithCause(std::string message, Error cause) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail,
                        std::optional<Error> cause) {
  Error e(std::move(message));
  e.detail_ = std::move(detail);
  if (cause) e.cause_ = std::make_shared<const Error>(std::move(*cause));
  return e;
}

Error Wrap(std::string_view context, Error cause) {
  std::string message;
  message.reserve(context.size() + 2 + cause.Message().size());
  // The cause may be moved only after its message is copied here. "open x" and "denied" give "open
  // x: denied".
  message.append(context).append(": ").append(cause.Message());
  return Error::WithCause(std::move(message), std::move(cause));
}

// A `sentinel` without an identity matches nothing, not even itself, because SameIdentity rejects
// null.
bool Is(const Error& err, const Error& sentinel) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->SameIdentity(sentinel)) return true;
  }
  return false;
}

static bool HasKind(const Error& err, Error::Kind kind) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->kind() == kind) return true;
  }
  return false;
}

bool IsCancelled(const Error& err) { return HasKind(err, Error::Kind::kCancelled); }
bool IsDeadlineExceeded(const Error& err) { return HasKind(err, Error::Kind::kDeadlineExceeded); }

std::optional<long long> SystemCode(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    // Layers added by Wrap are kPlain, so Wrap("open x", SystemError(5)) passes over the outer
    // layer and returns 5.
    if (e->kind() == Error::Kind::kSystem) return e->code();
  }
  return std::nullopt;
}

Error SystemError(long long code) { return Error::System(code, SystemErrorText(code)); }

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t n = utf8::SequenceLength(text, i);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", c);
      // Step over one byte only, so a valid sequence right after a bad byte is still recognised.
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // Control characters without a short form: 0x1B becomes \x1b.
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

}  // namespace calverin
