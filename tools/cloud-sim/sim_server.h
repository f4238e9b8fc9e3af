// The simulator's HTTPS front: one TLS listener (TLS 1.2 or newer, the certificate the
// simulator's CA issued) carrying both the agent API and the admin interface, a JSON error
// body for every refusal the HTTP layer makes itself (malformed requests, bodies over the
// limit), and one log line per request.
//
// Thread-safety: Start, port and Stop are for the owning thread; requests are served on a
// pool of threads.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"
#include "core/log.h"
#include "sim_cloud.h"
#include "sim_pki.h"

namespace calverin::cloudsim {

// "HOST:PORT" or "[V6]:PORT", split; the port may be 0 (any free port).
Result<std::pair<std::string, int>> ParseListenAddress(std::string_view text);

class Server {
 public:
  // Binds host:port and starts answering. The simulator and the logger must outlive the
  // server.
  static Result<std::unique_ptr<Server>> Start(Simulator& sim, const ServerIdentity& identity,
                                               const std::string& host, int port, Logger& log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound port (the chosen one when 0 was asked for).
  int port() const;
  // Stops accepting and waits for the serving threads; requests waiting on a hold must have
  // been let go first (Simulator::Shutdown).
  void Stop();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace calverin::cloudsim
