/*
 * Answers std::nullopt for every window, so callers get no reading.
 */
#include "probe_accessible.h"

std::optional<AccessibleReading> ReadAccessible(wxWindow*) { return std::nullopt; }
