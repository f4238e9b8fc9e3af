// The local control server inside the service: accepts connections on the pipe and answers
// each one's single request through the engine's control operations (engine/controller.h).
//
// A small fixed pool of workers serves the connections, so a burst of clients costs a few
// threads, not one each. At most maxConnections are in flight (served or queued for a
// worker), each bounded by the connection deadline from its accept. When every slot is
// taken the acceptor waits up to busyWait for one; meanwhile further clients wait in the
// listener's backlog, which holds none of the service's descriptors. A connection still
// without a slot then gets the answer "local control server is busy" and is closed;
// nothing owed to a connection already in flight is touched, and the refusal is logged so
// that an operator who saw it can find out why.
//
// Thread-safety: Serve may run once at a time per Server; the controller is called from
// the workers at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "ipc/pipe.h"
#include "ipc/protocol.h"

namespace calverin::ipc {

// The answer to a connection over the cap.
inline constexpr std::string_view kServerBusyMessage = "local control server is busy";

struct ServerOptions {
  // From accepting a connection to the end of writing its answer.
  std::chrono::milliseconds connectionDeadline{std::chrono::seconds(30)};
  // The time the controller gets for one request.
  std::chrono::milliseconds requestTimeout{std::chrono::seconds(25)};
  // Threads that serve connections.
  int workers = 8;
  // Connections in flight at most: served by the workers or queued for them.
  int maxConnections = 64;
  // How long a connection over the cap waits for a slot before it is refused.
  std::chrono::milliseconds busyWait{std::chrono::seconds(1)};
  // Time given to writing the refusal (a fresh connection takes it at once).
  std::chrono::milliseconds busyWrite{std::chrono::milliseconds(100)};
  // Where refused connections are recorded; none when null.
  std::shared_ptr<Logger> logger;
};

// The local control server as the service host drives it (and its tests replace it).
class Listener {
 public:
  virtual ~Listener() = default;
  // Serves until ctx ends (success then); an error when it cannot serve.
  virtual Status Serve(const Context& ctx) = 0;
};

class Server final : public Listener {
 public:
  // `controller` must outlive every Serve call. An empty pipe name means kDefaultPipeName.
  explicit Server(engine::Controller& controller, std::string pipeName = {}, ServerOptions options = {});

  // Runs until the context ends, then closes the listener and every open connection and
  // returns success once the workers are joined. Returns an error when the pipe cannot be
  // created or accepting fails while the context is live; returns at once when the context
  // has already ended.
  Status Serve(const Context& ctx) override;

  const std::string& pipeName() const { return pipeName_; }

 private:
  // Reads one request, answers it and closes the connection by `deadline`. Ends early,
  // closing the connection, when the server context ends.
  void handleConnection(const Context& serverCtx, PipeConn conn, Deadline deadline);

  engine::Controller& controller_;
  std::string pipeName_;
  ServerOptions options_;
};

}  // namespace calverin::ipc
