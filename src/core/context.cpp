/*
 * Implements cancellation as a tree of shared states. Derive makes a child, hooks it into its
 * parent through OnDone and sets a timer when its own deadline comes first. A cancel, the timer
 * and the parent's end all lead to End, which records the first reason, wakes sleepers and then
 * runs the callbacks one by one on the calling thread, ending the children in turn. Handles own a
 * state; timers and parent callbacks refer to it weakly.
 */
#include "core/context.h"

#include <map>
#include <thread>

#include "core/mutex.h"
#include "core/timer.h"

namespace calverin {
namespace internal {

struct ContextState {
  Mutex mu;
  CondVar cv;
  bool background = false;  // set before the state is shared, never changed
  bool done GUARDED_BY(mu) = false;
  std::optional<Error> err GUARDED_BY(mu);
  std::optional<SteadyClock::time_point> deadline GUARDED_BY(mu);
  std::map<unsigned long long, std::function<void()>> callbacks GUARDED_BY(mu);
  unsigned long long nextId GUARDED_BY(mu) = 1;
  // The callback running right now and its thread, so a registration being released from
  // another thread can wait for it.
  unsigned long long firingId GUARDED_BY(mu) = 0;
  std::thread::id firingThread GUARDED_BY(mu);
  // This context's own hooks: in its parent, and in the timer thread.
  DoneRegistration parentRegistration;
  TimerService::Id timerId GUARDED_BY(mu) = 0;

  // No one else holds the state by now, so timerId is read without the mutex.
  ~ContextState() {
    if (timerId != 0) TimerService::Get().Cancel(timerId);
  }

