#include "printer/network.h"

#include <array>

#include "core/strings.h"
#include "net/tcp.h"

namespace calverin::printer {
namespace {

constexpr int64_t kDefaultPort = 9100;

// Asks DLE EOT 1, 2 and 4 in turn, each answer awaited within `limit`. A printer that
// does not answer the first is one without status; answers that make no sense leave the
// printer connect-only, with the problem said. The next request goes out only after the
// last answer came: a late answer would otherwise be read as the next one. An error when
// the context was cancelled or the connection broke (reset, closed by the printer).
Result<Condition> AskStatus(const Context& ctx, net::Conn& conn, std::chrono::milliseconds limit) {
  std::array<uint8_t, 3> answers{};
  Condition silent;
  for (size_t i = 0; i < kStatusRequests.size(); ++i) {
    const auto deadline = SteadyClock::now() + limit;
    const auto unanswered = [&](const Error& err) {
      return !IsCancelled(err) && (IsDeadlineExceeded(err) || SteadyClock::now() >= deadline);
    };
    const std::string request = StatusRequest(kStatusRequests[i]);
    auto sent = conn.SendAll(ctx, request, deadline);
    if (!sent) {
      if (unanswered(sent.error())) return silent;
      return Err(Wrap("ask printer status", std::move(sent).error()));
    }
    char buffer[64];
    auto got = conn.Read(ctx, buffer, sizeof buffer, deadline);
    if (!got) {
      if (!unanswered(got.error())) return Err(Wrap("read printer status", std::move(got).error()));
      if (i > 0) {
        silent.statusProblem = fmt::format("the printer answered {} of {} status requests", i, kStatusRequests.size());
      }
      return silent;
    }
    if (*got == 0) return Err("read printer status: the printer closed the connection");
    if (*got > 1) {
      silent.statusProblem = fmt::format("the printer sent {} bytes for one status request", *got);
      return silent;
    }
    const auto answer = static_cast<uint8_t>(buffer[0]);
    if (!ValidStatusByte(answer)) {
      silent.statusProblem = fmt::format("the printer answered a status request with 0x{:02X}", answer);
      return silent;
    }
    answers[i] = answer;
  }
  return ConditionOfStatus(answers);
}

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

Result<Condition> NetworkDriver::Probe(const Context& ctx) {
  if (address_.starts_with(':')) return Err("network printer host is missing");
  auto conn = net::Dial(ctx, address_, SteadyClock::now() + limits_.probeConnect);
  if (!conn) return Err(Wrap("connect printer", std::move(conn).error()));
  auto condition = AskStatus(ctx, *conn, limits_.statusAnswer);
  if (!condition) {
    if (IsCancelled(condition.error())) return Err(std::move(condition).error());
    // Reached, then dropped while answering: a printer that takes connections, as far as
    // a probe can tell.
    Condition reached;
    reached.statusProblem = condition.error().Message();
    condition = std::move(reached);
  }
  RETURN_IF_ERROR(conn->Close());
  return condition;
}

Status NetworkDriver::Write(const Context& ctx, std::string_view payload, const WriteOptions& options) {
  if (payload.empty()) return Err(NothingSent(Error("empty print payload")));
  auto conn = net::Dial(ctx, address_, SteadyClock::now() + limits_.writeConnect);
  // Without a connection not a byte can have reached the printer.
  if (!conn) return Err(NothingSent(Wrap("connect printer", std::move(conn).error())));
  if (options.askStatus) {
    // Only status requests have gone out so far: whatever stops here leaves nothing on
    // paper.
    auto condition = AskStatus(ctx, *conn, limits_.statusAnswer);
    if (!condition) return Err(NothingSent(std::move(condition).error()));
    if (!condition->blocked.empty()) return Err(NothingSent(Error(condition->blocked)));
  }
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
  // Every byte has left and the sending side is finished: a close that fails cannot take
  // them back, so the job stays sent.
  (void)conn->Close();
  return OkStatus();
}

}  // namespace calverin::printer
