#include "desktop/background.h"

#include <utility>

namespace calverin::desktop {

void Background::Start(std::function<void(const Context&)> fn) {
  Context ctx = root_.ctx;
  // A refused start (the program is quitting, or no thread to give) drops the task: it
  // would have found its context ended anyway.
  (void)tasks_.Spawn([ctx, fn = std::move(fn)] {
    if (!ctx.Done()) fn(ctx);
  });
}

void Background::Stop() {
  root_.cancel();
  tasks_.Wait();
}

}  // namespace calverin::desktop
