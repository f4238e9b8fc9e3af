// Reading the ESC/POS real-time status: which answers are status bytes at all, and what the
// answers to DLE EOT 1, 2 and 4 say.
#include "printer/condition.h"

#include <gtest/gtest.h>

namespace calverin::printer {
namespace {

// A status byte counts as valid when bits 0 and 7 are clear and bits 1 and 4 are set. For 0x7E,
// masking with 0x93 leaves 0x12, so it passes; for 0x0A it leaves 0x02, because bit 4 is missing.
TEST(RealTimeStatus, RequestsAndValidAnswers) {
  EXPECT_EQ(StatusRequest(1), std::string("\x10\x04\x01", 3));
  EXPECT_EQ(StatusRequest(4), std::string("\x10\x04\x04", 3));
  for (uint8_t ok : {0x12, 0x16, 0x1A, 0x1E, 0x32, 0x52, 0x72, 0x7E}) EXPECT_TRUE(ValidStatusByte(ok)) << int(ok);
  // A fixed bit wrong: bit 0 or 7 set, bit 1 or 4 clear.
  for (uint8_t bad : {0x00, 0xFF, 0x13, 0x92, 0x10, 0x02, 0x0A, 0x55}) EXPECT_FALSE(ValidStatusByte(bad)) << int(bad);
}

// The rows fix a precedence: an open cover wins over paper end, and paper end wins over an error.
// In 0x36 bits 2 and 5 are both set and the cover is reported; in 0x72 as the second answer bits 5
// and 6 are set and paper end is reported. The offline bit in the first answer (0x1A) does not
// block by itself.
TEST(RealTimeStatus, AnswersToCondition) {
  struct Case {
    const char* name;
    std::array<uint8_t, 3> answers;  // DLE EOT 1, 2, 4
    std::string blocked;
    std::string warning;
  } cases[] = {
      {"ready", {0x12, 0x12, 0x12}, "", ""},
      {"drawer open signal only", {0x16, 0x12, 0x12}, "", ""},
      {"offline while the feed button is held", {0x1A, 0x1A, 0x12}, "", ""},
      {"paper near end", {0x12, 0x12, 0x1E}, "", "printer paper is nearly out"},
      {"one near-end bit", {0x12, 0x12, 0x16}, "", "printer paper is nearly out"},
      {"paper end stop", {0x1A, 0x32, 0x72}, "printer is out of paper", ""},
      {"paper end by the roll sensor alone", {0x12, 0x12, 0x72}, "printer is out of paper", ""},
      {"paper end stop alone", {0x1A, 0x32, 0x12}, "printer is out of paper", ""},
      {"cover open", {0x1A, 0x16, 0x12}, "printer cover is open", ""},
      {"cover open reads as paper end too", {0x1A, 0x36, 0x72}, "printer cover is open", ""},
      {"error", {0x1A, 0x52, 0x12}, "printer reports an error", ""},
      {"paper end with an error", {0x1A, 0x72, 0x72}, "printer is out of paper", ""},
      {"near end does not show behind a stop", {0x1A, 0x32, 0x7E}, "printer is out of paper", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Condition got = ConditionOfStatus(c.answers);
    // Three well-formed answers count as a printer that answers, even when they report a stop.
    EXPECT_TRUE(got.answersStatus);
    EXPECT_EQ(got.blocked, c.blocked);
    EXPECT_EQ(got.warning, c.warning);
    EXPECT_EQ(got.statusProblem, "");
  }
}

}  // namespace
}  // namespace calverin::printer
