// Waiter: how request handlers wait (timers) and offload blocking work
// without holding the server thread they run on. The server gives every
// request one; outside a server the free functions below block instead.
#pragma once

#include <chrono>
#include <functional>

#include "tw/tools/context/context.h"
#include "tw/tools/http/request.h"

namespace tw::http {

class Waiter {
 public:
  virtual ~Waiter() = default;
  // Waits for `d`; false when `ctx` ended first (or had already ended).
  virtual bool SleepFor(const Context& ctx, std::chrono::steady_clock::duration d) = 0;
  // Runs `fn` on the blocking pool and resumes here once it has returned.
  // An exception thrown by `fn` is thrown again here.
  virtual void RunBlocking(std::function<void()> fn) = 0;
};

// Gives the calling thread a lower scheduling priority (nice 10), once per
// thread: the blocking pool calls it, so that CPU-heavy work such as
// password hashing yields the cores to the event loops and fast requests
// keep their latency while it runs.
void LowerThreadPriority();

// Waits for `d` or until the request's context ends; false in the latter case.
bool SleepFor(const Request& req, std::chrono::steady_clock::duration d);
// Runs blocking work (password hashing, slow statements, outbound calls)
// off the server thread.
void RunBlocking(const Request& req, std::function<void()> fn);

}  // namespace tw::http
