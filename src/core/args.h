// A program's command line: its arguments as UTF-8, and the long options the service and
// the desktop program take.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace calverin {

// The arguments after the program's name. Windows hands main() its arguments in the ANSI
// code page, which cannot carry every path or queue name; they are taken from the wide
// command line there.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// One long option: "--name VALUE" or "--name=VALUE" when it has a value (an empty value is
// taken as given), the bare "--name" when it is a flag.
struct LongOption {
  static LongOption Value(std::string_view name, std::string* value) { return {name, value, nullptr}; }
  static LongOption Flag(std::string_view name, bool* flag) { return {name, nullptr, flag}; }

  std::string_view name;  // without the leading "--"
  std::string* value = nullptr;
  bool* flag = nullptr;
};

// Reads every argument as one of `options`; a later occurrence of an option overrides an
// earlier one. Fails on anything else with "unknown argument \"ARG\"", and on a value
// option at the end of the line with "--NAME needs a value".
Status ParseLongOptions(const std::vector<std::string>& args, std::span<const LongOption> options);

}  // namespace calverin
