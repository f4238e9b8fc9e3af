#include <sys/resource.h>

#include <fstream>

#include "host/descriptors.h"

namespace calverin::host {

Result<uint64_t> RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return Err(Wrap("descriptor limit", LastSystemError()));
  rlim_t target = limit.rlim_max;
  if (target == RLIM_INFINITY) {
    // The kernel refuses an unlimited soft limit for descriptors; its own ceiling is the
    // most it takes.
    uint64_t ceiling = 0;
    std::ifstream("/proc/sys/fs/nr_open") >> ceiling;
    target = ceiling > 0 ? static_cast<rlim_t>(ceiling) : limit.rlim_cur;
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= target) return uint64_t{limit.rlim_cur};
  limit.rlim_cur = target;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return Err(Wrap("raise descriptor limit", LastSystemError()));
  return uint64_t{limit.rlim_cur};
}

}  // namespace calverin::host
