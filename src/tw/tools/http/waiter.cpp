#include "tw/tools/http/waiter.h"

#include <sys/resource.h>
#include <unistd.h>

namespace tw::http {

void LowerThreadPriority() {
  thread_local bool lowered = false;
  if (lowered) return;
  lowered = true;
  // Best effort: a failure leaves the thread at its normal priority.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
}

bool SleepFor(const Request& req, std::chrono::steady_clock::duration d) {
  if (req.waiter) return req.waiter->SleepFor(req.context, d);
  return req.context.SleepFor(d);
}

void RunBlocking(const Request& req, std::function<void()> fn) {
  if (req.waiter) return req.waiter->RunBlocking(std::move(fn));
  fn();
}

}  // namespace tw::http
