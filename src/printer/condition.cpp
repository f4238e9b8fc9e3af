#include "printer/condition.h"

namespace calverin::printer {
namespace {

constexpr uint8_t kFixedMask = 0x93;  // bits 0, 1, 4 and 7
constexpr uint8_t kFixedBits = 0x12;  // bits 1 and 4 set

constexpr uint8_t kCoverOpenBit = 0x04;     // offline cause
constexpr uint8_t kPaperEndStopBit = 0x20;  // offline cause
constexpr uint8_t kErrorBit = 0x40;         // offline cause
constexpr uint8_t kRollNearEndBits = 0x0C;  // roll paper sensor
constexpr uint8_t kRollEndBits = 0x60;      // roll paper sensor

}  // namespace

std::string StatusRequest(uint8_t n) { return std::string{'\x10', '\x04', static_cast<char>(n)}; }

bool ValidStatusByte(uint8_t b) { return (b & kFixedMask) == kFixedBits; }

Condition ConditionOfStatus(const std::array<uint8_t, 3>& answers) {
  const uint8_t offlineCause = answers[1];
  const uint8_t roll = answers[2];
  Condition c;
  c.answersStatus = true;
  // An open cover comes first: with it open the paper sensor may read "end" as well, and
  // closing it is what the operator has to do either way.
  if (offlineCause & kCoverOpenBit) {
    c.blocked = std::string(kCoverOpen);
  } else if ((offlineCause & kPaperEndStopBit) || (roll & kRollEndBits)) {
    c.blocked = std::string(kOutOfPaper);
  } else if (offlineCause & kErrorBit) {
    c.blocked = std::string(kPrinterFault);
  }
  if (c.blocked.empty() && (roll & kRollNearEndBits)) c.warning = std::string(kPaperNearEnd);
  return c;
}

}  // namespace calverin::printer
