// The widget layer's thread check: the toolkit's main thread is the UI thread, and in debug
// builds an entry point of the widget layer called on any other thread stops the program at
// the call (core/sequence_checker.h says why it stops rather than goes on).
#pragma once

#include <source_location>

#include <wx/thread.h>

#include "core/sequence_checker.h"

namespace calverin::ui {

inline void CheckUiThread(std::source_location where = std::source_location::current()) {
  if constexpr (kDebugChecks) {
    if (!wxIsMainThread()) internal::WrongThread("the UI thread", where);
  }
}

}  // namespace calverin::ui
