#include "printer_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace calverin::e2e {
namespace {

using namespace std::chrono_literals;

// What the relay reads from a connection at a time, and the socket buffers of its sides:
// small, so that the relay never holds much more than the printer has taken.
constexpr size_t kChunk = 4096;
constexpr int kSocketBuffer = 4096;
// DLE, the first byte of a real-time status request; a page starts with ESC @.
constexpr char kStatusRequestStart = 0x10;
// A connection on which nothing moves this long is given up (reset on both sides): a stalled
// printer whose sender has long given up.
constexpr auto kIdleLimit = 60s;

int64_t MonotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Closes with a reset (RST) instead of an orderly end.
void ResetClose(int fd) {
  linger hard{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

void NonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

std::unique_ptr<PrinterRelay> PrinterRelay::Start(Printers printers, std::string& error) {
  std::unique_ptr<PrinterRelay> relay(new PrinterRelay());
  relay->printers_ = printers;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = fmt::format("relay socket: {}", std::strerror(errno));
    return nullptr;
  }
  relay->listener_ = fd;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Accepted connections inherit it.
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  sockaddr_in addr{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    error = fmt::format("relay listen: {}", std::strerror(errno));
    return nullptr;
  }
  relay->port_ = ntohs(addr.sin_port);
  relay->acceptor_ = std::thread([r = relay.get()] { r->acceptLoop(); });
  return relay;
}

PrinterRelay::~PrinterRelay() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  {
    MutexLock lock(mu_);
    while (pumps_ > 0) pumpEnded_.Wait(lock);
  }
  if (listener_ >= 0) ::close(listener_);
}

void PrinterRelay::RouteNext(Route route) {
  MutexLock lock(mu_);
  nextRoute_ = route;
}

void PrinterRelay::ArmTrip(size_t bytes, std::function<void()> trip) {
  MutexLock lock(mu_);
  tripAt_ = bytes;
  trip_ = std::move(trip);
}

void PrinterRelay::Disarm() {
  MutexLock lock(mu_);
  tripAt_.reset();
  trip_ = nullptr;
}

std::vector<PrinterRelay::Connection> PrinterRelay::Connections() {
  MutexLock lock(mu_);
  return connections_;
}

void PrinterRelay::acceptLoop() {
  while (!stopping_) {
    pollfd p{.fd = listener_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      MutexLock lock(mu_);
      ++pumps_;
    }
    // Detached, so that the many short connections of a long run leave nothing to join.
    std::thread([this, fd] {
      serve(fd);
      MutexLock lock(mu_);
      --pumps_;
      pumpEnded_.NotifyAll();
    }).detach();
  }
}

int PrinterRelay::connectTo(Route route) {
  const int port = route == Route::kReset ? printers_.reset : route == Route::kStall ? printers_.stall : printers_.printer;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
  sockaddr_in addr{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(port)),
                   .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void PrinterRelay::serve(int service) {
  // A probe connects, asks for the printer's real-time status (DLE EOT) and leaves: it
  // never reaches a printer. Its requests go unanswered, so the service takes the printers
  // for ones without status and sends jobs without requests before them.
  char peek = 0;
  bool probe = false;
  for (;;) {
    if (stopping_) return (void)::close(service);
    pollfd p{.fd = service, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (::recv(service, &peek, 1, probe ? 0 : MSG_PEEK) <= 0) return (void)::close(service);
    if (peek == kStatusRequestStart) probe = true;
    if (!probe) break;
  }
  size_t index = 0;
  Route route = Route::kPrinter;
  {
    MutexLock lock(mu_);
    route = nextRoute_.value_or(Route::kPrinter);
    nextRoute_.reset();
    index = connections_.size();
    Connection& c = connections_.emplace_back();
    c.number = static_cast<int>(index) + 1;
    c.route = route;
    c.firstByteNs = MonotonicNs();
  }
  const int printer = connectTo(route);
  if (printer < 0) {
    ResetClose(service);
    MutexLock lock(mu_);
    connections_[index].ended = connections_[index].reset = true;
    return;
  }
  NonBlocking(service);
  NonBlocking(printer);

  char buffer[kChunk];
  size_t pendingAt = 0, pendingLen = 0;  // read from the service, not yet written on
  bool serviceEnded = false;
  bool reset = false;
  auto lastMove = std::chrono::steady_clock::now();
  while (!stopping_) {
    // The trip fires before any byte past its point is read.
    size_t limit = kChunk;
    std::function<void()> trip;
    {
      MutexLock lock(mu_);
      Connection& c = connections_[index];
      if (tripAt_ && c.bytes >= *tripAt_ && pendingLen == 0) {
        trip = std::move(trip_);
        trip_ = nullptr;
        tripAt_.reset();
        c.trippedAt = c.bytes;
      } else if (tripAt_) {
        limit = std::min(limit, *tripAt_ - std::min(*tripAt_, c.bytes));
      }
    }
    if (trip) {
      trip();
      continue;
    }
    const bool wantRead = !serviceEnded && pendingLen == 0 && limit > 0;
    pollfd p[2] = {{.fd = service, .events = static_cast<short>(wantRead ? POLLIN : 0), .revents = 0},
                   {.fd = printer, .events = static_cast<short>(POLLIN | (pendingLen > 0 ? POLLOUT : 0)), .revents = 0}};
    if (::poll(p, 2, 100) < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() - lastMove > kIdleLimit) {
      reset = true;
      break;
    }
    if (p[1].revents & (POLLIN | POLLERR | POLLHUP)) {
      // Printers send nothing: this is their end of the connection, orderly or a reset.
      char sink[256];
      const ssize_t n = ::recv(printer, sink, sizeof sink, 0);
      if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR))) {
        reset = n < 0 || pendingLen > 0 || !serviceEnded;
        break;
      }
    }
    if (p[0].revents & (POLLIN | POLLERR | POLLHUP)) {
      const ssize_t n = ::recv(service, buffer, limit, 0);
      if (n == 0) {
        serviceEnded = true;
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        // The service reset its end: so does the printer's.
        reset = true;
        break;
      } else if (n > 0) {
        pendingAt = 0;
        pendingLen = static_cast<size_t>(n);
        lastMove = std::chrono::steady_clock::now();
        MutexLock lock(mu_);
        Connection& c = connections_[index];
        if (c.head.size() < kHeadBytes) c.head.append(buffer, std::min(pendingLen, kHeadBytes - c.head.size()));
        c.bytes += pendingLen;
      }
    }
    if (pendingLen > 0 && (p[1].revents & POLLOUT)) {
      const ssize_t n = ::send(printer, buffer + pendingAt, pendingLen, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        reset = true;
        break;
      }
      if (n > 0) {
        pendingAt += static_cast<size_t>(n);
        pendingLen -= static_cast<size_t>(n);
        lastMove = std::chrono::steady_clock::now();
      }
    }
    if (serviceEnded && pendingLen == 0) {
      // Everything passed on: end the printer's stream and wait until it has taken the
      // job, then close the service's side as the printer would.
      ::shutdown(printer, SHUT_WR);
      for (auto until = std::chrono::steady_clock::now() + kIdleLimit; !stopping_ && std::chrono::steady_clock::now() < until;) {
        pollfd w{.fd = printer, .events = POLLIN, .revents = 0};
        if (::poll(&w, 1, 100) <= 0) continue;
        char sink[256];
        const ssize_t n = ::recv(printer, sink, sizeof sink, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
      }
      break;
    }
  }
  if (reset) {
    // A printer that reset early may have left the relay fewer bytes than tell jobs apart:
    // it reads up to the head's length more, which go nowhere (far less than a page, so the
    // service still finds its bytes unacknowledged when the reset reaches it).
    for (auto until = std::chrono::steady_clock::now() + 1s; !stopping_ && std::chrono::steady_clock::now() < until;) {
      pollfd p{.fd = service, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      MutexLock lock(mu_);
      Connection& c = connections_[index];
      if (c.head.size() >= kHeadBytes) break;
      const ssize_t n = ::recv(service, buffer, kHeadBytes - c.head.size(), 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
      if (n > 0) c.head.append(buffer, static_cast<size_t>(n));
    }
    ResetClose(service);
    ResetClose(printer);
  } else {
    ::close(service);
    ::close(printer);
  }
  MutexLock lock(mu_);
  connections_[index].ended = true;
  connections_[index].reset = reset;
}

}  // namespace calverin::e2e
