// The POSIX platform units' cancellable wait on a socket (the network layer's TCP, the local
// control channel's Unix socket): poll() on the socket and on a wake-up pipe that the
// context's end writes to, so the end wakes the wait at once without touching the socket
// from another thread. For POSIX units only (socket_wait_posix.cpp), as winutf.h is for the
// Windows units.
//
// Thread-safety: a SocketWaiter belongs to one call on one thread.
#pragma once

#include <cstddef>

#include "core/context.h"
#include "core/error.h"

namespace calverin {

// The error of a passed time limit: the system's "timed out" code (ETIMEDOUT) with the
// text "i/o timeout".
Error IoTimedOut();

class SocketWaiter {
 public:
  explicit SocketWaiter(const Context& ctx) : ctx_(ctx) {}
  SocketWaiter(const SocketWaiter&) = delete;
  SocketWaiter& operator=(const SocketWaiter&) = delete;
  ~SocketWaiter();

  // Waits until `fd` reports one of poll's `events` (or an error or hang-up), the context
  // ends (its error) or `deadline` passes (IoTimedOut; SteadyClock::time_point::max() is no
  // limit). The wake-up pipe is made on the first wait, so a call that never has to wait
  // costs nothing.
  Status Wait(int fd, short events, SteadyClock::time_point deadline);

  // Reads what a non-blocking socket has, waiting for at least one byte; 0 at the end of
  // the stream. Ends as Wait does; a receive error is the system's.
  Result<size_t> Receive(int fd, char* buffer, size_t size, SteadyClock::time_point deadline);

 private:
  Result<int> wakeFd();

  const Context& ctx_;
  int fds_[2] = {-1, -1};
  DoneRegistration registration_;
};

}  // namespace calverin
