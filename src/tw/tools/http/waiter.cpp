#include "tw/tools/http/waiter.h"

namespace tw::http {

bool SleepFor(const Request& req, std::chrono::steady_clock::duration d) {
  if (req.waiter) return req.waiter->SleepFor(req.context, d);
  return req.context.SleepFor(d);
}

void RunBlocking(const Request& req, std::function<void()> fn) {
  if (req.waiter) return req.waiter->RunBlocking(std::move(fn));
  fn();
}

}  // namespace tw::http
