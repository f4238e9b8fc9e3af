// The probe decisions of both spooler transports, as pure functions: the Windows status
// word and the CUPS queue state, plus the queue names CUPS accepts.
#include "printer/spooler_status.h"

#include <gtest/gtest.h>

#include "printer/spooler.h"

namespace calverin::printer {
namespace {

// A queue is ready when its status shares no bit with the mask, so harmless bits may be set
// alongside. 0x401 is refused because bit 0x1 is in the mask, although 0x400 on its own is fine.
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
  // Pins the mask itself. The single-bit refusals in the table add up to exactly this value, so a
  // bit added to the mask or taken out of it needs its row changed as well.
  EXPECT_EQ(kWindowsNotReadyMask, 0x7418DFu);
  for (const auto& c : cases) {
    EXPECT_EQ(WindowsQueueReady(c.status), c.ready) << c.name;
  }
}

// Refusing jobs outranks everything else, even a pause. After that a stopped state blocks, as does
// an "-error" reason, known or not. Blocking names such as media-jam also count bare or as
// "-report", but a "-warning" is let through, and so are unknown keywords without "-error".
TEST(CupsQueueReadiness, ReadsStateReasonsAndAcceptance) {
  const std::string attention = "Windows printer queue is paused, offline, or requires attention";
  const std::string rejecting = "print queue \"Bar\" is not accepting jobs";
  struct Case {
    const char* name;
    // Holds the state, the reasons and whether jobs are accepted, in that order. The numbers are
    // IPP's printer states: 3 idle, 4 processing, 5 stopped.
    CupsQueueState state;
    std::string want;  // "" when ready
  } cases[] = {
      {"idle", {3, {"none"}, true}, ""},
      {"processing", {4, {"none"}, true}, ""},
      {"no reasons at all", {3, {}, true}, ""},
      {"connecting to the device", {4, {"connecting-to-device"}, true}, ""},
      {"low paper warning", {3, {"media-low-warning"}, true}, ""},
      {"low toner report", {3, {"toner-low-report"}, true}, ""},
      {"a blocking name as a warning", {3, {"media-empty-warning"}, true}, ""},
      {"unknown keyword", {3, {"cups-waiting-for-job-completed"}, true}, ""},
      {"stopped", {5, {"none"}, true}, attention},
      {"paused", {5, {"paused"}, true}, attention},
      {"paused but idle", {3, {"paused"}, true}, attention},
      {"offline report", {3, {"offline-report"}, true}, attention},
      {"media empty", {4, {"media-empty-error"}, true}, attention},
      {"media needed", {4, {"media-needed"}, true}, attention},
      {"media jam", {4, {"media-jam-report"}, true}, attention},
      {"door open", {4, {"door-open"}, true}, attention},
      {"cover open", {4, {"cover-open-report"}, true}, attention},
      {"any error", {3, {"other-error"}, true}, attention},
      {"blocking reason among harmless ones", {4, {"toner-low-warning", "media-jam"}, true}, attention},
      {"rejecting jobs", {3, {"none"}, false}, rejecting},
      {"rejecting jobs while paused", {5, {"paused"}, false}, rejecting},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ready = CupsQueueReadiness("Bar", c.state);
    if (c.want.empty()) {
      EXPECT_TRUE(ready) << ready.error().Message();
    } else {
      ASSERT_FALSE(ready);
      EXPECT_EQ(ready.error().Message(), c.want);
      // The sentinel must match for the attention error and must not match for a rejecting queue,
      // so callers can tell the two apart without comparing text.
      EXPECT_EQ(Is(ready.error(), ErrQueueNeedsAttention()), c.want == attention);
    }
  }
}

TEST(ValidCupsQueueName, RefusesWhatCouldChangeTheRequestPath) {
  // The split literal ends the hex escape: without it the "c" of "che" would be read as another
  // hex digit. The name also shows that UTF-8 bytes beyond ASCII are accepted.
  for (std::string_view ok : {"calverin-test", "Receipt_Printer", "a", "K\xC3\xBC" "che", "x.y@z"}) {
    EXPECT_TRUE(ValidCupsQueueName(ok)) << ok;
  }
  const std::string tooLong(128, 'q');
  // The name with a NUL needs its length spelled out, or the view would stop at "a", which is
  // valid. Slashes, "?" and "#" have a meaning of their own in a request path.
  for (std::string_view bad : {std::string_view(""), std::string_view("a b"), std::string_view("a\tb"),
                               std::string_view("a\0b", 3), std::string_view("../admin"),
                               std::string_view("a/b"), std::string_view("a\\b"), std::string_view("a?b"),
                               std::string_view("a#b"), std::string_view("a'b"), std::string_view("a\"b"),
                               std::string_view("a\x7F"), std::string_view(tooLong)}) {
    EXPECT_FALSE(ValidCupsQueueName(bad)) << Quote(bad);
  }
  // The longest name allowed is 127 bytes. Together with the refused 128 above, this fixes the
  // limit from both sides.
  EXPECT_TRUE(ValidCupsQueueName(std::string(127, 'q')));
}

}  // namespace
}  // namespace calverin::printer
