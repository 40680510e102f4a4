// An in-process scheduler of named jobs on cron expressions. It ticks once
// per interval (one minute by default), aligned to multiples of the
// interval since the Unix epoch, reads the clock in its time zone (UTC by
// default) and starts every due job in its own thread, so jobs never hold
// up the ticker or each other. A job that throws is caught and logged.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tw/tools/cron/schedule.h"
#include "tw/tools/cron/timezone.h"
#include "tw/tools/errors/error.h"

namespace tw::cron {

using JobFunc = std::function<void()>;

class Job {
 public:
  Job(std::string id, cron::Schedule schedule, JobFunc fn)
      : id_(std::move(id)), schedule_(std::move(schedule)), fn_(std::move(fn)) {}

  const std::string& Id() const { return id_; }
  const std::string& Expression() const { return schedule_.Expression(); }
  const cron::Schedule& Schedule() const { return schedule_; }
  // Calls the function, if any, in the calling thread; an exception it
  // throws comes back as an error.
  Result<> Run() const;
  // {"id": ..., "expression": ...}
  std::string MarshalJSON() const;

 private:
  std::string id_;
  cron::Schedule schedule_;
  JobFunc fn_;
};

using JobPtr = std::shared_ptr<const Job>;

class Cron {
 public:
  Cron();
  // Stops the ticker and waits for the jobs still running.
  ~Cron();
  Cron(const Cron&) = delete;
  Cron& operator=(const Cron&) = delete;

  // Changes the tick interval (not positive: ignored); a running scheduler
  // restarts with it.
  void SetInterval(std::chrono::milliseconds interval);
  std::chrono::milliseconds Interval() const;
  void SetTimezone(Timezone tz);
  Timezone GetTimezone() const;

  // Replaces a job with the same id, or appends; the job goes last.
  Result<> Add(std::string id, std::string_view expression, JobFunc fn);
  // Add that aborts the process on failure (for fixed system jobs).
  void MustAdd(std::string id, std::string_view expression, JobFunc fn);
  void Remove(std::string_view id);
  void RemoveAll();
  size_t Total() const;
  // A copy of the list, in order.
  std::vector<JobPtr> Jobs() const;

  // Stops any running schedule, waits for the next multiple of the
  // interval, runs the jobs due then and at every tick after.
  void Start();
  // Cancels a pending start or stops the ticker. Running jobs go on.
  void Stop();
  bool HasStarted() const;

  // The jobs due at `t` in list order (what one tick runs).
  std::vector<JobPtr> DueJobs(std::chrono::system_clock::time_point t) const;
  // Starts each job due at `t` in its own thread.
  void RunDue(std::chrono::system_clock::time_point t);
  // Blocks until every job started by RunDue has returned.
  void WaitJobs();

  // The first tick after `now`: now + interval, truncated to a multiple of
  // the interval.
  static std::chrono::system_clock::time_point NextBoundary(std::chrono::system_clock::time_point now,
                                                            std::chrono::milliseconds interval);

 private:
  struct Ticker;
  void Launch(JobPtr job);
  void StopLocked();

  std::mutex controlMu_;  // serialises Start and Stop

  mutable std::shared_mutex jobsMu_;
  std::vector<JobPtr> jobs_;

  mutable std::mutex stateMu_;  // interval, zone and the ticker
  std::chrono::milliseconds interval_{std::chrono::minutes(1)};
  Timezone tz_ = Timezone::UTC();
  std::shared_ptr<Ticker> ticker_;

  std::mutex runningMu_;
  std::condition_variable runningCv_;
  size_t running_ = 0;
};

}  // namespace tw::cron
