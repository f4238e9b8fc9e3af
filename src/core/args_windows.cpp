/*
 * Returns the arguments of the wide command line after the first as UTF-8, or main's own when the
 * split fails.
 */
#include <windows.h>
#include <shellapi.h>

#include "core/args.h"
#include "core/winutf.h"

namespace calverin {

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  if (wide == nullptr) {
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
  }
  for (int i = 1; i < count; ++i) args.push_back(WideToUtf8(wide[i]));
  // The array and its strings are one block, freed once the copies are made.
  LocalFree(wide);
  return args;
}

}  // namespace calverin
