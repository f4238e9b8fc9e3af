#include "printer/spooler_status.h"

#include <algorithm>
#include <optional>

#include "printer/spooler.h"

namespace calverin::printer {
namespace {

// What a spooler state means for printing now.
enum class Effect {
  kBlocks,       // reached, but it cannot print: "error" with the sentence
  kUnreachable,  // the printer is not there: "offline" with the sentence
  kAttention,    // the queue waits for the operator: ErrQueueNeedsAttention
  kWarns,        // it prints; the sentence is shown
};

struct Cause {
  Effect effect;
  std::string_view sentence;  // empty for kAttention
};

// Causes in order of precedence: the first that applies is the one shown, and any cause
// that stops printing outranks a warning.
struct WindowsBit {
  uint32_t bit;
  Cause cause;
};
constexpr WindowsBit kWindowsBits[] = {
    {0x400000, {Effect::kBlocks, kCoverOpen}},       // PRINTER_STATUS_DOOR_OPEN
    {0x10, {Effect::kBlocks, kOutOfPaper}},          // PRINTER_STATUS_PAPER_OUT
    {0x8, {Effect::kBlocks, kPaperJammed}},          // PRINTER_STATUS_PAPER_JAM
    {0x80, {Effect::kUnreachable, kPrinterOffline}},  // PRINTER_STATUS_OFFLINE
    {0x1000, {Effect::kUnreachable, kPrinterOffline}},  // PRINTER_STATUS_NOT_AVAILABLE
    {0x2, {Effect::kBlocks, kPrinterFault}},         // PRINTER_STATUS_ERROR
    // Paused, pending deletion, paper problem, output bin full, no toner, user
    // intervention, out of memory.
    {0x1 | 0x4 | 0x40 | 0x800 | 0x40000 | 0x100000 | 0x200000, {Effect::kAttention, {}}},
};

// printer-state-reasons keywords (RFC 8011 and the CUPS additions), bare: a keyword counts
// in its bare form, with "-report" (CUPS backends report an offline or empty device that
// way, so that the queue itself is not stopped, yet nothing prints until the operator
// acts) and with "-error". With "-warning" only a warning's meaning applies: a warning
// never stops printing. Any other keyword with "-error" needs the operator.
struct CupsReason {
  std::string_view keyword;
  Cause cause;
};
constexpr uint32_t WindowsBitsUnion() {
  uint32_t all = 0;
  for (const auto& b : kWindowsBits) all |= b.bit;
  return all;
}
static_assert(WindowsBitsUnion() == kWindowsNotReadyMask, "every bit that stops a queue has its cause");

constexpr CupsReason kCupsReasons[] = {
    {"door-open", {Effect::kBlocks, kCoverOpen}},
    {"cover-open", {Effect::kBlocks, kCoverOpen}},
    {"interlock-open", {Effect::kBlocks, kCoverOpen}},
    {"media-empty", {Effect::kBlocks, kOutOfPaper}},
    {"media-needed", {Effect::kBlocks, kOutOfPaper}},
    {"media-jam", {Effect::kBlocks, kPaperJammed}},
    {"offline", {Effect::kUnreachable, kPrinterOffline}},
    {"shutdown", {Effect::kUnreachable, kPrinterOffline}},
    {"paused", {Effect::kAttention, {}}},
    {"moving-to-paused", {Effect::kAttention, {}}},
    {"input-tray-missing", {Effect::kAttention, {}}},
    {"output-area-full", {Effect::kAttention, {}}},
    {"output-tray-missing", {Effect::kAttention, {}}},
    {"toner-empty", {Effect::kAttention, {}}},
    {"marker-supply-empty", {Effect::kAttention, {}}},
    {"spool-area-full", {Effect::kAttention, {}}},
    {"media-low", {Effect::kWarns, kPaperNearEnd}},
};
constexpr Cause kUnknownError{Effect::kAttention, {}};
constexpr size_t kUnknownErrorRank = std::size(kCupsReasons);

constexpr int kPrinterStateStopped = 5;

bool CutSuffix(std::string_view& s, std::string_view suffix) {
  if (!s.ends_with(suffix)) return false;
  s.remove_suffix(suffix.size());
  return true;
}

// The cause of one keyword with its rank in the table (lower first), or nothing.
std::optional<std::pair<size_t, Cause>> CupsCause(std::string_view reason) {
  if (reason.empty() || reason == "none") return std::nullopt;
  const bool warning = CutSuffix(reason, "-warning");
  const bool error = !warning && CutSuffix(reason, "-error");
  if (!warning && !error) CutSuffix(reason, "-report");
  for (size_t i = 0; i < std::size(kCupsReasons); ++i) {
    if (kCupsReasons[i].keyword != reason) continue;
    const Cause& cause = kCupsReasons[i].cause;
    if (warning && cause.effect != Effect::kWarns) return std::nullopt;
    return std::pair{i, cause};
  }
  if (error) return std::pair{kUnknownErrorRank, kUnknownError};
  return std::nullopt;
}

Result<Condition> Verdict(std::optional<Cause> cause) {
  Condition ready;
  ready.answersStatus = true;
  if (!cause) return ready;
  switch (cause->effect) {
    case Effect::kBlocks:
      ready.blocked = std::string(cause->sentence);
      return ready;
    case Effect::kUnreachable:
      return Err(std::string(cause->sentence));
    case Effect::kAttention:
      return Err(ErrQueueNeedsAttention());
    case Effect::kWarns:
      ready.warning = std::string(cause->sentence);
      return ready;
  }
  return ready;
}

}  // namespace

const Error& ErrQueueNeedsAttention() {
  static const Error err =
      Error::Sentinel("Windows printer queue is paused, offline, or requires attention");
  return err;
}

bool WindowsQueueReady(uint32_t status) { return (status & kWindowsNotReadyMask) == 0; }

Result<Condition> WindowsQueueCondition(uint32_t status) {
  for (const auto& [bit, cause] : kWindowsBits) {
    if (status & bit) return Verdict(cause);
  }
  return Verdict(std::nullopt);
}

Result<Condition> CupsQueueCondition(std::string_view queueName, const CupsQueueState& state) {
  if (!state.acceptingJobs) {
    return Err(fmt::format("print queue {} is not accepting jobs", Quote(queueName)));
  }
  std::optional<std::pair<size_t, Cause>> shown;
  for (const auto& reason : state.stateReasons) {
    auto cause = CupsCause(reason);
    if (!cause) continue;
    const auto outranks = [](const std::pair<size_t, Cause>& a, const std::pair<size_t, Cause>& b) {
      const bool aWarns = a.second.effect == Effect::kWarns;
      const bool bWarns = b.second.effect == Effect::kWarns;
      return aWarns != bWarns ? bWarns : a.first < b.first;
    };
    if (!shown || outranks(*cause, *shown)) shown = cause;
  }
  const bool warnsOnly = !shown || shown->second.effect == Effect::kWarns;
  if (state.printerState == kPrinterStateStopped && warnsOnly) return Err(ErrQueueNeedsAttention());
  if (!shown) return Verdict(std::nullopt);
  return Verdict(shown->second);
}

bool ValidCupsQueueName(std::string_view name) {
  if (name.empty() || name.size() > 127) return false;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= ' ' || c == 0x7F) return false;
    if (c == '/' || c == '\\' || c == '?' || c == '\'' || c == '"' || c == '#') return false;
  }
  return true;
}

}  // namespace calverin::printer
