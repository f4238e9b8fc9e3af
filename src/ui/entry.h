// The desktop program's entry: the command line, the data directory layout, the control
// client, and the recovery handler around everything.
//
//   calverin-print-agent [--pipe-name NAME]
//
// --pipe-name talks to a service that serves another pipe than the default (a second copy
// beside an installed service, tests, screenshots); a second start hands over to the
// running instance of the same name only.
#pragma once

namespace calverin::ui {

class Probe;

// Returns the program's exit status: 0 after the operator quit, after a failure shown in
// the start-up box, or after handing over to a running instance; 2 for a bad command line.
int Main(int argc, char** argv, Probe* probe = nullptr);

}  // namespace calverin::ui
