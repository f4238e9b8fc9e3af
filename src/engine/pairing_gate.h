// Pairing changes against claims in flight.
//
// Pair and Unpair run one at a time: a change begins once no other runs, waited for with
// the request's context, and no lock is held across their I/O. While one runs no claim
// starts. Unpair also waits for the claims already in flight, and the gate counts the jobs
// they leased until each is in the queue or dropped, so that every job a claim leased is
// counted before the check that refuses unpairing with jobs pending.
//
// Thread-safety: safe for concurrent use. Its lock guards only its own counters and is
// never held while the caller works, so it comes before or after any other lock.
#pragma once

#include <cstdint>
#include <optional>

#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"

namespace calverin::engine {

class PairingGate {
 public:
  // A pairing change in progress, until destroyed.
  class Change {
   public:
    Change(Change&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    Change& operator=(Change&&) = delete;
    Change(const Change&) = delete;
    ~Change();

   private:
    friend class PairingGate;
    explicit Change(PairingGate* gate) : gate_(gate) {}
    PairingGate* gate_;
  };

  // A claim in flight, until it leaves (or is destroyed, which leaves with no jobs).
  class Claim {
   public:
    Claim(Claim&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    Claim& operator=(Claim&&) = delete;
    Claim(const Claim&) = delete;
    ~Claim() { Leave(0); }
    // The claim came back with `leased` jobs, which count as held until ReleaseLeased.
    void Leave(int64_t leased);

   private:
    friend class PairingGate;
    explicit Claim(PairingGate* gate) : gate_(gate) {}
    PairingGate* gate_;
  };

  // Waits within ctx until no other change runs, then begins one. With `drainClaims`, also
  // waits for the claims in flight to leave. The context's error when it ends first;
  // nothing has begun then.
  Result<Change> BeginChange(const Context& ctx, bool drainClaims);
  // A claim may start; nullopt while a change runs.
  std::optional<Claim> EnterClaim();
  // `n` of the jobs claims brought back went into the queue or were dropped.
  void ReleaseLeased(int64_t n);
  // Jobs that claims brought back and that are not in the queue yet.
  int64_t LeasedNotQueued() const;

 private:
  void endChange();
  void leaveClaim(int64_t leased);

  mutable Mutex mu_;
  CondVar cv_;
  bool changing_ GUARDED_BY(mu_) = false;
  int claimsInFlight_ GUARDED_BY(mu_) = 0;
  int64_t leasedNotQueued_ GUARDED_BY(mu_) = 0;
};

}  // namespace calverin::engine
