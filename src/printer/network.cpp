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
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

NetworkDriver::NetworkDriver(std::string_view host, int64_t port, NetworkLimits limits)
    : address_(NetworkAddress(host, port)), limits_(limits) {}

Status NetworkDriver::Probe(const Context& ctx) {
  if (address_.starts_with(':')) return Err("network printer host is missing");
  auto conn = net::Dial(ctx, address_, SteadyClock::now() + limits_.probeConnect);
  if (!conn) return Err(Wrap("connect printer", std::move(conn).error()));
  return conn->Close();
}

Status NetworkDriver::Write(const Context& ctx, std::string_view payload) {
  if (payload.empty()) return Err(NothingSent(Error("empty print payload")));
  auto conn = net::Dial(ctx, address_, SteadyClock::now() + limits_.writeConnect);
  // Without a connection not a byte can have reached the printer.
  if (!conn) return Err(NothingSent(Wrap("connect printer", std::move(conn).error())));
  // The connection closes on every way out. The write succeeds only once the printer has
  // acknowledged every byte: what sits in our send buffer has not reached it, and a printer
  // that stalls or resets must not have its job reported printed.
  const auto deadline = SteadyClock::now() + limits_.ioDeadline;
  const auto writeError = [&](Error cause) {
    return Err(Wrap("write printer", Wrap(fmt::format("send to {}", address_), std::move(cause))));
  };
  auto sent = conn->SendAll(ctx, payload, deadline);
  if (!sent) return writeError(std::move(sent).error());
  if (*sent < payload.size()) return Err("short write");
  if (auto finished = conn->FinishSending(ctx, deadline); !finished) {
    return writeError(std::move(finished).error());
  }
  (void)conn->Close();
  return OkStatus();
}

}  // namespace calverin::printer
