// The application's scheduler: started by the serve event, stopped when
// the bootstrap is cleared, and the daily database upkeep job.
#include <gtest/gtest.h>

#include <filesystem>

#include "test_app.h"

using namespace tw;
using namespace tw::core;
using tw::testing::TestApp;

TEST(AppCron, ServeStartsAndBootstrapClearStops) {
  TestApp t;
  EXPECT_FALSE(t->Cron().HasStarted());
  // Defaults: a one-minute tick, evaluated in UTC.
  EXPECT_EQ(t->Cron().Interval(), std::chrono::minutes(1));
  EXPECT_EQ(t->Cron().GetTimezone().Name(), "UTC");

  ServeEvent serve;
  // Triggering the serve hook directly starts the scheduler without running a server.
  serve.app = t.app.get();
  ASSERT_TRUE(t->OnServe().Trigger(serve));
  EXPECT_TRUE(t->Cron().HasStarted());

  ASSERT_TRUE(t->ClearBootstrap());
  EXPECT_FALSE(t->Cron().HasStarted());
}

TEST(AppCron, DBOptimizeCheckpointsBothDatabases) {
  TestApp t;
  auto jobs = t->Cron().Jobs();
  // The upkeep job is found by its id; "0 0 * * *" runs it daily at midnight.
  auto it = std::find_if(jobs.begin(), jobs.end(), [](const auto& j) { return j->Id() == "__twDBOptimize__"; });
  ASSERT_NE(it, jobs.end());
  EXPECT_EQ((*it)->Expression(), "0 0 * * *");

  tw::testing::CreateDemoTable(*t);
  // Fifty inserts, plus a table created in the auxiliary database, leave pages in both -wal files;
  // the checks below confirm both are non-empty.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(t->NonconcurrentDB().NewQuery("INSERT INTO demo (id, title) VALUES ('r" + std::to_string(i) + "', 'x')")
                    .Execute());
  }
  ASSERT_TRUE(t->AuxNonconcurrentDB().NewQuery("CREATE TABLE aux_demo (v TEXT)").Execute());
  const auto dir = std::filesystem::path(t->DataDir());
  ASSERT_GT(std::filesystem::file_size(dir / "data.db-wal"), 0u);
  ASSERT_GT(std::filesystem::file_size(dir / "auxiliary.db-wal"), 0u);

  auto r = (*it)->Run();
  ASSERT_TRUE(r) << r.error().message();
  // After the job runs, both WAL files are empty, so it checkpoints and truncates each database's
  // log.
  EXPECT_EQ(std::filesystem::file_size(dir / "data.db-wal"), 0u);
  EXPECT_EQ(std::filesystem::file_size(dir / "auxiliary.db-wal"), 0u);

  // Without databases the job does nothing (and does not crash).
  ASSERT_TRUE(t->ClearBootstrap());
  EXPECT_TRUE((*it)->Run());
}
