#include "ipc/client.h"

#include <memory>
#include <utility>

#include "ipc/pipe.h"

namespace calverin::ipc {
namespace {

const std::shared_ptr<const ErrorDetail>& refusalDetail() {
  static const std::shared_ptr<const ErrorDetail> detail = std::make_shared<ServiceRefusal>();
  return detail;
}

}  // namespace

bool IsServiceRefusal(const Error& err) { return As<ServiceRefusal>(err) != nullptr; }

bool IsPipeNotFound(const Error& err) { return SystemCode(err) == kPipeNotFoundCode; }

PipeClient::PipeClient(std::string pipeName, ServerTrust trust)
    : pipeName_(pipeName.empty() ? std::string(kDefaultPipeName) : std::move(pipeName)),
      trust_(std::move(trust)) {}

CallResult PipeClient::Call(const Context& ctx, const Request& request) {
  const Deadline deadline = ctx.Deadline().value_or(kNoDeadline);
  // Once the context has ended (or its deadline passed a moment before its timer fired),
  // the failure is the context's, not whatever the aborted read or write reported.
  auto failure = [&](Error err) -> CallResult {
    if (auto ctxErr = ctx.Err()) return {Response{}, std::move(*ctxErr)};
    if (deadline != kNoDeadline && SteadyClock::now() >= deadline) {
      return {Response{}, Error::DeadlineExceeded()};
    }
    return {Response{}, std::move(err)};
  };

  auto conn = DialPipe(ctx, pipeName_, trust_);
  if (!conn) return failure(std::move(conn).error());

  auto written = conn->Write(ctx, EncodeRequest(request), deadline);
  // A server may answer and close before it takes the request (busy, or a request over its
  // cap): the write then fails, but the answer is there to read.
  auto value = json::ReadValue(
      [&](char* buffer, size_t size) { return conn->Read(ctx, buffer, size, deadline); },
      kMaxResponseBytes);
  if (!written && !value) {
    return failure(Wrap("send local control request", std::move(written).error()));
  }
  if (!value) return failure(Wrap("read local control response", std::move(value).error()));
  Response response;
  if (auto decoded = FromJson(*value, response); !decoded) {
    return failure(Wrap("read local control response", std::move(decoded).error()));
  }
  conn->Close();

  if (!response.ok) {
    if (response.error.empty()) response.error = std::string(kRejectedMessage);
    Error refusal = Error::WithDetail(response.error, refusalDetail());
    return {std::move(response), std::move(refusal)};
  }
  return {std::move(response), std::nullopt};
}

}  // namespace calverin::ipc
