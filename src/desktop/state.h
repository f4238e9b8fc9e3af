// The desktop program's shared state: the last service snapshot and the interface language.
//
// The poller and the operator actions write the snapshot from their own threads; the UI
// thread reads copies of it to build pages and the tray. A snapshot that differs from the
// stored one in its publication time, its service flag or its last error counts as a change
// and is reported through the change callback, which the program uses to post a rebuild to
// the UI thread. Other differences are stored silently: the service stamps a new time on
// everything it publishes, so the three fields are enough to notice real news without
// rebuilding the window every two seconds.
//
// The language is chosen on the UI thread and read by background tasks (the poller's
// "service not responding" text), so it lives under the same lock and is read as a whole.
//
// Thread-safety: every method may be called from any thread. The lock is never held while
// the change callback runs.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/mutex.h"
#include "locale/catalog.h"
#include "model/records.h"

namespace calverin::desktop {

// The three-field change test: publication time, service flag and last error.
bool SnapshotChanged(const model::ServiceSnapshot& before, const model::ServiceSnapshot& after);

class AppState {
 public:
  // `onChange` runs on the thread that stored a changed snapshot, after the lock is released.
  explicit AppState(std::function<void()> onChange = {});

  // Stores the snapshot in full; returns whether it passed the change test (and the change
  // callback ran).
  bool SetSnapshot(model::ServiceSnapshot snapshot);
  // A copy of the stored snapshot (zero-valued until the first store).
  model::ServiceSnapshot CurrentSnapshot() const;

  // The language as the operator chose it (the stored preference, normalised at start).
  std::string LangCode() const;
  // The translator for the chosen language.
  locale::Translator Translator() const;
  // Sets the chosen language; the translator follows with the normalised code.
  void SetLanguage(std::string_view code);

  void SetOnChange(std::function<void()> onChange);

 private:
  mutable SharedMutex mu_;
  model::ServiceSnapshot snapshot_ GUARDED_BY(mu_);
  std::string langCode_ GUARDED_BY(mu_) = "en";
  locale::Translator translator_ GUARDED_BY(mu_);
  std::function<void()> onChange_ GUARDED_BY(mu_);
};

}  // namespace calverin::desktop
