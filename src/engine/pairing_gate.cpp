/*
 * Serialises pairing changes and counts claims with one mutex and one condition variable, shared
 * by waiters for a free slot and waiters for claims to drain. Change and Claim are move-only
 * tokens whose destructors give back what they hold.
 */
#include "engine/pairing_gate.h"

namespace calverin::engine {

PairingGate::Change::~Change() {
  if (gate_ != nullptr) gate_->endChange();
}

void PairingGate::Claim::Leave(int64_t leased) {
  if (gate_ == nullptr) return;
  gate_->leaveClaim(leased);
  // Makes the destructor's Leave(0) a no-op, so a claim is counted out once.
  gate_ = nullptr;
}

Result<PairingGate::Change> PairingGate::BeginChange(const Context& ctx, bool drainClaims) {
  auto wake = ctx.OnDone([this] {
    MutexLock lock(mu_);
    cv_.NotifyAll();
  });
  MutexLock lock(mu_);
  while (changing_ && !ctx.Done()) cv_.Wait(lock);
  if (changing_) return Err(*ctx.Err());
  changing_ = true;
  if (!drainClaims) return Change(this);
  // A claim takes at most its own time limit; no new one starts meanwhile.
  while (claimsInFlight_ > 0 && !ctx.Done()) cv_.Wait(lock);
  if (claimsInFlight_ == 0) return Change(this);
  // The slot was already taken, so it is given back and other waiting changes are woken.
  changing_ = false;
  cv_.NotifyAll();
  return Err(*ctx.Err());
}

void PairingGate::endChange() {
  {
    MutexLock lock(mu_);
    changing_ = false;
  }
  cv_.NotifyAll();
}

std::optional<PairingGate::Claim> PairingGate::EnterClaim() {
  MutexLock lock(mu_);
  if (changing_) return std::nullopt;
  ++claimsInFlight_;
  return Claim(this);
}

void PairingGate::leaveClaim(int64_t leased) {
  {
    MutexLock lock(mu_);
    // Both counters move under one lock, so a change that sees no claims in flight also sees their
    // leased jobs.
    --claimsInFlight_;
    leasedNotQueued_ += leased;
  }
  cv_.NotifyAll();
}

void PairingGate::ReleaseLeased(int64_t n) {
  MutexLock lock(mu_);
  leasedNotQueued_ -= n;
}

int64_t PairingGate::LeasedNotQueued() const {
  MutexLock lock(mu_);
  return leasedNotQueued_;
}

}  // namespace calverin::engine