  void End(Error reason) {
    TimerService::Id timer;
    {
      MutexLock lock(mu);
      // The first reason stands: a cancel after the deadline leaves err as it was.
      if (done) return;
      done = true;
      err = std::move(reason);
      timer = timerId;
    }
    cv.NotifyAll();
    if (timer != 0) TimerService::Get().Cancel(timer);
    // With done set, OnDone adds nothing more, so the map only shrinks. The lowest id goes first,
    // which is the order of registration. Each callback leaves the map before it runs, and
    // firingId then tells Release that it is under way.
    for (;;) {
      std::function<void()> fn;
      {
        MutexLock lock(mu);
        if (callbacks.empty()) {
          firingId = 0;
          break;
        }
        auto it = callbacks.begin();
        firingId = it->first;
        firingThread = std::this_thread::get_id();
        fn = std::move(it->second);
        callbacks.erase(it);
      }
      fn();
      {
        MutexLock lock(mu);
        firingId = 0;
      }
      cv.NotifyAll();
    }
  }
};

}  // namespace internal

using internal::ContextState;

// Drops the callback held so far, waiting if it is running elsewhere, before taking over the
// other's. The source keeps id 0, for which Release does nothing.
DoneRegistration& DoneRegistration::operator=(DoneRegistration&& other) noexcept {
  if (this != &other) {
    Release();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void DoneRegistration::Release() {
  if (id_ == 0) return;
  const auto id = id_;
  id_ = 0;
  auto state = state_.lock();
  state_.reset();
  if (!state) return;
  MutexLock lock(state->mu);
  if (state->callbacks.erase(id) > 0) return;
  // Waits while another thread runs this callback. The thread check keeps a callback that releases
  // its own registration, as when it drops the last reference to a child, from waiting for itself
  // forever.
  while (state->firingId == id && state->firingThread != std::this_thread::get_id()) {
    state->cv.Wait(lock);
  }
}

struct ContextFactory {
  static ContextWithCancel Derive(const Context& parent,
                                  std::optional<SteadyClock::time_point> deadline) {
    auto state = std::make_shared<ContextState>();
    const auto& p = parent.state_;
    std::optional<SteadyClock::time_point> parentDeadline;
    {
      MutexLock lock(p->mu);
      parentDeadline = p->deadline;
    }
    {
      MutexLock lock(state->mu);
      // A tie goes to the parent. Under a parent due in 5 s, asking for 10 s gives 5 s and no
      // timer; asking for 3 s keeps 3 s and sets one.
      if (parentDeadline && (!deadline || *parentDeadline <= *deadline)) {
        // The parent ends first; this context inherits its deadline and needs no timer.
        state->deadline = parentDeadline;
        deadline.reset();
      } else {
        state->deadline = deadline;
      }
    }
    if (!p->background) {
      std::weak_ptr<ContextState> weak = state;
      std::weak_ptr<ContextState> weakParent = p;
      // If the parent has already ended, this runs at once and the child starts out ended with the
      // parent's reason. A strong capture of the child would keep it alive in the parent's map,
      // and one of the parent would make a cycle.
      state->parentRegistration = Context(p).OnDone([weak, weakParent] {
        auto child = weak.lock();
        auto parentState = weakParent.lock();
        if (!child || !parentState) return;
        Error reason = Error::Cancelled();
        {
          MutexLock lock(parentState->mu);
          if (parentState->err) reason = *parentState->err;
        }
        child->End(std::move(reason));
      });
    }
    if (deadline) {
      if (SteadyClock::now() >= *deadline) {
        state->End(Error::DeadlineExceeded());
      } else {
        std::weak_ptr<ContextState> weak = state;
        const auto id = internal::TimerService::Get().Schedule(*deadline, [weak] {
          if (auto s = weak.lock()) s->End(Error::DeadlineExceeded());
        });
        MutexLock lock(state->mu);
        if (!state->done) {
          state->timerId = id;
        } else {
          // The state ended before this lock was taken, when End found no timerId to cancel.
          internal::TimerService::Get().Cancel(id);
        }
      }
    }
    return ContextWithCancel{Context(state), CancelFunc(state)};
  }
};

Context Context::Background() {
  static const std::shared_ptr<ContextState> root = [] {
    auto s = std::make_shared<ContextState>();
    s->background = true;
    return s;
  }();
  return Context(root);
}

bool Context::Done() const {
  MutexLock lock(state_->mu);
  return state_->done;
}

std::optional<Error> Context::Err() const {
  MutexLock lock(state_->mu);
  return state_->err;
}

Status Context::Check() const {
  auto err = Err();
  if (err) return calverin::Err(std::move(*err));
  return OkStatus();
}

std::optional<SteadyClock::time_point> Context::Deadline() const {
  MutexLock lock(state_->mu);
  return state_->deadline;
}

std::optional<SteadyClock::duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  return *d - SteadyClock::now();
}

bool Context::Sleep(SteadyClock::duration d) const { return SleepUntil(SteadyClock::now() + d); }

bool Context::SleepUntil(SteadyClock::time_point t) const {
  MutexLock lock(state_->mu);
  while (!state_->done) {
    // The condition variable is also signalled after each callback, so a wake-up alone proves
    // nothing. When time runs out, done is read once more, and a context that ended at that moment
    // still gives false.
    if (!state_->cv.WaitUntil(lock, t)) return !state_->done;
  }
  return false;
}

void Context::Wait() const {
  MutexLock lock(state_->mu);
  while (!state_->done) state_->cv.Wait(lock);
}

DoneRegistration Context::OnDone(std::function<void()> fn) const {
  if (state_->background) return {};
  {
    MutexLock lock(state_->mu);
    if (!state_->done) {
      const auto id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(fn));
      return DoneRegistration(state_, id);
    }
  }
  // End sets done under the same mutex, so a callback is either in the map for End to run or run
  // here, not both. It runs unlocked because it may lock this state itself, as Derive's does.
  fn();
  return {};
}

void CancelFunc::operator()() const {
  if (state_) state_->End(Error::Cancelled());
}

ContextWithCancel WithCancel(const Context& parent) {
  return ContextFactory::Derive(parent, std::nullopt);
}

ContextWithCancel WithDeadline(const Context& parent, SteadyClock::time_point deadline) {
  return ContextFactory::Derive(parent, deadline);
}

ContextWithCancel WithTimeout(const Context& parent, SteadyClock::duration timeout) {
  return ContextFactory::Derive(parent, SteadyClock::now() + timeout);
}

}  // namespace calverin
