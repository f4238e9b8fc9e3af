// Running the outside programs the updater relies on (the Windows Installer, the service
// control tool) and collecting what they print.
//
// The program is named by an absolute path and never looked up through the search path: the
// updater runs with administrator rights, and a search would find whatever a user planted in
// the current directory or on their own PATH. Standard input is empty. The program runs
// without a console window of its own (Windows). When the context ends first, the program is
// killed and the context's error returned.
//
// Thread-safety: RunProgram may be called from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace calverin::update {

enum class Collect {
  kStdout,           // standard output only; the error output is discarded
  kStdoutAndStderr,  // both, interleaved as the program writes them
};

// At most this much output is kept; the rest is read and dropped.
inline constexpr size_t kMaxProgramOutput = size_t{1} << 20;

struct ProgramResult {
  std::string output;
  // Success for exit status 0; otherwise "exit status N" (or, on POSIX, "signal: N").
  Status exit;
  // The program's exit status; -1 when a signal ended it.
  long long exitCode = 0;
};

// Fails with "start <program>: <cause>" when the program cannot be started.
Result<ProgramResult> RunProgram(const Context& ctx, const std::filesystem::path& program,
                                 const std::vector<std::string>& args, Collect collect);

// One argument of a Windows command line, quoted so that CommandLineToArgvW (and the C
// runtime) give it back unchanged.
std::string QuoteWindowsArgument(std::string_view arg);

}  // namespace calverin::update
