/*
 * Checks two ways of turning arguments into text: the updater's parameters, where paths are quoted
 * and backslashes doubled, and Windows command lines, which get quotes only where needed.
 */
#include "update/launch.h"

#include <gtest/gtest.h>

#include "core/file_io.h"
#include "update/process.h"

namespace calverin::update {
namespace {

TEST(UpdaterParameters, QuotedPathsWithDoubledSeparators) {
  const auto p = [](std::string_view text) { return PathFromUtf8(text); };
  EXPECT_EQ(UpdaterParameters(p(R"(C:\Users\op\AppData\Local\Calverin\PrintAgent\updates\new.msi)"), {}),
            R"(--installer "C:\\Users\\op\\AppData\\Local\\Calverin\\PrintAgent\\updates\\new.msi")");
  EXPECT_EQ(UpdaterParameters(p(R"(C:\u\José\new.msi)"), p(R"(C:\u\José\old.msi)")),
            R"(--installer "C:\\u\\José\\new.msi" --rollback "C:\\u\\José\\old.msi")");
  // The expected text is a raw string, so the control byte must come out as the four characters
  // \x01.
  EXPECT_EQ(UpdaterParameters(p("a\"b\x01.msi"), {}), R"(--installer "a\"b\x01.msi")");
}

TEST(WindowsCommandLine, ArgumentsQuotedForCommandLineToArgvW) {
  struct Case {
    std::string arg, quoted;
  };
  const std::vector<Case> cases = {
      {"/qn", "/qn"},
      {"", "\"\""},
      {R"(C:\Program Files\a.msi)", R"("C:\Program Files\a.msi")"},
      {R"(C:\dir\)", R"(C:\dir\)"},
      {R"(C:\my dir\)", R"("C:\my dir\\")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\"b c)", R"("a\\\"b c")"},
      {"tab\there", "\"tab\there\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteWindowsArgument(c.arg), c.quoted) << c.arg;
}

}  // namespace
}  // namespace calverin::update
