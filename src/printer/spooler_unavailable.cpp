// Spooler support for builds that have none yet: every operation fails with the same
// clear error. A job must never be reported printed when nothing reached a printer.
#include "printer/spooler.h"

namespace calverin::printer {
namespace {

Error Unavailable() { return Error("print spooler support is not available in this build"); }

class UnavailableSpoolerDriver final : public Driver {
 public:
  Status Probe(const Context&) override { return Err(Unavailable()); }
  Status Write(const Context&, std::string_view) override { return Err(Unavailable()); }
};

}  // namespace

std::unique_ptr<Driver> NewSpoolerDriver(std::string) {
  return std::make_unique<UnavailableSpoolerDriver>();
}

Result<std::vector<std::string>> ListSpoolerQueues(const Context&) { return Err(Unavailable()); }

}  // namespace calverin::printer
