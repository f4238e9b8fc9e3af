// Name lookup off the caller's thread, with cancellation.
//
// The system's resolver cannot be interrupted, so every lookup of a name runs on a helper
// thread and the caller stops waiting as soon as its context ends or its deadline passes;
// the abandoned lookup finishes in the background and its answer is dropped. Address
// literals are taken as they are, without a thread or the name service.
//
// Thread-safety: every function and resolver here is safe for concurrent use.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "net/ip.h"

namespace calverin::net {

using Deadline = SteadyClock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// A socket address as the system's resolver returns it (sockaddr_storage sized), so that
// an IPv6 zone survives between the lookup and the connection.
struct Endpoint {
  std::array<unsigned char, 128> storage{};
  int length = 0;
  int family = 0;

  std::optional<IPAddress> ip() const;
};

// Every IPv4 and IPv6 address of `host` (an empty host is the local machine) for a TCP
// connection to `port`, in the order the system gives them. Errors read "lookup <host>:
// <reason>" ("no such host" for a name without addresses); when the context ends first,
// its error; when the deadline passes first, the system's "timed out" error.
Result<std::vector<Endpoint>> LookupEndpoints(const Context& ctx, const std::string& host,
                                              uint16_t port, Deadline deadline = kNoDeadline);

// Host names to addresses, as the picture fetcher and its tests see them.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // All addresses of host (no duplicates). An empty list is not an error here; the
  // caller decides what no address means.
  virtual Result<std::vector<IPAddress>> LookupIP(const Context& ctx, std::string_view host) = 0;
};

// The blocking lookup behind a resolver: "lookup <host>: <reason>" on failure.
using BlockingLookup = std::function<Result<std::vector<Endpoint>>(const std::string& host)>;

// The operating system's resolver, on LookupEndpoints. Tests hand in their own blocking
// lookup to hold one in flight.
std::shared_ptr<Resolver> NewSystemResolver(BlockingLookup lookup = nullptr);

}  // namespace calverin::net
