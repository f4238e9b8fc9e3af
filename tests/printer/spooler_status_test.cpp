// The probe decisions of both spooler transports, as pure functions: the Windows status
// word and the CUPS queue state, plus the queue names CUPS accepts.
#include "printer/spooler_status.h"

#include <gtest/gtest.h>

#include "printer/spooler.h"

namespace calverin::printer {
namespace {

// Runs tables of inputs through pure functions that decide whether a print queue can take a job,
// what blocks it or deserves a warning, and which queue names are accepted. The Windows condition
// table also calls WindowsQueueReady on the same status, so the two functions cannot drift apart.
// Verdict turns a result into one string, which lets errors, blocks and warnings share one
// expected column. Both condition tables then check that the attention error is recognised by
// identity as well as by text.
TEST(WindowsQueueReady, DecidesByTheStatusMask) {
  struct Case {
    const char* name;
    uint32_t status;
    bool ready;
  } cases[] = {
      {"idle", 0x0, true},
      {"busy", 0x200, true},
      {"printing", 0x400, true},
      {"printing and busy", 0x600, true},
      {"warming up", 0x10000, true},
      {"toner low", 0x20000, true},
      {"power save", 0x1000000, true},
      {"every bit outside the mask", ~kWindowsNotReadyMask, true},
      {"paused", 0x1, false},
      {"error", 0x2, false},
      {"pending deletion", 0x4, false},
      {"paper jam", 0x8, false},
      {"paper out", 0x10, false},
      {"paper problem", 0x40, false},
      {"offline", 0x80, false},
      {"output bin full", 0x800, false},
      {"not available", 0x1000, false},
      {"no toner", 0x40000, false},
      {"user intervention", 0x100000, false},
      {"out of memory", 0x200000, false},
      {"door open", 0x400000, false},
      {"printing while paused", 0x401, false},
  };
  // Pins the mask to the single-bit rows above: 0x1 to 0x10, 0x40 and 0x80 add up to 0xDF, 0x800
  // and 0x1000 to 0x1800, and the four high bits to 0x740000. A changed mask fails here even if no
  // row notices.
  EXPECT_EQ(kWindowsNotReadyMask, 0x7418DFu);
  // One masked bit is enough to refuse, whatever else is set: 0x401 is 0x400, which lies outside
  // the mask, plus 0x1, which lies inside it.
  for (const auto& c : cases) {
    EXPECT_EQ(WindowsQueueReady(c.status), c.ready) << c.name;
  }
}

// A verdict as the tables below write it: "" ready, "blocked: <sentence>", "warning:
// <sentence>", or the error's text.
std::string Verdict(const Result<Condition>& verdict) {
  // The error has to be handled first, because the condition may be read only when the result
  // holds one.
  if (!verdict) return verdict.error().Message();
  // Blocked is tested before warning, so a condition that carried both would show its block.
  if (!verdict->blocked.empty()) return "blocked: " + verdict->blocked;
  if (!verdict->warning.empty()) return "warning: " + verdict->warning;
  return "";
}

// Doubles as a marker: both loops below compare the expected text with this string to decide
// whether the error must also be ErrQueueNeedsAttention.
const std::string kAttention = "Windows printer queue is paused, offline, or requires attention";

// The combined rows fix the precedence. 0x400010 has cover and paper bits and reports the cover,
// 0x12 reports paper rather than the general error, 0x82 reports offline, and 0x11 reports paper
// rather than the pause.
TEST(WindowsQueueCondition, NamesWhatStopsTheQueue) {
  struct Case {
    const char* name;
    uint32_t status;
    std::string want;
  } cases[] = {
      {"idle", 0x0, ""},
      {"printing and busy", 0x600, ""},
      {"toner low", 0x20000, ""},
      {"paper out", 0x10, "blocked: printer is out of paper"},
      {"door open", 0x400000, "blocked: printer cover is open"},
      {"paper jam", 0x8, "blocked: printer paper is jammed"},
      {"error", 0x2, "blocked: printer reports an error"},
      {"paper out with the error bit", 0x12, "blocked: printer is out of paper"},
      {"door open and paper out", 0x400010, "blocked: printer cover is open"},
      {"offline", 0x80, "printer is offline"},
      {"not available", 0x1000, "printer is offline"},
      {"offline with the error bit", 0x82, "printer is offline"},
      {"paused", 0x1, kAttention},
      {"paper problem", 0x40, kAttention},
      {"user intervention", 0x100000, kAttention},
      {"paused and out of paper", 0x11, "blocked: printer is out of paper"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto verdict = WindowsQueueCondition(c.status);
    EXPECT_EQ(Verdict(verdict), c.want);
    if (!verdict) {
      // Checked in both directions: an offline queue is an error too, but must not be taken for
      // one that needs attention.
      EXPECT_EQ(Is(verdict.error(), ErrQueueNeedsAttention()), c.want == kAttention);
    }
    // Exactly the bits of the mask stop the queue, one way or another.
    EXPECT_EQ(!verdict || !verdict->blocked.empty(), !WindowsQueueReady(c.status));
  }
}

// The ending of a reason matters: media-empty-warning leaves the queue ready, while media-empty
// and media-empty-error block it. Unknown keywords are ignored, yet other-error still asks for
// attention.
TEST(CupsQueueCondition, ReadsStateReasonsAndAcceptance) {
  // The message quotes the queue name, so it has to match the "Bar" passed to CupsQueueCondition
  // below.
  const std::string rejecting = "print queue \"Bar\" is not accepting jobs";
  struct Case {
    const char* name;
    CupsQueueState state;
    std::string want;
  } cases[] = {
      {"idle", {3, {"none"}, true}, ""},
      {"processing", {4, {"none"}, true}, ""},
      {"no reasons at all", {3, {}, true}, ""},
      {"connecting to the device", {4, {"connecting-to-device"}, true}, ""},
      {"low toner report", {3, {"toner-low-report"}, true}, ""},
      {"a blocking name as a warning", {3, {"media-empty-warning"}, true}, ""},
      {"unknown keyword", {3, {"cups-waiting-for-job-completed"}, true}, ""},
      {"low paper warning", {3, {"media-low-warning"}, true}, "warning: printer paper is nearly out"},
      {"low paper report", {4, {"media-low-report"}, true}, "warning: printer paper is nearly out"},
      {"media empty", {4, {"media-empty-error"}, true}, "blocked: printer is out of paper"},
      {"media needed", {4, {"media-needed"}, true}, "blocked: printer is out of paper"},
      {"media jam", {4, {"media-jam-report"}, true}, "blocked: printer paper is jammed"},
      {"door open", {4, {"door-open"}, true}, "blocked: printer cover is open"},
      {"cover open", {4, {"cover-open-report"}, true}, "blocked: printer cover is open"},
      {"stopped for lack of paper", {5, {"media-empty-error"}, true}, "blocked: printer is out of paper"},
      {"cover before paper", {5, {"media-empty", "cover-open"}, true}, "blocked: printer cover is open"},
      {"blocking reason among harmless ones", {4, {"toner-low-warning", "media-jam"}, true},
       "blocked: printer paper is jammed"},
      {"blocking reason outranks a warning", {4, {"media-low-warning", "media-empty"}, true},
       "blocked: printer is out of paper"},
      {"offline report", {3, {"offline-report"}, true}, "printer is offline"},
      {"shut down", {5, {"shutdown"}, true}, "printer is offline"},
      {"stopped", {5, {"none"}, true}, kAttention},
      {"stopped with only a warning", {5, {"media-low-warning"}, true}, kAttention},
      {"paused", {5, {"paused"}, true}, kAttention},
      {"paused but idle", {3, {"paused"}, true}, kAttention},
      {"any error", {3, {"other-error"}, true}, kAttention},
      {"rejecting jobs", {3, {"none"}, false}, rejecting},
      {"rejecting jobs while paused", {5, {"paused"}, false}, rejecting},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto verdict = CupsQueueCondition("Bar", c.state);
    EXPECT_EQ(Verdict(verdict), c.want);
    if (!verdict) {
      EXPECT_EQ(Is(verdict.error(), ErrQueueNeedsAttention()), c.want == kAttention);
    }
  }
}

TEST(ValidCupsQueueName, RefusesWhatCouldChangeTheRequestPath) {
  // The literal is split after \xBC because a hex escape swallows the hex digits that follow it,
  // and the c of "che" is one.
  for (std::string_view ok : {"calverin-test", "Receipt_Printer", "a", "K\xC3\xBC" "che", "x.y@z"}) {
    EXPECT_TRUE(ValidCupsQueueName(ok)) << ok;
  }
  // One byte over the longest accepted name, 127, which is checked at the end. The view in the
  // list points into this string, so it must outlive the loop.
  const std::string tooLong(128, 'q');
  // The name with a NUL needs its length of 3 spelled out; without it the view would end at the
  // NUL and hold the valid name "a".
  for (std::string_view bad : {std::string_view(""), std::string_view("a b"), std::string_view("a\tb"),
                               std::string_view("a\0b", 3), std::string_view("../admin"),
                               std::string_view("a/b"), std::string_view("a\\b"), std::string_view("a?b"),
                               std::string_view("a#b"), std::string_view("a'b"), std::string_view("a\"b"),
                               std::string_view("a\x7F"), std::string_view(tooLong)}) {
    EXPECT_FALSE(ValidCupsQueueName(bad)) << Quote(bad);
  }
  EXPECT_TRUE(ValidCupsQueueName(std::string(127, 'q')));
}

}  // namespace
}  // namespace calverin::printer
