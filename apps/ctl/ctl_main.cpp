/*
 * Hands the arguments and standard streams to Run, whose result is the exit status.
 */
#include <iostream>

#include "core/args.h"
#include "ctl/ctl.h"

int main(int argc, char** argv) {
  return calverin::ctl::Run(calverin::CommandLineArguments(argc, argv), std::cout, std::cerr);
}
