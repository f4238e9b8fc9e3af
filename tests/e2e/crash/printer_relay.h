// The network between the service and its printers, inside the test: a TCP relay that the
// printer configuration points at. It passes each connection on to a virtual printer and
// lets the test watch and steer it:
//   - it notes when each connection's first byte arrived, how many bytes it brought and its
//     first bytes (which tell the jobs apart);
//   - it can stop a connection at a chosen byte and call the test there (to kill the service
//     at that point of a page), then go on;
//   - it can send the next connection to another printer (one in reset or stall mode).
//
// The relay takes from the service no more than the printer has acknowledged, plus its
// own small socket buffer: the service's view of what the printer holds (its send queue
// acknowledged) stays what it would be with the printer on the other end of the cable, so
// a printer that resets or stalls is seen by the service as it would be. Before a printer's
// reset is passed on, the relay reads what the head still lacks (and drops it), so that a
// connection cut early can still be told apart. A probe (a connection that ends without a
// byte, or brings only a status request) never reaches a printer.
//
// Thread-safety: every member may be called from any thread. The trip callback runs on the
// relay's thread for that connection, with no lock held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/mutex.h"

namespace calverin::e2e {

class PrinterRelay {
 public:
  enum class Route { kPrinter, kReset, kStall };

  // The loopback ports of the printers behind the relay.
  struct Printers {
    int printer = 0;
    int reset = 0;
    int stall = 0;
  };

  struct Connection {
    int number = 0;  // from 1, in the order their first bytes arrived
    Route route = Route::kPrinter;
    int64_t firstByteNs = 0;  // CLOCK_MONOTONIC
    size_t bytes = 0;
    std::string head;                  // the first kHeadBytes
    std::optional<size_t> trippedAt;   // where the trip stopped it
    bool ended = false;
    bool reset = false;                // the printer reset it, and the relay passed that on
  };

  static constexpr size_t kHeadBytes = 4096;

  // Listens on 127.0.0.1 (any free port); nullptr and the reason when it cannot.
  static std::unique_ptr<PrinterRelay> Start(Printers printers, std::string& error);
  ~PrinterRelay();
  PrinterRelay(const PrinterRelay&) = delete;
  PrinterRelay& operator=(const PrinterRelay&) = delete;

  int port() const { return port_; }

  // The next connection that brings data goes to `route`; later ones to the printer again.
  void RouteNext(Route route);
  // Once a connection has brought `bytes` bytes (0: at its first byte, before reading it),
  // the relay reads no more of it until `trip` has returned. Fires once.
  void ArmTrip(size_t bytes, std::function<void()> trip);
  void Disarm();

  std::vector<Connection> Connections();

 private:
  PrinterRelay() = default;
  void acceptLoop();
  void serve(int service);
  int connectTo(Route route);

  Printers printers_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  Mutex mu_;
  CondVar pumpEnded_;
  int pumps_ GUARDED_BY(mu_) = 0;  // connections being served, each on a detached thread
  std::optional<Route> nextRoute_ GUARDED_BY(mu_);
  std::optional<size_t> tripAt_ GUARDED_BY(mu_);
  std::function<void()> trip_ GUARDED_BY(mu_);
  std::vector<Connection> connections_ GUARDED_BY(mu_);
};

}  // namespace calverin::e2e
