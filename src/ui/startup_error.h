// The box that reports a start-up failure, shown without any window of the program.
// Windows: MessageBoxW with the error icon; elsewhere a message dialog and the standard
// error stream.
#pragma once

#include <string_view>

namespace calverin::ui {

inline constexpr std::string_view kCouldNotOpenMessage =
    "Calverin Print Agent could not open. Please contact support with your Windows version and the application "
    "version.";
inline constexpr std::string_view kNoProgramDataMessage =
    "Calverin Print Agent could not locate Windows ProgramData. Please contact support.";

// Shows `text` under the caption "Calverin Print Agent" and returns once it is dismissed.
void ShowStartupError(std::string_view text);

}  // namespace calverin::ui
