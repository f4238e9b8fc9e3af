/*
 * Fixes the printer's address string at construction; a probe and a write each dial it afresh. A
 * probe stops once connected, while a write then sends the payload under a second deadline that
 * starts after connecting. Dial and send errors come back wrapped with the step that failed.
 */
#include "printer/network.h"

#include "core/strings.h"
#include "net/tcp.h"

namespace calverin::printer {
namespace {

constexpr int64_t kDefaultPort = 9100;

}  // namespace

std::string NetworkAddress(std::string_view host, int64_t port) {
  host = strings::TrimSpace(host);
  if (port <= 0) port = kDefaultPort;
  // Brackets keep the port separable from the host's own colons: "::1" with port 0 becomes
  // "[::1]:9100".
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

NetworkDriver::NetworkDriver(std::string_view host, int64_t port, NetworkLimits limits)
    : address_(NetworkAddress(host, port)), limits_(limits) {}

Status NetworkDriver::Probe(const Context& ctx) {
  // A blank host leaves only ":9100"; an IPv6 literal such as "::1" already starts with a bracket
  // here, so it passes.
  if (address_.starts_with(':')) return Err("network printer host is missing");
  auto conn = net::Dial(ctx, address_, SteadyClock::now() + limits_.probeConnect);
  if (!conn) return Err(Wrap("connect printer", std::move(conn).error()));
  return conn->Close();
}

Status NetworkDriver::Write(const Context& ctx, std::string_view payload) {
  if (payload.empty()) return Err("empty print payload");
  auto conn = net::Dial(ctx, address_, SteadyClock::now() + limits_.writeConnect);
  if (!conn) return Err(Wrap("connect printer", std::move(conn).error()));
  // The connection closes on every way out; a failed close after a complete send changes
  // nothing the printer already has.
  const auto deadline = SteadyClock::now() + limits_.ioDeadline;
  auto sent = conn->SendAll(ctx, payload, deadline);
  if (!sent) {
    return Err(Wrap("write printer",
                    Wrap(fmt::format("send to {}", address_), std::move(sent).error())));
  }
  if (*sent < payload.size()) return Err("short write");
  (void)conn->Close();
  return OkStatus();
}

}  // namespace calverin::printer
