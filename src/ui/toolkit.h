// Settings of the platform's toolkit that the program makes for itself before it starts.
#pragma once

namespace calverin::ui {

// Call before the toolkit starts, while the process has one thread.
void PrepareToolkit();

}  // namespace calverin::ui
