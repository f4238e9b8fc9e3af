// The network transport: raw print data over TCP (port 9100 unless configured otherwise).
// Every probe and every write opens its own connection and closes it again.
//
// On that connection the printer is asked for its ESC/POS real-time status (DLE EOT 1, 2
// and 4, each answer awaited within a short limit) before anything else: by every probe,
// and by a write that is told to ask, right before the first byte of the job. A printer
// that does not answer the first request is taken as one without status (connect-only:
// reached means ready); one whose answers make no sense (garbage, an answer cut short, a
// flood) likewise, with the problem reported in the Condition.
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
  std::chrono::milliseconds statusAnswer{400};   // wait for each real-time status answer
};

// "host:port", with an IPv6 literal host in brackets; a port of 0 or less means 9100. The
// host is trimmed of surrounding white space and otherwise taken as it is.
std::string NetworkAddress(std::string_view host, int64_t port);

class NetworkDriver final : public Driver {
 public:
  NetworkDriver(std::string_view host, int64_t port, NetworkLimits limits = {});

  // Connects within the probe limit, asks the printer's status and closes.
  // "network printer host is missing" when the host was empty.
  Result<Condition> Probe(const Context& ctx) override;
  // Connects within the write limit, asks the printer's status first when told to (and
  // fails, marked NothingSent, with the sentence of what stops it), and sends the whole
  // payload within the sending limit; succeeds only when the printer has acknowledged
  // every byte within that limit.
  Status Write(const Context& ctx, std::string_view payload, const WriteOptions& options) override;

  const std::string& address() const { return address_; }
  std::chrono::milliseconds timeout() const { return limits_.writeConnect; }

 private:
  std::string address_;
  NetworkLimits limits_;
};

}  // namespace calverin::printer
