// POSIX hands the program its arguments as bytes, which the system's locales make UTF-8.
#include "core/args.h"

namespace calverin {

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

}  // namespace calverin
