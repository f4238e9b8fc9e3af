// What a printer says about itself beyond answering: out of paper, cover open, an error,
// paper nearly out. Network printers tell it through the ESC/POS real-time status
// (DLE EOT n, asked on the connection a probe or a job uses); spooler queues through their
// own states (spooler_status.h). Both come out as one Condition with the same sentences,
// so the operator, the heartbeat and the log read one wording whatever the connection.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace calverin::printer {

// The sentences a printer's state shows as, in the runtime status, the heartbeat and the
// log. The ones that stop printing make the printer "error" and not ready.
inline constexpr std::string_view kOutOfPaper = "printer is out of paper";
inline constexpr std::string_view kCoverOpen = "printer cover is open";
inline constexpr std::string_view kPaperJammed = "printer paper is jammed";
inline constexpr std::string_view kPrinterFault = "printer reports an error";
inline constexpr std::string_view kPrinterOffline = "printer is offline";
// Shown while the printer still prints.
inline constexpr std::string_view kPaperNearEnd = "printer paper is nearly out";

struct Condition {
  // Why the printer cannot print now although it can be reached (one of the sentences
  // above); empty when it can.
  std::string blocked;
  // Worth telling while it prints (kPaperNearEnd); empty when nothing is.
  std::string warning;
  // The printer answered status requests, and the answers made sense. False: it was only
  // reached (a printer without status, or one whose answers are not understood), and
  // whether it can print is not known beyond that.
  bool answersStatus = false;
  // Why the printer's status answers were not used (garbage, an answer cut short, a flood);
  // empty when there was nothing wrong with them or there were none.
  std::string statusProblem;

  friend bool operator==(const Condition&, const Condition&) = default;
};

// --- ESC/POS real-time status ------------------------------------------------------------
// DLE EOT n (0x10 0x04 n) makes the printer answer one status byte at once, whatever it
// is doing: n = 1 printer status, 2 offline cause, 3 error cause, 4 roll paper sensor.
inline constexpr std::array<uint8_t, 3> kStatusRequests = {1, 2, 4};
std::string StatusRequest(uint8_t n);

// Every answer byte has bits 1 and 4 set and bits 0 and 7 clear; anything else is not a
// status byte.
bool ValidStatusByte(uint8_t b);

// The answers to DLE EOT 1, 2 and 4, in that order, as a Condition that answers status:
// cover open (offline cause bit 2), then paper end (offline cause bit 5, or roll sensor
// bits 5 and 6), then an error (offline cause bit 6) stop it; paper near end (roll sensor
// bits 2 and 3) is a warning. Offline for any other reason (the feed button held, waiting
// to come back) passes: the printer keeps what it is sent and prints it.
Condition ConditionOfStatus(const std::array<uint8_t, 3>& answers);

}  // namespace calverin::printer
