// The simulator's own client for its admin interface, so scripts and people can drive a
// running simulator without any other HTTP tool:
//
//   calverin-cloud-sim admin --url https://HOST:PORT --ca FILE METHOD PATH
//                            [--data JSON | --data @FILE] [--field NAME.NAME.0...]
//
// It prints the answer's JSON (or, with --field, the one value found at that path: a text
// as it is, anything else as JSON) and exits 0 for a 2xx answer, 1 for any other answer or
// failure (the answer or the reason on standard error), 2 for a bad command line.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace calverin::cloudsim {

int RunAdminClient(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace calverin::cloudsim
