// Short-lived background tasks of the desktop program (operator actions, update checks),
// each on a thread of its own, all ended together when the program quits.
//
// Thread-safety: Start may be called from any thread; Stop from one thread, not from a task.
#pragma once

#include <functional>

#include "core/context.h"
#include "core/task_group.h"

namespace calverin::desktop {

// Starts a task; the context it gets ends when the program quits.
using Spawn = std::function<void(std::function<void(const Context&)>)>;

class Background {
 public:
  Background() : root_(WithCancel(Context::Background())) {}
  ~Background() { Stop(); }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Starts fn on a thread of its own; after Stop it does not run.
  void Start(std::function<void(const Context&)> fn);
  // Ends every task's context and waits for the tasks. Every task is bounded (requests
  // end with their context), so this returns promptly.
  void Stop();
  // The context the tasks get: for long-lived tasks started elsewhere (the poller).
  const Context& context() const { return root_.ctx; }
  // Start as a Spawn.
  Spawn spawner() {
    return [this](std::function<void(const Context&)> fn) { Start(std::move(fn)); };
  }

 private:
  ContextWithCancel root_;
  TaskGroup tasks_;
};

}  // namespace calverin::desktop
