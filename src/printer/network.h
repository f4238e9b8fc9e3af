// The network transport: raw print data over TCP (port 9100 unless configured otherwise).
// Every probe and every write opens its own connection and closes it again; nothing is
// ever read from the printer.
//
// Thread-safety: a NetworkDriver is made for one operation and used by one task.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "printer/manager.h"

namespace calverin::printer {

// Time limits of the network transport. Production uses the defaults; tests shorten them
// so that a silent or stalled printer does not hold a test for long.
struct NetworkLimits {
  std::chrono::milliseconds probeConnect{3000};  // connection limit of a probe
  std::chrono::milliseconds writeConnect{5000};  // connection limit of a write
  std::chrono::milliseconds ioDeadline{20000};   // sending and acknowledgement limit, from the connection
};

// "host:port", with an IPv6 literal host in brackets; a port of 0 or less means 9100. The
// host is trimmed of surrounding white space and otherwise taken as it is.
std::string NetworkAddress(std::string_view host, int64_t port);

class NetworkDriver final : public Driver {
 public:
  NetworkDriver(std::string_view host, int64_t port, NetworkLimits limits = {});

  // Connects within the probe limit and closes at once; no bytes are sent.
  // "network printer host is missing" when the host was empty.
  Status Probe(const Context& ctx) override;
  // Connects within the write limit and sends the whole payload within the sending limit;
  // succeeds only when the printer has acknowledged every byte within that limit.
  Status Write(const Context& ctx, std::string_view payload) override;

  const std::string& address() const { return address_; }
  std::chrono::milliseconds timeout() const { return limits_.writeConnect; }

 private:
  std::string address_;
  NetworkLimits limits_;
};

}  // namespace calverin::printer
