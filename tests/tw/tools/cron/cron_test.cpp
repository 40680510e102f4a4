#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tw/tools/cron/cron.h"

using namespace tw::cron;
using namespace std::chrono;

namespace {

std::vector<std::string> Ids(const Cron& c) {
  std::vector<std::string> out;
  for (const auto& j : c.Jobs()) out.push_back(j->Id());
  return out;
}

system_clock::time_point At(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s);
}

}  // namespace

TEST(Cron, AddReplaceRemove) {
  Cron c;
  auto noop = [] {};
  ASSERT_TRUE(c.Add("a", "* * * * *", noop));
  ASSERT_TRUE(c.Add("b", "@hourly", noop));
  ASSERT_TRUE(c.Add("c", "0 0 * * *", noop));
  EXPECT_EQ(c.Total(), 3u);

  // Same id: replaced, moved to the end, with the new schedule.
  ASSERT_TRUE(c.Add("a", "*/5 * * * *", noop));
  EXPECT_EQ(Ids(c), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(c.Jobs().back()->Expression(), "*/5 * * * *");
  EXPECT_EQ(c.Jobs().front()->Expression(), "0 * * * *");
  EXPECT_EQ(c.Jobs().front()->MarshalJSON(), R"({"id":"b","expression":"0 * * * *"})");

  auto bad = c.Add("d", "* * *", noop);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "failed to add new cron job: invalid cron expression - must be a valid macro or to have exactly 5 space "
            "separated segments");
  auto nofn = c.Add("d", "* * * * *", nullptr);
  ASSERT_FALSE(nofn);
  EXPECT_EQ(nofn.error().message(), "failed to add new cron job: fn must be non-nil function");
  // A failed replacement keeps the old job.
  EXPECT_FALSE(c.Add("b", "bad", noop));
  EXPECT_EQ(c.Total(), 3u);

  // A snapshot is not affected by later changes.
  auto snapshot = c.Jobs();
  c.Remove("c");
  c.Remove("missing");
  EXPECT_EQ(Ids(c), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(snapshot.size(), 3u);
  c.RemoveAll();
  EXPECT_EQ(c.Total(), 0u);
}

TEST(Cron, DueJobsAreTheMatchingOnesInOrder) {
  Cron c;
  auto noop = [] {};
  c.MustAdd("every", "* * * * *", noop);
  c.MustAdd("quarter", "*/15 * * * *", noop);
  c.MustAdd("noonUTC", "0 12 * * *", noop);
  c.MustAdd("never", "0 0 31 2 *", noop);

  auto ids = [](const std::vector<JobPtr>& jobs) {
    std::vector<std::string> out;
    for (const auto& j : jobs) out.push_back(j->Id());
    return out;
  };
  EXPECT_EQ(ids(c.DueJobs(At(2026, 4, 1, 12, 0))), (std::vector<std::string>{"every", "quarter", "noonUTC"}));
  EXPECT_EQ(ids(c.DueJobs(At(2026, 4, 1, 12, 7, 59))), (std::vector<std::string>{"every"}));

  // The zone decides which wall-clock minute a tick is.
  c.SetTimezone(*Timezone::Load("+02:00"));
  EXPECT_EQ(ids(c.DueJobs(At(2026, 4, 1, 10, 0))), (std::vector<std::string>{"every", "quarter", "noonUTC"}));
  EXPECT_EQ(ids(c.DueJobs(At(2026, 4, 1, 12, 0))), (std::vector<std::string>{"every", "quarter"}));
}

TEST(Cron, ThrowingJobIsCaughtAndOthersStillRun) {
  Cron c;
  std::atomic<int> ran{0};
  c.MustAdd("boom", "* * * * *", [] { throw std::runtime_error("boom"); });
  c.MustAdd("ok1", "* * * * *", [&] { ++ran; });
  c.MustAdd("odd", "* * * * *", [] { throw 42; });
  c.MustAdd("ok2", "* * * * *", [&] { ++ran; });

  ::testing::internal::CaptureStderr();
  c.RunDue(At(2026, 1, 1, 0, 0));
  c.WaitJobs();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ran.load(), 2);
  EXPECT_NE(err.find("[FireAndForget] RECOVERED FROM PANIC: boom\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[FireAndForget] RECOVERED FROM PANIC: unknown exception\n"), std::string::npos) << err;

  // Running one job on demand reports the failure instead.
  auto r = c.Jobs().front()->Run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "boom");
  EXPECT_TRUE(c.Jobs()[1]->Run());
  EXPECT_EQ(ran.load(), 3);
}

TEST(Cron, StartsAtTheNextBoundary) {
  const auto interval = milliseconds(minutes(1));
  EXPECT_EQ(Cron::NextBoundary(At(2026, 1, 1, 12, 0, 30), interval), At(2026, 1, 1, 12, 1));
  EXPECT_EQ(Cron::NextBoundary(At(2026, 1, 1, 12, 0, 0), interval), At(2026, 1, 1, 12, 1));
  EXPECT_EQ(Cron::NextBoundary(At(2026, 1, 1, 12, 0, 59) + milliseconds(999), interval), At(2026, 1, 1, 12, 1));
  EXPECT_EQ(Cron::NextBoundary(At(2026, 1, 1, 23, 59, 1), interval), At(2026, 1, 2, 0, 0));
  EXPECT_EQ(Cron::NextBoundary(At(2026, 1, 1, 12, 3, 0), milliseconds(minutes(5))), At(2026, 1, 1, 12, 5));
}

TEST(Cron, StartStopAndTicking) {
  Cron c;
  EXPECT_EQ(c.Interval(), minutes(1));
  EXPECT_EQ(c.GetTimezone().Name(), "UTC");
  EXPECT_FALSE(c.HasStarted());
  c.Stop();  // stopping a stopped scheduler is harmless

  std::mutex mu;
  std::condition_variable cv;
  int ticks = 0;
  c.MustAdd("tick", "* * * * *", [&] {
    std::lock_guard lk(mu);
    ++ticks;
    cv.notify_all();
  });
  c.SetInterval(milliseconds(10));
  c.Start();
  EXPECT_TRUE(c.HasStarted());
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, seconds(30), [&] { return ticks >= 2; }));
  }
  c.SetInterval(milliseconds(20));  // restarts
  EXPECT_TRUE(c.HasStarted());
  c.Stop();
  EXPECT_FALSE(c.HasStarted());
  c.WaitJobs();
  int after;
  {
    std::lock_guard lk(mu);
    after = ticks;
  }
  // Stopped means no further tick, however long we look.
  c.RunDue(At(2026, 1, 1, 0, 0));  // but a manual run still works
  c.WaitJobs();
  std::lock_guard lk(mu);
  EXPECT_EQ(ticks, after + 1);
}

TEST(Cron, ConcurrentStartStopLeaveOneTickerOrNone) {
  Cron c;
  c.MustAdd("noop", "* * * * *", [] {});
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&c, i] {
      for (int k = 0; k < 50; ++k) {
        if ((k + i) % 3 == 0) c.Stop();
        else if ((k + i) % 3 == 1) c.Start();
        else c.SetInterval(milliseconds(1000 + k));
      }
    });
  }
  for (auto& t : threads) t.join();
  c.Start();
  EXPECT_TRUE(c.HasStarted());
  c.Stop();
  EXPECT_FALSE(c.HasStarted());
}
