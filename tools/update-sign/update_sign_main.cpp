/*
 * Passes the command line, the standard streams and the current time to Run and returns its
 * status.
 */
#include <iostream>

#include "core/args.h"
#include "update_sign.h"

int main(int argc, char** argv) {
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  return calverin::updatesign::Run(calverin::CommandLineArguments(argc, argv), std::cout, std::cerr, now);
}
