#include "ipc/server.h"

#include <exception>
#include <memory>
#include <utility>

#include "core/task_group.h"

namespace calverin::ipc {

Server::Server(Controller& controller, std::string pipeName, ServerOptions options)
    : controller_(controller),
      pipeName_(pipeName.empty() ? std::string(kDefaultPipeName) : std::move(pipeName)),
      options_(options) {}

Status Server::Serve(const Context& ctx) {
  if (ctx.Done()) return OkStatus();
  ASSIGN_OR_RETURN(PipeListener listener, PipeListener::Listen(pipeName_));
  // Connections end with the server context, and also when accepting fails, so that
  // every way out leaves nothing open behind.
  const ContextWithCancel connScope = WithCancel(ctx);
  const Context connCtx = connScope.ctx;
  TaskGroup connections;
  for (;;) {
    // Accept returns once the context ends: that is the listener's watcher.
    auto conn = listener.Accept(ctx);
    if (!conn) {
      listener.Close();
      connScope.cancel();
      connections.Wait();
      if (ctx.Done()) return OkStatus();
      return Err(Wrap("accept local control connection", std::move(conn).error()));
    }
    auto shared = std::make_shared<PipeConn>(std::move(*conn));
    // Without a thread to serve it the connection is dropped; the client sees it closed.
    (void)connections.Spawn([this, connCtx, shared] { handleConnection(connCtx, std::move(*shared)); });
  }
}

void Server::handleConnection(const Context& serverCtx, PipeConn conn) {
  const Deadline deadline = SteadyClock::now() + options_.connectionDeadline;
  Response response;
  auto value = json::ReadValue(
      [&](char* buffer, size_t size) { return conn.Read(serverCtx, buffer, size, deadline); },
      kMaxRequestBytes);
  Request request;
  if (!value || !FromJson(*value, request)) {
    response = InvalidRequestResponse();
  } else {
    const ContextWithCancel requestScope = WithTimeout(serverCtx, options_.requestTimeout);
    const Context& requestCtx = requestScope.ctx;
    try {
      response = handle(requestCtx, controller_, request);
    } catch (const std::exception& e) {
      response = Response{};
      response.error = sanitizeResponseError(Error(e.what()));
    }
    requestScope.cancel();
  }
  // A client that went away does not get its answer; nothing else to do about it.
  (void)conn.Write(serverCtx, EncodeResponse(response), deadline);
  conn.Close();
}

}  // namespace calverin::ipc
