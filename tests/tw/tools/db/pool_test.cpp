// Pool limits and waiting, closing, interrupting a running statement
// through its context, and the text of lock errors.
#include <gtest/gtest.h>

#include <thread>

#include "db_fixture.h"
#include "tw/tools/db/builder.h"

namespace tw::db {
namespace {

using namespace std::chrono_literals;
using testing::OpenPool;
using testing::TempDir;

TEST(Pool, MaxOpenSerialisesBorrowers) {
  TempDir dir;
  auto opened = std::make_shared<std::atomic<int>>(0);
  // With one connection allowed, two threads must take turns; the counter shows how many
  // connections were ever opened.
  auto pool = OpenPool(dir.File("p.db"), 1, testing::AppPragmas(), opened);
  std::atomic<int> active{0}, most{0}, done{0};
  auto work = [&] {
    for (int i = 0; i < 20; ++i) {
      auto r = pool->WithConn(nullptr, [&](Conn& c) -> Result<> {
        int now = ++active;
        int seen = most.load();
        // Raises most to the largest value of active seen, retrying while another thread changes
        // it at the same moment.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(200us);  // widen the window for overlap
        auto r = c.ExecDirect("SELECT 1");
        --active;
        return r;
      });
      if (r) ++done;
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(done, 40);
  // The peak is 1, so no two borrowers ever held a connection at once, and the single connection
  // is reused and ends idle.
  EXPECT_EQ(most, 1);
  EXPECT_EQ(*opened, 1);
  EXPECT_EQ(pool->openConns(), 1);
  EXPECT_EQ(pool->idleConns(), 1);
}

TEST(Pool, WaitEndsWithTheContextOrClose) {
  TempDir dir;
  auto pool = OpenPool(dir.File("p.db"), 1);
  // Holding the only connection makes every later Acquire wait.
  auto held = pool->Acquire(nullptr);
  ASSERT_TRUE(held);

  auto [cctx, cancel] = context::WithCancel(Context::Background());
  auto [dctx, dcancel] = context::WithTimeout(Context::Background(), 20ms);
  struct Case {
    const Context* ctx;
    const Error* want;
  };
  const Case cases[] = {{&cctx, &context::Canceled()}, {&dctx, &context::DeadlineExceeded()}};
  for (const auto& c : cases) {
    std::optional<Result<std::unique_ptr<Conn>>> got;
    std::thread waiter([&] { got = pool->Acquire(c.ctx); });
    // The cancel may happen before the waiter reaches Acquire; either way Acquire should return
    // Canceled. The deadline case ends on its own after 20 ms.
    if (c.ctx == &cctx) cancel();
    waiter.join();
    ASSERT_FALSE(*got);
    EXPECT_TRUE(got->error().Is(*c.want)) << got->error().message();
  }
  // Also ends the timeout context, so nothing is left pending.
  dcancel();

  // Close wakes a borrower that waits without a context.
  std::optional<Result<std::unique_ptr<Conn>>> got;
  std::thread waiter([&] { got = pool->Acquire(nullptr); });
  // Close succeeds while a connection is still borrowed and wakes the waiter with the closed
  // error.
  ASSERT_TRUE(pool->Close());
  waiter.join();
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().message(), "sql: database is closed");

  // A connection released after Close is closed rather than kept, so the count drops to 0.
  pool->Release(std::move(*held));
  EXPECT_EQ(pool->openConns(), 0);
  auto after = Builder(pool).NewQuery("SELECT 1").Execute();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "sql: database is closed");
  EXPECT_FALSE(pool->Begin());
}

TEST(Pool, IdleConnectionsAreCappedAndExpire) {
  TempDir dir;
  auto opened = std::make_shared<std::atomic<int>>(0);
  auto pool = OpenPool(dir.File("p.db"), 0, testing::AppPragmas(), opened);
  // One idle connection at most: of the two released below, the second is closed.
  pool->SetMaxIdleConns(1);
  auto a = pool->Acquire(nullptr);
  auto b = pool->Acquire(nullptr);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(pool->openConns(), 2);
  pool->Release(std::move(*a));
  pool->Release(std::move(*b));
  EXPECT_EQ(pool->openConns(), 1);
  EXPECT_EQ(pool->idleConns(), 1);

  auto c = pool->Acquire(nullptr);  // the idle one
  ASSERT_TRUE(c);
  EXPECT_EQ(*opened, 2);
  // With a 1 ns idle limit and a 1 ms sleep, the released connection has expired before the next
  // Acquire. That Acquire opens a third connection, and the expired one is closed, so one stays
  // open.
  pool->SetConnMaxIdleTime(1ns);
  pool->Release(std::move(*c));
  std::this_thread::sleep_for(1ms);
  auto d = pool->Acquire(nullptr);  // the idle one expired: a new one
  ASSERT_TRUE(d);
  EXPECT_EQ(*opened, 3);
  EXPECT_EQ(pool->openConns(), 1);
  pool->Release(std::move(*d));
}

TEST(Pool, OpenFailureFreesTheSlot) {
  TempDir dir;
  // The directories do not exist, so every open fails.
  auto pool = OpenPool(dir.File("missing/dir/p.db"), 1);
  // A second attempt that fails instead of waiting shows the failed open did not keep the only
  // slot.
  for (int i = 0; i < 2; ++i) {
    auto c = pool->Acquire(nullptr);
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().message().find("unable to open database file"), std::string::npos);
  }
  EXPECT_EQ(pool->openConns(), 0);
}

// A statement that would run for a very long time stops when its context
// ends, with the context's error; the connection stays usable.
TEST(Interrupt, ContextStopsARunningStatement) {
  TempDir dir;
  auto pool = OpenPool(dir.File("p.db"), 1);
  Builder db(pool);
  // started() tells the test that the statement is running.
  static std::atomic<bool> started;
  // The function is registered on the pool's only connection, the one the long query will run on.
  ASSERT_TRUE(pool->WithConn(nullptr, [](Conn& c) -> Result<> {
    auto fn = [](sqlite3_context* ctx, int, sqlite3_value**) {
      started = true;
      sqlite3_result_int(ctx, 1);
    };
    if (sqlite3_create_function(c.handle(), "started", 0, SQLITE_UTF8, nullptr, fn, nullptr, nullptr)) {
      return Fail(c.LastError("create_function"));
    }
    return Ok();
  }));
  // Counts towards 10^11 rows, far longer than the test waits. started() runs as the first row is
  // produced.
  const std::string forever =
      "WITH RECURSIVE c(x) AS (SELECT started() UNION ALL SELECT x + 1 FROM c WHERE x < 100000000000) "
      "SELECT count(*) FROM c";
  struct Case {
    bool cancel;  // cancelled once running, or else past a deadline
    const Error* want;
    const char* text;
  };
  const Case cases[] = {
      {true, &context::Canceled(), "context canceled"},
      {false, &context::DeadlineExceeded(), "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    started = false;
    auto [ctx, cancel] = c.cancel ? context::WithCancel(Context::Background())
                                  : context::WithTimeout(Context::Background(), 300ms);
    std::thread canceller;
    if (c.cancel) {
      // Waits until the statement is really running, so the cancel interrupts it rather than
      // preventing it.
      canceller = std::thread([cancel = cancel] {
        while (!started) std::this_thread::sleep_for(1ms);
        cancel();
      });
    }
    auto r = db.NewQuery(forever).WithContext(ctx).Scalar();
    if (canceller.joinable()) canceller.join();
    if (c.cancel) {
      EXPECT_TRUE(started);  // (a deadline may in theory pass before the start)
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(*c.want));
    EXPECT_EQ(r.error().message(), c.text);

    // The interrupted connection must still run ordinary statements.
    auto after = db.NewQuery("SELECT 7").Scalar();
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(after->AsInt(), 7);
    // Already ended: fails before running.
    started = false;
    auto again = db.NewQuery(forever).WithContext(ctx).Scalar();
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().Is(*c.want));
    EXPECT_FALSE(started);
    cancel();
  }
}

// A writer that finds the database locked reports SQLite's words, which the
// application's retry loop looks for.
TEST(Locks, BusyWriterSaysDatabaseIsLocked) {
  TempDir dir;
  const auto path = dir.File("p.db");
  auto holder = OpenPool(path, 1);
  // Busy timeout 0: this pool's writes fail at once while holder's transaction keeps the write
  // lock, as the test expects.
  auto impatient = OpenPool(path, 1, testing::AppPragmas(0));
  ASSERT_TRUE(Builder(holder).CreateTable("t", {{"a", "INT"}}).Execute());
  auto tx = holder->Begin();
  ASSERT_TRUE(tx) << tx.error().message();

  auto ins = Builder(impatient).Insert("t", {{"a", 1}}).Execute();
  ASSERT_FALSE(ins);
  // The text is checked because the retry loop matches on SQLite's "database is locked" message.
  EXPECT_NE(ins.error().message().find("database is locked"), std::string::npos) << ins.error().message();
  auto begin = impatient->Begin();
  ASSERT_FALSE(begin);
  EXPECT_NE(begin.error().message().find("database is locked"), std::string::npos) << begin.error().message();
  // Readers are not blocked by the writer (WAL).
  EXPECT_TRUE(Builder(impatient).NewQuery("SELECT count(*) FROM t").Scalar());

  ASSERT_TRUE((*tx)->Commit());
  // After the commit releases the lock, the same insert succeeds.
  EXPECT_TRUE(Builder(impatient).Insert("t", {{"a", 1}}).Execute());
}

}  // namespace
}  // namespace tw::db
