// The updater program's entry: the system's own programs, the build's expected publisher.
#include <iostream>

#include "calverin/build_settings.h"
#include "core/args.h"
#include "updater_cli.h"

int main(int argc, char** argv) {
  // The updater is installed with the release it belongs to: that release is the only one a
  // rollback may restore.
  const calverin::update::Installer installer(calverin::update::SystemPrograms(),
                                              calverin::update::SystemSignatures(), {},
                                              calverin::update::SystemPackages(),
                                              std::string(calverin::build::kVersion));
  return calverin::updater::Run(calverin::CommandLineArguments(argc, argv), std::cout, std::cerr, installer,
                                calverin::build::kInstallerPublisher);
}
