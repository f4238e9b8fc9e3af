#include "desktop/state.h"

#include <mutex>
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
    std::unique_lock lock(mu_);
    const bool changed = SnapshotChanged(snapshot_, snapshot);
    snapshot_ = std::move(snapshot);
    if (!changed) return false;
    notify = onChange_;
  }
  if (notify) notify();
  return true;
}

model::ServiceSnapshot AppState::CurrentSnapshot() const {
  std::shared_lock lock(mu_);
  return snapshot_;
}

std::string AppState::LangCode() const {
  std::shared_lock lock(mu_);
  return langCode_;
}

locale::Translator AppState::Translator() const {
  std::shared_lock lock(mu_);
  return translator_;
}

void AppState::SetLanguage(std::string_view code) {
  std::unique_lock lock(mu_);
  langCode_ = std::string(code);
  translator_.code = locale::Normalize(code);
}

void AppState::SetOnChange(std::function<void()> onChange) {
  std::unique_lock lock(mu_);
  onChange_ = std::move(onChange);
}

}  // namespace calverin::desktop
