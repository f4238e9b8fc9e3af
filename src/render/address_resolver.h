// Host name resolution for the picture fetcher: every IPv4 and IPv6 address of a name,
// in the order the system gives them.
//
// Thread-safety: resolvers are safe for concurrent use.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "render/address.h"

namespace calverin::render {

class Resolver {
 public:
  virtual ~Resolver() = default;
  // All addresses of host (no duplicates). An empty list is not an error here; the
  // caller decides what no address means.
  virtual Result<std::vector<IPAddress>> LookupIP(const Context& ctx, std::string_view host) = 0;
};

// The operating system's resolver. The lookup itself cannot be interrupted, so it runs on
// a helper thread and LookupIP returns the context's error as soon as the context ends;
// the abandoned lookup finishes on its own.
std::shared_ptr<Resolver> NewSystemResolver();

// Platform units (resolve_posix.cpp, later resolve_windows.cpp).
//
// The blocking lookup behind the system resolver: "lookup <host>: <reason>" on failure.
Result<std::vector<IPAddress>> lookupHostBlocking(const std::string& host);
// The address in a socket address (sockaddr_in or sockaddr_in6); nullopt for others.
std::optional<IPAddress> IPFromSockaddr(const void* sockaddr, size_t length);

}  // namespace calverin::render
