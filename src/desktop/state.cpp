/*
 * Keeps the latest snapshot and the language behind one reader-writer lock and hands out copies,
 * so readers use them without holding it.
 */
#include "desktop/state.h"

#include <utility>

namespace calverin::desktop {

bool SnapshotChanged(const model::ServiceSnapshot& before, const model::ServiceSnapshot& after) {
  return before.updatedAt != after.updatedAt || before.serviceOnline != after.serviceOnline ||
         before.lastError != after.lastError;
}

AppState::AppState(std::function<void()> onChange) : onChange_(std::move(onChange)) {}

bool AppState::SetSnapshot(model::ServiceSnapshot snapshot) {
  std::function<void()> notify;
  {
    WriterLock lock(mu_);
    // Compared before the move replaces the old value; a snapshot differing only in pendingJobs
    // gives false but is still stored.
    const bool changed = SnapshotChanged(snapshot_, snapshot);
    snapshot_ = std::move(snapshot);
    if (!changed) return false;
    // Copied so that it can run unlocked; a callback that calls CurrentSnapshot would otherwise
    // deadlock on mu_.
    notify = onChange_;
  }
  if (notify) notify();
  return true;
}

model::ServiceSnapshot AppState::CurrentSnapshot() const {
  ReaderLock lock(mu_);
  return snapshot_;
}

std::string AppState::LangCode() const {
  ReaderLock lock(mu_);
  return langCode_;
}

locale::Translator AppState::Translator() const {
  ReaderLock lock(mu_);
  return translator_;
}

// langCode_ keeps the code as given and only the translator gets the normalised form; the change
// callback does not run.
void AppState::SetLanguage(std::string_view code) {
  WriterLock lock(mu_);
  langCode_ = std::string(code);
  translator_.code = locale::Normalize(code);
}

void AppState::SetOnChange(std::function<void()> onChange) {
  WriterLock lock(mu_);
  onChange_ = std::move(onChange);
}

}  // namespace calverin::desktop
