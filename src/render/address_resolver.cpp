/*
 * Turns a blocking host lookup into one its caller can abandon: a detached thread and the waiting
 * caller meet in mutex-guarded shared state, where either the answer or the context's end wakes
 * the caller.
 */
#include "render/address_resolver.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace calverin::render {

namespace {

// What the helper thread and the waiting caller share; the helper may outlive the caller.
struct PendingLookup {
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;  // guarded by mu
  std::optional<Result<std::vector<IPAddress>>> result;  // guarded by mu
};

class SystemResolver final : public Resolver {
 public:
  Result<std::vector<IPAddress>> LookupIP(const Context& ctx, std::string_view host) override {
    RETURN_IF_ERROR(ctx.Check());
    auto pending = std::make_shared<PendingLookup>();
    // Owns a copy of the name, since the caller's view may be gone while an abandoned lookup still
    // runs.
    std::thread([pending, name = std::string(host)] {
      auto result = lookupHostBlocking(name);
      std::lock_guard lock(pending->mu);
      pending->result = std::move(result);
      pending->finished = true;
      pending->cv.notify_all();
    }).detach();

    bool ended = false;
    // Registered before this thread locks mu, which the callback takes itself; destroyed after the
    // lock but before `ended`, which it refers to.
    auto registration = ctx.OnDone([pending, &ended] {
      std::lock_guard lock(pending->mu);
      ended = true;
      pending->cv.notify_all();
    });
    std::unique_lock lock(pending->mu);
    pending->cv.wait(lock, [&] { return pending->finished || ended; });
    // An answer wins even if the context ended too.
    if (pending->finished) return std::move(*pending->result);
    lock.unlock();
    return Err(*ctx.Err());
  }
};

}  // namespace

std::shared_ptr<Resolver> NewSystemResolver() { return std::make_shared<SystemResolver>(); }

}  // namespace calverin::render
