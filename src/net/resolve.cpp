/*
 * Turns host names into socket endpoints or plain IP addresses while the caller stays free to stop
 * waiting. LookupEndpoints answers an empty host or a literal on the calling thread and passes
 * names to lookupOffThread, while SystemResolver goes the same way through a replaceable blocking
 * lookup and keeps only the addresses. Lambdas given to the helper thread own copies of their
 * inputs, because they can outlive the call.
 */
#include "net/resolve.h"

#include <algorithm>

#include "core/off_thread.h"
#include "net/platform.h"

namespace calverin::net {
namespace {

// The blocking lookup on a helper thread: its answer, the context's end or the deadline,
// whichever comes first.
Result<std::vector<Endpoint>> lookupOffThread(const Context& ctx, Deadline deadline,
                                              std::function<Result<std::vector<Endpoint>>()> lookup) {
  if (auto result = WaitOffThread(ctx, deadline, std::move(lookup))) return std::move(*result);
  // The context is asked before the time limit is blamed, so a cancellation is reported as one
  // even if the deadline has passed too.
  if (auto err = ctx.Err()) return Err(std::move(*err));
  return Err(internal::timedOut());
}

// Gives callers such as Dial a list with at least one endpoint; errors pass through unchanged.
Result<std::vector<Endpoint>> nonEmpty(const std::string& host,
                                       Result<std::vector<Endpoint>> endpoints) {
  if (endpoints && endpoints->empty()) return Err(fmt::format("lookup {}: no such host", host));
  return endpoints;
}

class SystemResolver final : public Resolver {
 public:
  explicit SystemResolver(BlockingLookup lookup) : lookup_(std::move(lookup)) {}

  Result<std::vector<IPAddress>> LookupIP(const Context& ctx, std::string_view host) override {
    RETURN_IF_ERROR(ctx.Check());
    if (auto literal = ParseIP(host)) return std::vector<IPAddress>{*literal};
    ASSIGN_OR_RETURN(const auto endpoints,
                     lookupOffThread(ctx, kNoDeadline, [lookup = lookup_, name = std::string(host)] {
                       return lookup(name);
                     }));
    std::vector<IPAddress> out;
    for (const Endpoint& endpoint : endpoints) {
      const auto ip = endpoint.ip();
      // Endpoints that differ only in port or IPv6 zone collapse into one address here; the
      // system's order is kept.
      if (ip && std::find(out.begin(), out.end(), *ip) == out.end()) out.push_back(*ip);
    }
    return out;
  }

 private:
  const BlockingLookup lookup_;
};

}  // namespace

std::optional<IPAddress> Endpoint::ip() const {
  return internal::ipFromSockaddr(storage.data(), static_cast<size_t>(length));
}

Result<std::vector<Endpoint>> LookupEndpoints(const Context& ctx, const std::string& host,
                                              uint16_t port, Deadline deadline) {
  RETURN_IF_ERROR(internal::startNetworking());
  RETURN_IF_ERROR(ctx.Check());
  // Literals and the local machine need no name service, so no thread either.
  if (host.empty()) return nonEmpty(host, internal::lookupBlocking(host, port, false, false));
  // A failure here only means that the host is not a literal, so its error is dropped and the name
  // lookup follows.
  if (auto numeric = internal::lookupBlocking(host, port, /*numericOnly=*/true, false); numeric) {
    return nonEmpty(host, std::move(numeric));
  }
  return nonEmpty(host, lookupOffThread(ctx, deadline, [host, port] {
                    return internal::lookupBlocking(host, port, false, false);
                  }));
}

std::shared_ptr<Resolver> NewSystemResolver(BlockingLookup lookup) {
  if (!lookup) {
    // LookupIP does not start the socket library, so the default lookup does. Port 0 serves
    // because LookupIP discards ports.
    lookup = [](const std::string& host) -> Result<std::vector<Endpoint>> {
      RETURN_IF_ERROR(internal::startNetworking());
      return internal::lookupBlocking(host, 0, false, false);
    };
  }
  return std::make_shared<SystemResolver>(std::move(lookup));
}

}  // namespace calverin::net
