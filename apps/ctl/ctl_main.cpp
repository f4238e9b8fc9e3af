#include <iostream>

#include "ctl/ctl.h"

int main(int argc, char** argv) {
  return calverin::ctl::Run(calverin::ctl::CommandLineArguments(argc, argv), std::cout, std::cerr);
}
