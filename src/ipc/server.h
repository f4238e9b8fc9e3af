// The local control server inside the service: accepts connections on the pipe and answers
// each one's single request through the Controller.
//
// Every connection is served on a thread of its own, with no limit on how many run at once;
// each is bounded by the connection deadline, so a silent or slow client holds its thread
// for at most that long, and finished threads are joined as they end.
//
// Thread-safety: Serve may run once at a time per Server; the Controller is called from
// many connection threads at once.
#pragma once

#include <chrono>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "ipc/pipe.h"
#include "ipc/protocol.h"

namespace calverin::ipc {

struct ServerOptions {
  // From accepting a connection to the end of writing its answer.
  std::chrono::milliseconds connectionDeadline{std::chrono::seconds(30)};
  // The time the controller gets for one request.
  std::chrono::milliseconds requestTimeout{std::chrono::seconds(25)};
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
  explicit Server(Controller& controller, std::string pipeName = {}, ServerOptions options = {});

  // Runs until the context ends, then closes the listener and every open connection and
  // returns success once all connection threads are joined. Returns an error when the pipe
  // cannot be created or accepting fails while the context is live; returns at once when
  // the context has already ended.
  Status Serve(const Context& ctx) override;

  const std::string& pipeName() const { return pipeName_; }

 private:
  // Reads one request, answers it and closes the connection. Ends early, closing the
  // connection, when the server context ends.
  void handleConnection(const Context& serverCtx, PipeConn conn);

  Controller& controller_;
  std::string pipeName_;
  ServerOptions options_;
};

}  // namespace calverin::ipc
