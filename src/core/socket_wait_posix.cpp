/*
 * Waits on a socket so that the end of a context can interrupt it. Receive tries the socket first
 * and calls Wait only when there is nothing to read; Wait polls the socket together with a pipe
 * that the context's callback writes to.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "core/socket_wait.h"

namespace calverin {

Error IoTimedOut() { return Error::System(ETIMEDOUT, "i/o timeout"); }

SocketWaiter::~SocketWaiter() {
  // First no more wake-ups, then the pipe can go.
  registration_.Release();
  if (fds_[0] >= 0) close(fds_[0]);
  if (fds_[1] >= 0) close(fds_[1]);
}

Result<int> SocketWaiter::wakeFd() {
  if (fds_[0] < 0) {
    if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
      // With both ends back at -1, a later call tries again and the destructor closes nothing.
      fds_[0] = fds_[1] = -1;
      return Err(Wrap("wake-up pipe", LastSystemError()));
    }
    const int writeEnd = fds_[1];
    registration_ = ctx_.OnDone([writeEnd] {
      const char byte = 1;
      [[maybe_unused]] const ssize_t n = write(writeEnd, &byte, 1);
    });
  }
  return fds_[0];
}

Status SocketWaiter::Wait(int fd, short events, SteadyClock::time_point deadline) {
  // The callback is registered before the first look at the context, so an end between that look
  // and poll still leaves a byte in the pipe.
  ASSIGN_OR_RETURN(const int wake, wakeFd());
  for (;;) {
    if (auto err = ctx_.Err()) return Err(std::move(*err));
    int timeoutMs = -1;
    if (deadline != SteadyClock::time_point::max()) {
      const auto left = deadline - SteadyClock::now();
      if (left <= SteadyClock::duration::zero()) return Err(IoTimedOut());
      // Rounded up: 0.4 ms left becomes 1, where 0 would make poll return at once and the loop
      // spin until the deadline.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeoutMs = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    const int rc = poll(fds, 2, timeoutMs);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Err(LastSystemError());
    }
    // Tested before the context, so a ready socket wins when both are ready.
    if (fds[0].revents != 0) return OkStatus();
    // A readable pipe means the context ended; the loop's first line reports it.
  }
}

Result<size_t> SocketWaiter::Receive(int fd, char* buffer, size_t size, SteadyClock::time_point deadline) {
  for (;;) {
    if (auto err = ctx_.Err()) return Err(std::move(*err));
    const ssize_t n = recv(fd, buffer, size, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      RETURN_IF_ERROR(Wait(fd, POLLIN, deadline));
      continue;
    }
    return Err(LastSystemError());
  }
}

}  // namespace calverin
