// The decisions behind a spooler probe, kept apart from the platform calls so that both
// platforms' rules are tested everywhere.
//
// Both platforms read their queue's state through one table each (Windows status bits,
// CUPS printer-state-reasons keywords) into the same outcomes a network printer's own
// status gives (condition.h): a printer out of paper, with its cover open, jammed or in
// error is reached but blocked ("error"); one that is offline cannot be reached
// ("printer is offline"); a paused or otherwise stopped queue needs the operator
// (ErrQueueNeedsAttention); paper running low is a warning.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "printer/condition.h"

namespace calverin::printer {

// PRINTER_INFO_2 status bits that stop a Windows queue from printing now: paused, error,
// pending deletion, paper jam, paper out, paper problem, offline, output bin full, not
// available, no toner, user intervention, out of memory, door open. Busy, printing,
// warming up, toner low, power save and the rest leave it ready.
inline constexpr uint32_t kWindowsNotReadyMask = 0x7418DF;

// Whether a Windows queue with this status word can print now.
bool WindowsQueueReady(uint32_t status);

// The probe verdict for a Windows queue's status word.
Result<Condition> WindowsQueueCondition(uint32_t status);

// What a CUPS probe reads from the destination.
struct CupsQueueState {
  int printerState = 3;                    // printer-state: 3 idle, 4 processing, 5 stopped
  std::vector<std::string> stateReasons;   // printer-state-reasons keywords
  bool acceptingJobs = true;               // printer-is-accepting-jobs
};

// The probe verdict for a CUPS queue: "print queue %q is not accepting jobs" when it
// rejects jobs (a write would fail too); otherwise by its state reasons, and
// ErrQueueNeedsAttention for a stopped queue without a reason that says more.
Result<Condition> CupsQueueCondition(std::string_view queueName, const CupsQueueState& state);

// CUPS accepts queue names of 1 to 127 bytes without blanks, control characters, DEL,
// '/', '\\', '?', '\'', '"' or '#'. Anything else is refused before it can reach a request
// path.
bool ValidCupsQueueName(std::string_view name);

}  // namespace calverin::printer
