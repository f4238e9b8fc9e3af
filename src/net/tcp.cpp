// The portable part of the TCP layer: address texts and the dialling of every resolved
// address in turn.
#include <algorithm>
#include <charconv>
#include <optional>

#include "net/platform.h"
#include "net/tcp.h"

namespace calverin::net {

// Splits without resolving anything: "[::1]:9100" gives "::1" and 9100, and ":9100" gives an empty
// host, which is allowed. The returned host owns its text and has no brackets.
Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view address) {
  std::string_view host;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    if (close == std::string_view::npos) {
      return Err(fmt::format("address {}: missing ']'", Quote(address)));
    }
    host = address.substr(1, close - 1);
    const std::string_view rest = address.substr(close + 1);
    if (rest.empty() || rest.front() != ':') {
      return Err(fmt::format("address {}: missing port", Quote(address)));
    }
    port = rest.substr(1);
  } else {
    // Searching from the right finds the port; a further colon to its left means an unbracketed
    // IPv6 literal. "::1:9100" is refused because its host and port cannot be told apart.
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
      return Err(fmt::format("address {}: missing port", Quote(address)));
    }
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return Err(fmt::format("address {}: too many colons", Quote(address)));
    }
    port = address.substr(colon + 1);
  }
  // Catches what both branches let through, such as "a]:80" or "[[::1]:80", whose host part would
  // be "[::1".
  if (host.find_first_of("[]") != std::string_view::npos) {
    return Err(fmt::format("address {}: unexpected bracket", Quote(address)));
  }
  // The resolver takes a C string: a NUL would silently shorten the name.
  if (host.find('\0') != std::string_view::npos) {
    return Err(fmt::format("address {}: invalid host", Quote(address)));
  }
  unsigned value = 0;
  // For an unsigned value from_chars takes no sign or leading space. The end check refuses "80x",
  // ec reports numbers too large for unsigned, and 70000 parses but fails the range test.
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return Err(fmt::format("address {}: invalid port {}", Quote(address), Quote(port)));
  }
  return std::pair{std::string(host), static_cast<uint16_t>(value)};
}

// Expects a bare host: "::1" and 9100 give "[::1]:9100", while a host already in brackets would
// get a second pair.
std::string JoinHostPort(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Closes the socket held so far, then leaves the source invalid so that only one object closes the
// handle. The move constructor relies on this too, with handle_ already set to kInvalid by its
// initialiser.
Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    if (handle_ != kInvalid) internal::closeSocket(handle_);
    handle_ = std::exchange(other.handle_, kInvalid);
    remote_ = std::move(other.remote_);
  }
  return *this;
}

// A close error is lost here; call Close() first to learn of it.
Conn::~Conn() {
  if (handle_ != kInvalid) internal::closeSocket(handle_);
}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, kInvalid);
    address_ = std::move(other.address_);
    port_ = other.port_;
  }
  return *this;
}

Listener::~Listener() { Close(); }

// The handle is cleared as it is handed over, so a second call, or the destructor after it, does
// nothing. The address and port stay readable.
void Listener::Close() {
  if (handle_ != kInvalid) internal::closeSocket(std::exchange(handle_, kInvalid));
}

Result<Listener> Listener::Listen(std::string_view address, ListenOptions options) {
  RETURN_IF_ERROR(internal::startNetworking());
  ASSIGN_OR_RETURN(const auto split, SplitHostPort(address));
  const auto& [host, port] = split;
  const auto context = fmt::format("listen {}", address);
  // This lookup runs on the calling thread and takes no context, so a host name here can block
  // until the resolver answers.
  auto endpoints = internal::lookupBlocking(host, port, false, /*passive=*/true);
  if (!endpoints) return Err(Wrap(context, std::move(endpoints).error()));
  if (endpoints->empty()) return Err(Wrap(context, Error("no addresses")));
  // Only the first endpoint is bound; the others are not tried if it fails.
  auto bound = internal::listenOn(endpoints->front(), options);
  if (!bound) return Err(Wrap(context, std::move(bound).error()));
  return ConnAccess::MakeListener(std::move(*bound));
}

Result<Conn> Dial(const Context& ctx, std::string_view address, Deadline deadline) {
  const auto dialError = [&](Error cause) {
    return Err(Wrap(fmt::format("dial {}", address), std::move(cause)));
  };
  RETURN_IF_ERROR(internal::startNetworking());
  ASSIGN_OR_RETURN(const auto split, SplitHostPort(address));
  const auto& [host, port] = split;
  if (auto err = ctx.Err()) return dialError(std::move(*err));

  // The lookup uses up part of the same deadline, and the shares below are taken from what
  // remains.
  auto endpoints = LookupEndpoints(ctx, host, port, deadline);
  if (!endpoints) return dialError(std::move(endpoints).error());

  // Each address gets an equal share of the time left, but at least 2 seconds (or all of
  // it), so one silent address does not use up the time of the others.
  std::optional<Error> first;
  // LookupEndpoints reports an empty list as an error, so n is at least 1 and `first` is set
  // whenever the loop ends without a connection.
  const size_t n = endpoints->size();
  for (size_t i = 0; i < n; ++i) {
    Deadline attempt = deadline;
    if (deadline != kNoDeadline && i + 1 < n) {
      const auto left = deadline - SteadyClock::now();
      // With 9 s left and three addresses the first gets 3 s. With 3 s left the share is 1 s and
      // the floor raises it to 2 s; with 1 s left it gets all of it. The signed divisor keeps the
      // arithmetic signed.
      const auto share = left / static_cast<long>(n - i);
      const auto floor = std::min<SteadyClock::duration>(std::chrono::seconds(2), left);
      attempt = SteadyClock::now() + std::max(share, floor);
    }
    auto handle = internal::connectOne(ctx, (*endpoints)[i], attempt);
    if (handle) return ConnAccess::Make(*handle, std::string(address));
    // An ended context stops the dial here, and its error takes precedence over that of the
    // connection attempt.
    if (auto err = ctx.Err()) return dialError(std::move(*err));
    // The first address's failure is the one reported, whatever the later ones return.
    if (!first) first = handle.error();
    // The overall limit ends the dial; an address that only used up its own share leaves
    // the others to try.
    if (SteadyClock::now() >= deadline) break;
  }
  return dialError(std::move(*first));
}

}  // namespace calverin::net
