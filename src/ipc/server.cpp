#include "ipc/server.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "core/bounded_queue.h"
#include "core/task_group.h"

namespace calverin::ipc {
namespace {

// An accepted connection waiting for a worker, with its cut-off counted from the accept.
struct Accepted {
  std::shared_ptr<PipeConn> conn;
  Deadline deadline;
};

Response BusyResponse() {
  Response response;
  response.ok = false;
  response.error = std::string(kServerBusyMessage);
  return response;
}

}  // namespace

Server::Server(engine::Controller& controller, std::string pipeName, ServerOptions options)
    : controller_(controller),
      pipeName_(pipeName.empty() ? std::string(kDefaultPipeName) : std::move(pipeName)),
      options_(options) {
  options_.workers = std::max(options_.workers, 1);
  options_.maxConnections = std::max(options_.maxConnections, options_.workers + 1);
}

Status Server::Serve(const Context& ctx) {
  if (ctx.Done()) return OkStatus();
  ASSIGN_OR_RETURN(PipeListener listener, PipeListener::Listen(pipeName_));
  // Connections end with the server context, and also when accepting fails, so that
  // every way out leaves nothing open behind.
  const ContextWithCancel connScope = WithCancel(ctx);
  const Context connCtx = connScope.ctx;
  // Connections in flight: those the workers serve plus those queued for them.
  BoundedQueue<Accepted> queue(static_cast<size_t>(options_.maxConnections - options_.workers));
  TaskGroup workers;
  for (int i = 0; i < options_.workers; ++i) {
    auto started = workers.Spawn([this, &queue, connCtx] {
      while (auto next = queue.Pop()) handleConnection(connCtx, std::move(*next->conn), next->deadline);
    });
    if (!started) {
      queue.Close();
      workers.Wait();
      return Err(Wrap("start local control workers", std::move(started).error()));
    }
  }
  for (;;) {
    // Accept returns once the context ends: that is the listener's watcher.
    auto conn = listener.Accept(ctx);
    if (!conn) {
      listener.Close();
      connScope.cancel();
      queue.Close();
      workers.Wait();
      if (ctx.Done()) return OkStatus();
      return Err(Wrap("accept local control connection", std::move(conn).error()));
    }
    Accepted accepted{std::make_shared<PipeConn>(std::move(*conn)),
                      SteadyClock::now() + options_.connectionDeadline};
    if (queue.TryPush(accepted)) continue;
    // Every slot is taken: wait a moment for one (the next clients wait in the listener's
    // backlog meanwhile, holding none of the service's descriptors), then refuse cleanly.
    const ContextWithCancel wait = WithTimeout(ctx, options_.busyWait);
    if (queue.Push(wait.ctx, accepted)) continue;
    (void)accepted.conn->Write(ctx, EncodeResponse(BusyResponse()), SteadyClock::now() + options_.busyWrite);
    accepted.conn->Close();
    if (options_.logger) {
      options_.logger->Warn("refuse local control connection", {{"error", Error(std::string(kServerBusyMessage))}});
    }
  }
}

void Server::handleConnection(const Context& serverCtx, PipeConn conn, Deadline deadline) {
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
      response = internal::handle(requestCtx, controller_, request);
    } catch (const std::exception& e) {
      response = Response{};
      response.error = internal::sanitizeResponseError(Error(e.what()));
    }
    requestScope.cancel();
  }
  // A client that went away does not get its answer; nothing else to do about it.
  (void)conn.Write(serverCtx, EncodeResponse(response), deadline);
  conn.Close();
}

}  // namespace calverin::ipc
