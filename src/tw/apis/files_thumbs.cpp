/*
 * Sets the limits and does single-flight coordination for thumbnail generation. EnvThumbLimits
 * reads the environment once into a static. GenerateThumbOnce keeps a global map from key to
 * Flight; the first caller for a key leads, takes a Slots permit inside RunBlocking, runs the
 * work, then publishes the result on the Flight and erases the key. Other callers for the key poll
 * that Flight every 5 ms until it is done or their request ends. A request that comes after the
 * erase starts a new generation.
 */
#include "tw/apis/files_thumbs.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "tw/tools/filesystem/thumb.h"
#include "tw/tools/http/waiter.h"

namespace tw::apis {

namespace {

// Unset, empty, non-numeric, trailing characters, zero or negative all give the fallback; "8x" and
// "-1" both do.
int64_t EnvInt(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  if (!end || *end || n <= 0) return fallback;
  return n;
}

// A counting semaphore whose waits give up at a deadline or when the
// request's context ends.
class Slots {
 public:
  explicit Slots(int n) : free_(n) {}
  // Polls every 100 ms instead of waiting only for a notify, so a done context or a passed
  // deadline is noticed even when no permit is released.
  bool Acquire(const Context& ctx, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(mu_);
    while (free_ == 0) {
      if (ctx.Done() || std::chrono::steady_clock::now() >= deadline) return false;
      cv_.wait_for(lk, std::chrono::milliseconds(100));
    }
    --free_;
    return true;
  }
  void Release() {
    {
      std::lock_guard lk(mu_);
      ++free_;
    }
    // Notifies after unlocking, so the woken waiter can take the mutex at once.
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Permits left; never below zero because Acquire only decrements after seeing it above zero.
  int free_;
};

// Result of one generation: `done` is set once under `mu`, and `err` is read only after that.
struct Flight {
  std::mutex mu;
  bool done = false;
  std::optional<Error> err;
};

// Guards `flights` and is held only briefly, never during a generation.
std::mutex flightsMu;
std::map<std::string, std::shared_ptr<Flight>> flights;

}  // namespace

const ThumbLimits& EnvThumbLimits() {
  // A function-local static, so it is built once, thread-safely, on first call; later environment
  // changes are ignored. With 8 hardware threads and no TW_THUMBS_MAX_WORKERS the limit is 10.
  static const ThumbLimits limits{
      int(EnvInt("TW_THUMBS_MAX_WORKERS", int64_t(std::thread::hardware_concurrency()) + 2)),
      int(EnvInt("TW_THUMBS_MAX_WAIT", 60)),
      EnvInt("TW_THUMBS_MAX_SOURCE_PIXELS", filesystem::kDefaultMaxSourcePixels),
  };
  return limits;
}

Result<> GenerateThumbOnce(const http::Request& req, const std::string& key, std::function<Result<>()> generate) {
  // One permit pool for all keys, sized on first call.
  static Slots slots(EnvThumbLimits().maxWorkers);

  std::shared_ptr<Flight> flight;
  bool leader = false;
  {
    std::lock_guard lk(flightsMu);
    // operator[] inserts an empty pointer for a new key; the caller that finds it empty creates
    // the Flight and leads.
    auto& f = flights[key];
    if (!f) {
      f = std::make_shared<Flight>();
      leader = true;
    }
    flight = f;
  }

  if (leader) {
    std::optional<Error> err;
    http::RunBlocking(req, [&] {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(EnvThumbLimits().maxWaitSeconds);
      if (!slots.Acquire(req.context, deadline)) {
        err = Error("thumbnail generation: no worker became free in time");
        return;
      }
      Result<> r = Fail("thumbnail generation failed");
      try {
        r = generate();
      } catch (const std::exception& e) {
        r = Fail(std::string("thumbnail generation: ") + e.what());
      }
      // Reached whether generate returned or threw a std::exception, so a failed generation still
      // frees its permit.
      slots.Release();
      if (!r) err = r.error();
    });
    {
      // Published before the key is erased, so waiters that already hold this Flight see the
      // result after it leaves the map.
      std::lock_guard lk(flight->mu);
      flight->done = true;
      flight->err = err;
    }
    std::lock_guard lk(flightsMu);
    flights.erase(key);
    if (err) return Fail(*err);
    return Ok();
  }

  // Another request makes this thumbnail: wait for it without holding the
  // server thread.
  for (;;) {
    {
      std::lock_guard lk(flight->mu);
      if (flight->done) {
        if (flight->err) return Fail(*flight->err);
        return Ok();
      }
    }
    // SleepFor returns false once the request ends; this waiter then gives up while the leader
    // carries on.
    if (!http::SleepFor(req, std::chrono::milliseconds(5))) return Fail("thumbnail generation: the request ended");
  }
}

}  // namespace tw::apis
