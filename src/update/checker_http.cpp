// The update host's HTTPS exchanges go through the project's one HTTPS engine, which is not
// in this tree yet: until it is, every exchange fails plainly instead of being attempted.
#include "update/checker.h"

namespace calverin::update {

struct Checker::Transport {};

Result<std::shared_ptr<Checker::Transport>> Checker::NewTransport(const CheckerOptions&, const std::string&) {
  return std::make_shared<Transport>();
}

Status Checker::get(const Context&, const std::string&, Exchange, const StatusSink&, const DataSink&) const {
  return Err("update downloads are not available in this build");
}

}  // namespace calverin::update
