/*
 * Keeps a list of cron jobs under a shared mutex and runs them from a ticker thread that wakes at
 * wall-clock boundaries aligned to the interval. At each boundary the jobs due at that moment, in
 * the configured timezone, are collected, and each is launched on its own detached thread. A
 * running counter lets the destructor wait for those threads. Start replaces any ticker, and
 * SetInterval restarts a running one.
 */
#include "tw/tools/cron/cron.h"

#include <execinfo.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "tw/tools/json/json.h"

namespace tw::cron {

namespace {

// The calling thread's stack as text, at most `limit` bytes.
std::string StackText(size_t limit) {
  // At most 64 frames are taken. When symbol names cannot be produced, raw addresses are printed
  // instead, and the text is cut to limit bytes.
  void* frames[64];
  int n = backtrace(frames, 64);
  std::string out;
  char** names = backtrace_symbols(frames, n);
  for (int i = 0; i < n && out.size() < limit; ++i) {
    out += names ? names[i] : fmt::format("{}", frames[i]);
    out += '\n';
  }
  std::free(names);
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace

// ---------------------------------------------------------------- Job

Result<> Job::Run() const {
  // An empty function counts as a successful run. A thrown exception becomes the error: a
  // std::exception keeps its message, and anything else gets a fixed text.
  if (!fn_) return Ok();
  try {
    fn_();
  } catch (const std::exception& e) {
    return Fail(e.what());
  } catch (...) {
    return Fail("unknown exception");
  }
  return Ok();
}

std::string Job::MarshalJSON() const {
  std::string out = "{\"id\":";
  json::AppendString(out, id_);
  out += ",\"expression\":";
  json::AppendString(out, Expression());
  out += '}';
  return out;
}

// ---------------------------------------------------------------- Cron

struct Cron::Ticker {
  std::mutex m;
  std::condition_variable cv;
  bool stop = false;
  std::thread thread;
};

Cron::Cron() = default;

// Stop joins the ticker first so no new runs start; WaitJobs then holds destruction until running
// jobs finish, since their completion touches this object.
Cron::~Cron() {
  Stop();
  WaitJobs();
}

void Cron::SetInterval(std::chrono::milliseconds interval) {
  // Intervals of zero or less are ignored; a running ticker is replaced so the new interval
  // applies at once.
  if (interval.count() <= 0) return;
  bool restart = false;
  {
    std::lock_guard lk(stateMu_);
    interval_ = interval;
    restart = ticker_ != nullptr;
  }
  if (restart) Start();
}

std::chrono::milliseconds Cron::Interval() const {
  std::lock_guard lk(stateMu_);
  return interval_;
}

void Cron::SetTimezone(Timezone tz) {
  std::lock_guard lk(stateMu_);
  tz_ = std::move(tz);
}

Timezone Cron::GetTimezone() const {
  std::lock_guard lk(stateMu_);
  return tz_;
}

// A job with the same id is replaced, and the new one goes to the end of the list; a parse error
// is wrapped with context.
Result<> Cron::Add(std::string id, std::string_view expression, JobFunc fn) {
  if (!fn) return Fail("failed to add new cron job: fn must be non-nil function");
  auto schedule = Schedule::Parse(expression);
  if (!schedule) return Fail(Errorf("failed to add new cron job: {}", schedule.error()));
  auto job = std::make_shared<const Job>(std::move(id), std::move(*schedule), std::move(fn));

  std::unique_lock lk(jobsMu_);
  std::erase_if(jobs_, [&](const JobPtr& j) { return j->Id() == job->Id(); });
  jobs_.push_back(std::move(job));
  return Ok();
}

// On failure it prints the error and aborts the process.
void Cron::MustAdd(std::string id, std::string_view expression, JobFunc fn) {
  if (auto r = Add(std::move(id), expression, std::move(fn)); !r) {
    std::fprintf(stderr, "fatal: %s\n", r.error().message().c_str());
    std::abort();
  }
}

void Cron::Remove(std::string_view id) {
  std::unique_lock lk(jobsMu_);
  std::erase_if(jobs_, [&](const JobPtr& j) { return j->Id() == id; });
}

void Cron::RemoveAll() {
  std::unique_lock lk(jobsMu_);
  jobs_.clear();
}

size_t Cron::Total() const {
  std::shared_lock lk(jobsMu_);
  return jobs_.size();
}

std::vector<JobPtr> Cron::Jobs() const {
  std::shared_lock lk(jobsMu_);
  return jobs_;
}

// Rounds now + interval down to a multiple of interval since the epoch, which gives the first
// boundary strictly after now. With 60000 ms, 12:00:30.5 gives 12:01:00, and exactly 12:00:00 also
// gives 12:01:00.
std::chrono::system_clock::time_point Cron::NextBoundary(std::chrono::system_clock::time_point now,
                                                         std::chrono::milliseconds interval) {
  using namespace std::chrono;
  const auto n = duration_cast<milliseconds>((now + interval).time_since_epoch());
  return system_clock::time_point(duration_cast<system_clock::duration>(n - n % interval));
}

// controlMu_ serialises starts and stops, and the old ticker is stopped and joined before the new
// one begins. The thread owns a shared_ptr to its Ticker, so that state lives on after ticker_ is
// cleared or the thread is detached.
void Cron::Start() {
  std::lock_guard control(controlMu_);
  StopLocked();
  std::lock_guard lk(stateMu_);
  auto t = std::make_shared<Ticker>();
  const auto interval = interval_;
  t->thread = std::thread([this, t, interval] {
    auto next = NextBoundary(std::chrono::system_clock::now(), interval);
    while (true) {
      {
        std::unique_lock wait(t->m);
        // Returns once stop is set; otherwise the thread wakes at next.
        if (t->cv.wait_until(wait, next, [&] { return t->stop; })) return;
      }
      RunDue(next);
      next += interval;
      // After a suspend or a clock jump the missed ticks are skipped.
      if (auto now = std::chrono::system_clock::now(); now >= next || next - now > 2 * interval) {
        // Realigns when next has already passed or lies more than two intervals ahead, as after
        // the clock moves back.
        next = NextBoundary(now, interval);
      }
    }
  });
  ticker_ = std::move(t);
}

void Cron::Stop() {
  std::lock_guard control(controlMu_);
  StopLocked();
}

// ticker_ is taken out under stateMu_ first, so HasStarted reports false at once. stop is set
// under the ticker's own mutex so the wait predicate cannot miss it.
void Cron::StopLocked() {
  std::shared_ptr<Ticker> t;
  {
    std::lock_guard lk(stateMu_);
    t = std::move(ticker_);
  }
  if (!t) return;
  {
    std::lock_guard lk(t->m);
    t->stop = true;
  }
  t->cv.notify_all();
  if (t->thread.joinable()) {
    if (t->thread.get_id() == std::this_thread::get_id()) {
      t->thread.detach();  // stopped from a tick of its own: it returns at its next wait
    } else {
      t->thread.join();
    }
  }
}

bool Cron::HasStarted() const {
  std::lock_guard lk(stateMu_);
  return ticker_ != nullptr;
}

std::vector<JobPtr> Cron::DueJobs(std::chrono::system_clock::time_point t) const {
  // The timezone is read once per tick and the matching jobs are copied out under a shared lock,
  // so jobs launch after the lock is released.
  const Moment m = NewMoment(t, GetTimezone());
  std::vector<JobPtr> due;
  std::shared_lock lk(jobsMu_);
  for (const auto& j : jobs_) {
    if (j->Schedule().IsDue(m)) due.push_back(j);
  }
  return due;
}

void Cron::RunDue(std::chrono::system_clock::time_point t) {
  for (auto& job : DueJobs(t)) Launch(std::move(job));
}

// The counter rises before the thread exists, so WaitJobs cannot return between launch and start.
// Each run gets its own detached thread, so a slow job overlaps later ticks. A failed run is
// reported on stderr with the job thread's stack at the time of reporting.
void Cron::Launch(JobPtr job) {
  {
    std::lock_guard lk(runningMu_);
    ++running_;
  }
  const std::string id = job->Id();
  auto done = [this] {
    std::lock_guard lk(runningMu_);
    --running_;
    runningCv_.notify_all();  // under the lock: the scheduler may be destroyed right after
  };
  try {
    std::thread([job = std::move(job), done] {
      if (auto r = job->Run(); !r) {
        std::string msg = fmt::format("[FireAndForget] RECOVERED FROM PANIC: {}\n{}", r.error().message(),
                                      StackText(2048));
        std::fwrite(msg.data(), 1, msg.size(), stderr);
      }
      done();
    }).detach();
  } catch (const std::system_error& e) {
    // No thread to be had (resource limits): this run of the job is lost.
    std::string msg = fmt::format("cron: failed to start job {}: {}\n", id, e.what());
    std::fwrite(msg.data(), 1, msg.size(), stderr);
    // Balances the earlier increment when no thread could be made.
    done();
  }
}

// Returns once every run launched so far has finished.
void Cron::WaitJobs() {
  std::unique_lock lk(runningMu_);
  runningCv_.wait(lk, [&] { return running_ == 0; });
}

}  // namespace tw::cron
