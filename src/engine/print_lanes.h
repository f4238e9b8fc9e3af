// The jobs waiting to print, one lane per printer, and the workers that print them.
//
// Each printer's jobs wait in a first-in, first-out lane of their own, and a lane is
// served by one worker at a time: a printer gets its jobs in claim order, one after the
// other, and a worker never waits behind another printer. A printer that stops taking data
// holds the one worker that is writing to it and nothing else; the other lanes go on with
// the other workers. Workers are shared by all lanes and serve the lanes in the order
// they got a job to print. The pool starts with a few workers and grows by one whenever a
// lane has a job while every worker is busy with another lane, so that printers stuck on
// their writes never leave the healthy ones without a worker; it never shrinks.
//
// Thread-safety: every operation is safe to call from any thread. The lock is held only
// for the lanes' bookkeeping, never while a worker runs a job; so callers may hold their
// own locks around Size and Room.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"
#include "model/records.h"

namespace calverin::engine {

class PrintLanes {
 public:
  using Work = std::function<void(model::PrintJob)>;

  // Each lane holds at most `laneCapacity` jobs; the pool has `minWorkers` to begin with and
  // at most `maxWorkers`.
  PrintLanes(size_t laneCapacity, int minWorkers, int maxWorkers);
  PrintLanes(const PrintLanes&) = delete;
  PrintLanes& operator=(const PrintLanes&) = delete;
  // Closes the lanes and waits for the workers.
  ~PrintLanes();

  // Starts the workers; each runs `work` on the jobs it takes. Once; jobs queued before
  // wait for it.
  void Start(Work work);

  enum class Pushed { kQueued, kDuplicate };
  // Queues a job in its printer's lane, waiting while that lane is full. A job whose id is
  // already in the lane, waiting or in progress, is not queued again (kDuplicate): the cloud
  // hands a job out again when its lease runs out while it waits here. Fails with the
  // context's error when it ends first, or "queue closed" once the lanes are closed.
  Result<Pushed> Push(const Context& ctx, model::PrintJob job);
  // Queues without waiting; false when the lane is full, the job is already in it, or the
  // lanes are closed.
  bool TryPush(model::PrintJob job);

  // Jobs waiting in all lanes (not those a worker holds).
  size_t Size() const;
  // Free places in a printer's lane.
  size_t Room(uint64_t printerID) const;
  // Workers in the pool.
  int Workers() const;

  // Takes no more jobs. The workers still run every job already queued, then end.
  void Close();
  // Returns once every worker has ended (after Close).
  void Wait();

 private:
  struct Lane {
    std::deque<model::PrintJob> jobs;
    bool held = false;     // a worker runs one of its jobs
    uint64_t heldJob = 0;  // that job's id
  };

  void serve();
  // A lane just became takeable. Wakes a free worker, and starts one more when there are
  // fewer free workers than takeable lanes.
  void wakeLocked() REQUIRES(mu_);
  void spawnLocked() REQUIRES(mu_);
  size_t roomLocked(uint64_t printerID) const REQUIRES(mu_);

  const size_t laneCapacity_;
  const int minWorkers_;
  const int maxWorkers_;

  mutable Mutex mu_;
  CondVar takeable_;  // a lane has a job and no worker, or the lanes closed
  CondVar room_;      // a lane lost a job, or the lanes closed
  std::unordered_map<uint64_t, Lane> lanes_ GUARDED_BY(mu_);
  // Lanes with a job and no worker, in the order they became so.
  std::deque<uint64_t> takeableLanes_ GUARDED_BY(mu_);
  size_t queued_ GUARDED_BY(mu_) = 0;
  int idle_ GUARDED_BY(mu_) = 0;  // workers not running a job (waiting, or about to)
  int workerCount_ GUARDED_BY(mu_) = 0;
  bool started_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  // Set by Start before the first worker runs, read-only from then on.
  Work work_;
  std::vector<std::thread> workers_ GUARDED_BY(mu_);  // not yet joined
};

}  // namespace calverin::engine
