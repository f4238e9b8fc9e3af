// The portable part of the TCP layer: address texts, name resolution under a context and
// the dialling of every resolved address in turn.
#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "printer/tcp.h"
#include "printer/tcp_internal.h"

namespace calverin::printer::tcp {

using internal::Endpoint;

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
  if (host.find_first_of("[]") != std::string_view::npos) {
    return Err(fmt::format("address {}: unexpected bracket", Quote(address)));
  }
  // The resolver takes a C string: a NUL would silently shorten the name.
  if (host.find('\0') != std::string_view::npos) {
    return Err(fmt::format("address {}: invalid host", Quote(address)));
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return Err(fmt::format("address {}: invalid port {}", Quote(address), Quote(port)));
  }
  return std::pair{std::string(host), static_cast<uint16_t>(value)};
}

std::string JoinHostPort(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

namespace {

Result<std::vector<Endpoint>> ResolveName(const std::string& host, uint16_t port) {
  auto endpoints = internal::ResolveAddresses(host, port, false, false);
  if (!endpoints) return Err(Wrap(fmt::format("lookup {}", host), std::move(endpoints).error()));
  if (endpoints->empty()) return Err(fmt::format("lookup {}: no addresses", host));
  return endpoints;
}

// Name resolution cannot be interrupted, so a name is looked up on a thread of its own
// and the caller stops waiting when its context or deadline ends; the lookup then
// finishes in the background and its answer is dropped.
Result<std::vector<Endpoint>> Resolve(const Context& ctx, const std::string& host, uint16_t port,
                                      Deadline deadline) {
  if (!host.empty()) {
    auto numeric = internal::ResolveAddresses(host, port, /*numericOnly=*/true, false);
    if (numeric) return numeric;
  } else {
    return ResolveName(host, port);
  }

  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<std::vector<Endpoint>>> result;
  };
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host, port] {
    auto result = ResolveName(host, port);
    std::lock_guard lock(lookup->mu);
    lookup->result = std::move(result);
    lookup->cv.notify_all();
  }).detach();

  auto wake = ctx.OnDone([lookup] {
    std::lock_guard lock(lookup->mu);
    lookup->cv.notify_all();
  });
  std::unique_lock lock(lookup->mu);
  const auto ready = [&] { return lookup->result.has_value() || ctx.Done(); };
  if (deadline == kNoDeadline) {
    lookup->cv.wait(lock, ready);
  } else {
    lookup->cv.wait_until(lock, deadline, ready);
  }
  if (lookup->result) return std::move(*lookup->result);
  if (auto err = ctx.Err()) return Err(std::move(*err));
  return Err(internal::TimedOut());
}

}  // namespace

Result<Conn> Dial(const Context& ctx, std::string_view address, Deadline deadline) {
  const auto dialError = [&](Error cause) {
    return Err(Wrap(fmt::format("dial {}", address), std::move(cause)));
  };
  RETURN_IF_ERROR(internal::StartNetworking());
  auto split = SplitHostPort(address);
  if (!split) return Err(std::move(split).error());
  const auto& [host, port] = *split;
  if (auto err = ctx.Err()) return dialError(std::move(*err));

  auto endpoints = Resolve(ctx, host, port, deadline);
  if (!endpoints) return dialError(std::move(endpoints).error());

  // Each address gets an equal share of the time left, but at least 2 seconds (or all of
  // it), so one silent address does not use up the time of the others.
  std::optional<Error> first;
  const size_t n = endpoints->size();
  for (size_t i = 0; i < n; ++i) {
    Deadline attempt = deadline;
    if (deadline != kNoDeadline && i + 1 < n) {
      const auto left = deadline - SteadyClock::now();
      const auto share = left / static_cast<long>(n - i);
      const auto floor = std::min<SteadyClock::duration>(std::chrono::seconds(2), left);
      attempt = SteadyClock::now() + std::max(share, floor);
    }
    auto handle = internal::ConnectOne(ctx, (*endpoints)[i], attempt);
    if (handle) return ConnAccess::Make(*handle, std::string(address));
    if (auto err = ctx.Err()) return dialError(std::move(*err));
    if (!first) first = handle.error();
    // The overall limit ends the dial; an address that only used up its own share leaves
    // the others to try.
    if (SteadyClock::now() >= deadline) break;
  }
  return dialError(std::move(*first));
}

}  // namespace calverin::printer::tcp
