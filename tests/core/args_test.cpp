/*
 * Runs ParseLongOptions over a table of argument lists and compares the whole outcome of each at
 * once. Parse collects both option targets and the error text in one Parsed, so a row also pins
 * what stays stored when parsing fails.
 */
#include "core/args.h"

#include <gtest/gtest.h>

namespace calverin {
namespace {

struct Parsed {
  // Differs from the empty string, so a row can tell an option that was never given from one given
  // with an empty value.
  std::string pipeName = "unset";
  bool version = false;
  std::string error;
  bool operator==(const Parsed&) const = default;
};

// Lets a failed comparison print both results field by field.
std::ostream& operator<<(std::ostream& out, const Parsed& p) {
  return out << "{pipe " << p.pipeName << ", version " << p.version << ", error " << p.error << "}";
}

Parsed Parse(const std::vector<std::string>& args) {
  Parsed out;
  // The options point into out, so parsing writes straight into the result and values stored
  // before an error remain: {"--version", ""} ends with version true and an error as well.
  const LongOption known[] = {LongOption::Value("pipe-name", &out.pipeName), LongOption::Flag("version", &out.version)};
  if (auto status = ParseLongOptions(args, known); !status) out.error = status.error().Message();
  return out;
}

TEST(ParseLongOptions, ValuesFlagsAndErrors) {
  const struct {
    std::vector<std::string> args;
    Parsed want;  // pipe name ("unset" when not given), version flag, error
  } cases[] = {
      {{}, {"unset", false, ""}},
      {{"--pipe-name", "Test"}, {"Test", false, ""}},
      {{"--pipe-name=Test"}, {"Test", false, ""}},
      // An empty value is the caller's default; a value may look like an option or hold "=".
      {{"--pipe-name="}, {"", false, ""}},
      {{"--pipe-name", "--version"}, {"--version", false, ""}},
      {{"--pipe-name=a=b"}, {"a=b", false, ""}},
      {{"--pipe-name", "Café 管道"}, {"Café 管道", false, ""}},
      {{"--pipe-name=a", "--pipe-name", "b"}, {"b", false, ""}},
      {{"--version", "--pipe-name", "X"}, {"X", true, ""}},
      {{"--pipe-name"}, {"unset", false, "--pipe-name needs a value"}},
      {{"--version=yes"}, {"unset", false, "unknown argument \"--version=yes\""}},
      {{"--pipe"}, {"unset", false, "unknown argument \"--pipe\""}},
      {{"--pipe-names=x"}, {"unset", false, "unknown argument \"--pipe-names=x\""}},
      {{"-pipe-name", "x"}, {"unset", false, "unknown argument \"-pipe-name\""}},
      {{"pipe-name"}, {"unset", false, "unknown argument \"pipe-name\""}},
      {{"--version", ""}, {"unset", true, "unknown argument \"\""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parse(c.args), c.want) << testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace calverin
