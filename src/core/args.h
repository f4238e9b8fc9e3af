// A program's command-line arguments as UTF-8.
#pragma once

#include <string>
#include <vector>

namespace calverin {

// The arguments after the program's name. Windows hands main() its arguments in the ANSI
// code page, which cannot carry every path or queue name; they are taken from the wide
// command line there.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

}  // namespace calverin
