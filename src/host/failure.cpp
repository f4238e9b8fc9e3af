/*
 * Packs a failed stage and its cause into one error chain, then reads the stage and system code
 * back out of that chain for the operator's summary line.
 */
#include "host/failure.h"

#include <memory>

#include <fmt/format.h>

#include "calverin/build_settings.h"

namespace calverin::host {

Error internal::newServiceFailure(std::string_view stage, std::optional<Error> cause) {
  Error c = cause ? std::move(*cause) : Error(std::string(kStoppedUnexpectedly));
  // Must be formatted before the return, which moves c away. Stage "renderer" with cause "no
  // renderer is wired in" gives "renderer: no renderer is wired in".
  std::string message = fmt::format("{}: {}", stage, c.Message());
  return Error::WithDetail(std::move(message),
                           std::make_shared<serviceFailure>(std::string(stage)), std::move(c));
}

std::string internal::failureStage(const Error& err) {
  if (const auto* failure = As<serviceFailure>(err)) return failure->stage;
  return std::string(kStageServiceHost);
}

std::string internal::failureSummary(const Error& err) {
  return fmt::format(R"(Calverin Print Agent {}: stage={} os_error={}; see ProgramData\Calverin\PrintAgent\logs)",
                     build::kVersion, failureStage(err), SystemCode(err).value_or(0));
}

}  // namespace calverin::host
