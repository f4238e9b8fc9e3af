// The local control client: one request, one answer, over a fresh connection per call.
//
// The client has no time limit of its own: the caller's context bounds connecting,
// writing and reading (its deadline becomes the connection's deadline).
//
// Thread-safety: calls are independent and may run concurrently.
#pragma once

#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "ipc/pipe.h"
#include "ipc/protocol.h"

namespace calverin::ipc {

// The text of a refusal that came without one.
inline constexpr std::string_view kRejectedMessage =
    "Calverin Print Agent service rejected the request";

// What a call gives back: the response and, when the call did not succeed, the error.
//  - no error: the service answered with "ok" true; `response` is its answer;
//  - an error carrying ServiceRefusal (see IsServiceRefusal): the service answered and
//    refused or failed; the error's message is exactly the service's "error" text (or
//    kRejectedMessage), and `response` is the service's answer with that text in `error`;
//  - any other error (no service, deadline, cancellation, broken connection, an answer that
//    is not JSON or too large): `response` is empty and must not be used.
struct CallResult {
  Response response;
  std::optional<Error> error;

  bool ok() const { return !error.has_value(); }
};

// Marks an error as the service's own refusal (found through any wrapping with As<>).
class ServiceRefusal : public ErrorDetail {};
bool IsServiceRefusal(const Error& err);

class Client {
 public:
  virtual ~Client() = default;
  virtual CallResult Call(const Context& ctx, const Request& request) = 0;
};

class PipeClient : public Client {
 public:
  // An empty name means kDefaultPipeName. Only a server of a trusted account gets the
  // request (see ServerTrust); another fails the call before anything is sent.
  explicit PipeClient(std::string pipeName = {}, ServerTrust trust = {});

  CallResult Call(const Context& ctx, const Request& request) override;

 private:
  std::string pipeName_;
  ServerTrust trust_;
};

}  // namespace calverin::ipc
