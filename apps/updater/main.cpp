// The updater program's entry: the system's own programs, the build's expected publisher.
#include <iostream>

#include "calverin/build_settings.h"
#include "core/args.h"
#include "updater_cli.h"

int main(int argc, char** argv) {
  const calverin::update::Installer installer(calverin::update::SystemPrograms());
  return calverin::updater::Run(calverin::CommandLineArguments(argc, argv), std::cout, std::cerr, installer,
                                calverin::build::kInstallerPublisher);
}
