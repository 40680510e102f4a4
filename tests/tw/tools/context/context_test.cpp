#include <gtest/gtest.h>

#include <thread>

#include "tw/tools/context/context.h"

using namespace std::chrono_literals;
using namespace tw::context;

TEST(Context, CancelPropagatesToChildren) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithTimeout(parent, 1h);
  int called = 0;
  child.OnCancel([&] { called++; });
  EXPECT_FALSE(child.Done());
  cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err()->Is(Canceled()));
  EXPECT_EQ(called, 1);
  cancelChild();
  EXPECT_EQ(called, 1);
  EXPECT_FALSE(Context::Background().Done());
}

TEST(Context, DeadlineEndsSleepAndNeverOutlivesParent) {
  auto [parent, cancel] = WithTimeout(Context::Background(), 30ms);
  auto [child, cancelChild] = WithTimeout(parent, 1h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  EXPECT_FALSE(child.SleepFor(10s));
  EXPECT_TRUE(child.Err()->Is(DeadlineExceeded()));
  cancel();
  cancelChild();
}

TEST(Context, SleepWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = Clock::now();
  EXPECT_FALSE(ctx.SleepFor(10s));
  EXPECT_LT(Clock::now() - start, 5s);
  t.join();
}
