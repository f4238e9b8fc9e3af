#include "engine/print_lanes.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace calverin::engine {

PrintLanes::PrintLanes(size_t laneCapacity, int minWorkers, int maxWorkers)
    : laneCapacity_(laneCapacity == 0 ? 1 : laneCapacity),
      minWorkers_(minWorkers < 1 ? 1 : minWorkers),
      maxWorkers_(maxWorkers < minWorkers_ ? minWorkers_ : maxWorkers) {}

PrintLanes::~PrintLanes() {
  Close();
  Wait();
}

void PrintLanes::Start(Work work) {
  MutexLock lock(mu_);
  if (started_) return;
  work_ = std::move(work);
  started_ = true;
  for (int i = 0; i < minWorkers_; ++i) spawnLocked();
  takeable_.NotifyAll();
}

Result<PrintLanes::Pushed> PrintLanes::Push(const Context& ctx, model::PrintJob job) {
  auto wake = ctx.OnDone([this] {
    MutexLock lock(mu_);
    room_.NotifyAll();
  });
  MutexLock lock(mu_);
  const uint64_t id = job.printerID;
  while (!closed_ && roomLocked(id) == 0 && !ctx.Done()) room_.Wait(lock);
  if (closed_) return Err("queue closed");
  if (roomLocked(id) == 0) return Err(*ctx.Err());
  Lane& lane = lanes_[id];
  const auto same = [&](const model::PrintJob& queued) { return queued.id == job.id; };
  if ((lane.held && lane.heldJob == job.id) || std::any_of(lane.jobs.begin(), lane.jobs.end(), same)) {
    return Pushed::kDuplicate;
  }
  lane.jobs.push_back(std::move(job));
  ++queued_;
  if (!lane.held && lane.jobs.size() == 1) {
    takeableLanes_.push_back(id);
    wakeLocked();
  }
  return Pushed::kQueued;
}

bool PrintLanes::TryPush(model::PrintJob job) {
  if (Room(job.printerID) == 0) return false;
  auto pushed = Push(Context::Background(), std::move(job));
  return pushed && *pushed == Pushed::kQueued;
}

size_t PrintLanes::Size() const {
  MutexLock lock(mu_);
  return queued_;
}

size_t PrintLanes::Room(uint64_t printerID) const {
  MutexLock lock(mu_);
  return roomLocked(printerID);
}

size_t PrintLanes::roomLocked(uint64_t printerID) const {
  auto it = lanes_.find(printerID);
  const size_t used = it == lanes_.end() ? 0 : it->second.jobs.size();
  return used >= laneCapacity_ ? 0 : laneCapacity_ - used;
}

int PrintLanes::Workers() const {
  MutexLock lock(mu_);
  return workerCount_;
}

void PrintLanes::Close() {
  {
    MutexLock lock(mu_);
    closed_ = true;
  }
  takeable_.NotifyAll();
  room_.NotifyAll();
}

void PrintLanes::Wait() {
  for (;;) {
    std::vector<std::thread> ending;
    {
      MutexLock lock(mu_);
      if (workers_.empty()) return;
      ending.swap(workers_);
    }
    for (auto& t : ending) t.join();
  }
}

void PrintLanes::serve() {
  MutexLock lock(mu_);
  // Counted free (idle_) from its start, so that lanes arriving meanwhile do not start
  // more workers than they need.
  for (;;) {
    while (takeableLanes_.empty() && !closed_) takeable_.Wait(lock);
    // Closed with nothing takeable: the jobs still queued are in lanes whose workers take
    // them next.
    if (takeableLanes_.empty()) {
      --idle_;
      return;
    }
    const uint64_t id = takeableLanes_.front();
    takeableLanes_.pop_front();
    --idle_;
    // Element references of an unordered_map survive other insertions; a held lane is
    // never erased by anyone else.
    Lane& lane = lanes_[id];
    lane.held = true;
    lane.heldJob = lane.jobs.front().id;
    model::PrintJob job = std::move(lane.jobs.front());
    lane.jobs.pop_front();
    --queued_;
    room_.NotifyAll();

    lock.Unlock();
    work_(std::move(job));
    lock.Lock();

    ++idle_;
    lane.held = false;
    if (lane.jobs.empty()) {
      lanes_.erase(id);
    } else {
      // Behind the lanes already waiting: one printer's backlog does not keep a worker
      // from the others.
      takeableLanes_.push_back(id);
      wakeLocked();
    }
  }
}

void PrintLanes::wakeLocked() {
  takeable_.NotifyOne();
  if (!started_ || closed_ || workerCount_ >= maxWorkers_) return;
  if (takeableLanes_.size() > static_cast<size_t>(idle_)) spawnLocked();
}

void PrintLanes::spawnLocked() {
  try {
    workers_.emplace_back([this] { serve(); });
    ++workerCount_;
    ++idle_;
  } catch (const std::system_error&) {
    // No thread to spare: the workers there are share the lanes.
  }
}

}  // namespace calverin::engine
