// The decisions behind a spooler probe, kept apart from the platform calls so that both
// platforms' rules are tested everywhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace calverin::printer {

// PRINTER_INFO_2 status bits that stop a Windows queue from printing now: paused, error,
// pending deletion, paper jam, paper out, paper problem, offline, output bin full, not
// available, no toner, user intervention, out of memory, door open. Busy, printing,
// warming up, toner low, power save and the rest leave it ready.
inline constexpr uint32_t kWindowsNotReadyMask = 0x7418DF;

// Whether a Windows queue with this status word can print now.
bool WindowsQueueReady(uint32_t status);

// What a CUPS probe reads from the destination.
struct CupsQueueState {
  int printerState = 3;                    // printer-state: 3 idle, 4 processing, 5 stopped
  std::vector<std::string> stateReasons;   // printer-state-reasons keywords
  bool acceptingJobs = true;               // printer-is-accepting-jobs
};

// Whether one printer-state-reasons keyword keeps the queue from printing now.
bool CupsReasonBlocks(std::string_view reason);

// The probe verdict for a CUPS queue: nothing when it can print now;
// "print queue %q is not accepting jobs" when it rejects jobs (a write would fail too);
// ErrQueueNeedsAttention when it is stopped or a state reason blocks it.
Status CupsQueueReadiness(std::string_view queueName, const CupsQueueState& state);

// CUPS accepts queue names of 1 to 127 bytes without blanks, control characters, DEL,
// '/', '\\', '?', '\'', '"' or '#'. Anything else is refused before it can reach a request
// path.
bool ValidCupsQueueName(std::string_view name);

}  // namespace calverin::printer
