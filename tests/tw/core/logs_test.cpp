// The application logger against a real auxiliary database: entries stored
// as `_logs` rows in batches, nothing lost when the databases close, the
// logs settings (level, retention, size limits) and the log queries.
// Writes are forced with Flush or ClearBootstrap, never waited for.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "test_app.h"
#include "tw/core/log.h"
#include "tw/tools/console/console.h"
#include "tw/tools/json/json.h"
#include "tw/tools/security/random.h"
#include "tw/tools/validation/errors.h"

namespace tw::core {
namespace {

using testing::CreateLogsTable;
using testing::TestApp;
namespace bj = boost::json;

// The raw column texts are kept, so data is compared exactly as stored rather than re-serialized.
struct StoredLog {
  int64_t level;
  std::string message;
  std::string data;
};

std::vector<StoredLog> AllLogs(App& app) {
  // rowid follows insertion order, so the messages come out in the order they were logged.
  auto rows = app.LogQuery().OrderBy({"rowid"}).All();
  EXPECT_TRUE(rows) << rows.error().message();
  std::vector<StoredLog> out;
  if (rows) {
    for (auto& r : *rows) out.push_back({r.Int("level"), r.Text("message"), r.Text("data")});
  }
  return out;
}

std::vector<std::string> Messages(App& app) {
  std::vector<std::string> out;
  for (auto& l : AllLogs(app)) out.push_back(l.message);
  return out;
}

int64_t CountLogs(App& app) {
  // The count is read over the concurrent aux connection. It returns -1 on failure, so the
  // mismatch shows beside the query error.
  auto n = app.AuxConcurrentDB().NewQuery("SELECT COUNT(*) FROM _logs").Scalar();
  EXPECT_TRUE(n) << n.error().message();
  return n ? n->AsInt() : -1;
}

// A row written directly, with a chosen time.
void InsertLog(App& app, int64_t level, std::string message, types::DateTime created) {
  // The logger is bypassed so created can be any time, including past ones for retention tests.
  // The 15-character lowercase alphanumeric id matches the shape of logger ids.
  Log l;
  l.id = security::PseudorandomStringWithAlphabet(15, "abcdefghijklmnopqrstuvwxyz0123456789");
  l.level = level;
  l.message = std::move(message);
  l.created = created;
  auto r = app.AuxSave(l);
  ASSERT_TRUE(r) << r.error().message();
}

// Changes are applied to a clone and then saved. Saving the logs settings has side effects on
// stored rows, which several tests check.
template <class F>
void SaveSettings(App& app, F change) {
  auto s = app.Settings().Clone();
  change(*s);
  auto r = app.Save(*s);
  ASSERT_TRUE(r) << r.error().message();
}

types::DateTime Ago(std::chrono::milliseconds d) { return types::DateTime::Now().Add(-d); }

class LogsTest : public ::testing::Test {
 protected:
  // Each fixture test starts with the table present. Otherwise entries would go to standard error
  // instead of rows.
  void SetUp() override { CreateLogsTable(*app); }
  TestApp app;
};

TEST_F(LogsTest, EntriesReachTheTable) {
  // Warn is stored as level 4. An Error attribute is stored as its message text, and a Group
  // becomes a nested object, with attribute order kept.
  app->Logger().Warn("Something failed", {{"error", Error("disk full")},
                                          {"count", 3},
                                          logger::Group("request", {{"method", "GET"}})});
  app->LogsHandler().Flush();

  auto rows = app->LogQuery().All();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  auto log = Log::FromRow(rows->front());
  ASSERT_TRUE(log) << log.error().message();
  EXPECT_TRUE(std::regex_match((*log)->id, std::regex("[a-z0-9]{15}"))) << (*log)->id;
  EXPECT_EQ((*log)->level, 4);
  EXPECT_EQ((*log)->message, "Something failed");
  EXPECT_EQ(json::Serialize((*log)->data), R"({"error":"disk full","count":3,"request":{"method":"GET"}})");
  const auto created = rows->front().Text("created");
  // created is stored as text with millisecond precision and a trailing Z, in the format the
  // LogsStats hour grouping reads.
  EXPECT_TRUE(std::regex_match(created, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}Z)"))) << created;
  // The stored time must be within a minute of now.
  EXPECT_LE(std::abs(types::DateTime::Now().UnixMilli() - (*log)->created.UnixMilli()), 60000);
}

// A full batch of 200 goes to the table at once and the rest with the
// flush; batches that pile up during a burst share a transaction.
TEST_F(LogsTest, FullBatchesAtOnceBurstsTogether) {
  // The model hook counts rows per committed transaction. The writer runs apart from the test
  // thread, which polls below, so the shared state is guarded by mu.
  std::mutex mu;
  std::vector<int> perTx;  // rows of each committed transaction
  TxAppInfo* current = nullptr;
  int rows = 0;
  app->OnModelCreate({kLogsTable}).BindFunc([&](ModelEvent& e) -> Result<> {
    std::lock_guard lk(mu);
    // A change of TxInfo marks a new transaction. OnComplete records its row count, and current is
    // reset to nullptr so a reused TxInfo address still counts as new.
    if (e.app->TxInfo() != current) {
      current = e.app->TxInfo();
      rows = 0;
      e.app->TxInfo()->OnComplete([&](const auto&) -> Result<> {
        std::lock_guard lk(mu);
        perTx.push_back(rows);
        current = nullptr;
        return Ok();
      });
    }
    ++rows;
    return e.Next();
  });
  auto txSizes = [&] {
    std::lock_guard lk(mu);
    return perTx;
  };

  for (int i = 0; i < 250; ++i) app->Logger().Info("entry " + std::to_string(i));
  // The loop polls up to 200 × 10 ms = 2 s for the first automatic commit, without forcing
  // anything.
  for (int i = 0; i < 200 && txSizes().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Of 250 entries, the full batch of 200 is written on its own. The remaining 50 wait for Flush.
  EXPECT_EQ(txSizes(), (std::vector<int>{200}));  // before any flush
  app->LogsHandler().Flush();
  EXPECT_EQ(txSizes(), (std::vector<int>{200, 50}));

  for (int i = 0; i < 4000; ++i) app->Logger().Info("burst " + std::to_string(i));
  app->LogsHandler().Flush();
  auto sizes = txSizes();
  int burst = 0;
  // Every size after the first two belongs to the burst. 4000 entries make 20 batches of 200, so
  // fewer than 20 transactions shows batches were merged.
  for (size_t i = 2; i < sizes.size(); ++i) burst += sizes[i];
  EXPECT_EQ(burst, 4000);
  EXPECT_LT(sizes.size() - 2, 20u) << "a burst of 20 batches was written one transaction per batch";
  // The total is 250 from the first round plus 4000 from the burst.
  EXPECT_EQ(CountLogs(*app), 4250);
}

// Closing the databases writes what is buffered first; entries logged
// while they are closed are not stored.
TEST_F(LogsTest, ClearBootstrapWritesEverythingLeft) {
  // 450 entries are two full batches plus 50 left in the buffer, all of which ClearBootstrap must
  // write.
  for (int i = 0; i < 450; ++i) app->Logger().Info("entry " + std::to_string(i));
  ASSERT_TRUE(app->ClearBootstrap());
  // This entry is logged while the databases are closed. The count of 450 after the new Bootstrap
  // shows it was dropped, not queued.
  app->Logger().Error("while closed");
  ASSERT_TRUE(app->Bootstrap());
  app->LogsHandler().Flush();
  EXPECT_EQ(CountLogs(*app), 450);
  auto msgs = Messages(*app);
  // Checking the first and last messages shows nothing was lost at either end and order was kept.
  EXPECT_EQ(msgs.front(), "entry 0");
  EXPECT_EQ(msgs.back(), "entry 449");
}

TEST_F(LogsTest, EntriesBeforeTheNextBootstrapAreKeptAcrossRestarts) {
  app->Logger().Info("first run");
  // Destroying the App without ClearBootstrap still writes the buffered entry.
  app.app.reset();  // destroyed while bootstrapped: the writer still drains
  core::BaseAppConfig cfg;
  // The second App opens the same data folder, whose `_logs` already exists from SetUp.
  cfg.DataDir = (app.dir / "data").string();
  app.app = std::make_unique<App>(cfg);
  ASSERT_TRUE(app->Bootstrap());
  EXPECT_EQ(Messages(*app), (std::vector<std::string>{"first run"}));
}

// The stored sets in the cases below imply the levels: Debug below 0, Info from 0 up to below 4,
// Warn at 4, and Error at 8.
struct LevelCase {
  const char* name;
  bool dev;
  int64_t minLevel;
  std::vector<std::string> stored;
};

class LogsLevelTest : public ::testing::TestWithParam<LevelCase> {};

// The stored levels follow logs.minLevel; development mode echoes every
// entry to the console but still stores only those at or above it.
TEST_P(LogsLevelTest, MinLevel) {
  const auto& c = GetParam();
  // The console echo goes to a temporary file. The app lives in the inner block so it is destroyed
  // before stdout is restored.
  std::FILE* echo = std::tmpfile();
  console::RedirectStdout(echo);

  core::BaseAppConfig cfg;
  cfg.IsDev = c.dev;
  {
    TestApp app(cfg);
    CreateLogsTable(*app);
    SaveSettings(*app, [&](Settings& s) { s.logs.minLevel = c.minLevel; });
    app->Logger().Debug("debug");
    app->Logger().Info("info");
    app->Logger().Warn("warn");
    app->Logger().Error("error");
    app->LogsHandler().Flush();
    EXPECT_EQ(Messages(*app), c.stored) << c.name;
  }
  console::RedirectStdout(nullptr);

  std::rewind(echo);
  std::stringstream printed;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, echo)) printed.write(buf, std::streamsize(n));
  std::fclose(echo);
  // The echo line reads "DEBUG debug". The debug entry is never stored at these minimum levels, so
  // its echo alone shows the dev mode console output.
  const bool echoed = printed.str().find("DEBUG debug") != std::string::npos;
  EXPECT_EQ(echoed, c.dev) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, LogsLevelTest,
                         ::testing::Values(LevelCase{"default", false, 0, {"info", "warn", "error"}},
                                           LevelCase{"warnings", false, 4, {"warn", "error"}},
                                           LevelCase{"debug", false, -4, {"debug", "info", "warn", "error"}},
                                           LevelCase{"dev default", true, 0, {"info", "warn", "error"}},
                                           LevelCase{"dev errors", true, 8, {"error"}}),
                         [](const auto& info) {
                           // Parameter names may hold only letters, digits and underscores, so
                           // spaces become '_'.
                           std::string n = info.param.name;
                           for (auto& ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return n;
                         });

TEST_F(LogsTest, RaisingMinLevelDeletesLowerRows) {
  // Debug is below the default minimum level of 0, so three rows are stored.
  app->Logger().Debug("not stored");
  app->Logger().Info("info");
  app->Logger().Warn("warn");
  app->Logger().Error("error");
  app->LogsHandler().Flush();
  ASSERT_EQ(CountLogs(*app), 3);

  // Raising minLevel deletes rows already stored below it, not only future entries.
  SaveSettings(*app, [](Settings& s) { s.logs.minLevel = 4; });
  EXPECT_EQ(Messages(*app), (std::vector<std::string>{"warn", "error"}));
}

// maxDays 0 switches storing off: a save empties the table and nothing is
// written afterwards.
TEST_F(LogsTest, MaxDaysZeroStoresNothing) {
  app->Logger().Info("before");
  app->LogsHandler().Flush();
  ASSERT_EQ(CountLogs(*app), 1);

  // Saving maxDays 0 empties the table at once.
  SaveSettings(*app, [](Settings& s) { s.logs.maxDays = 0; });
  EXPECT_EQ(CountLogs(*app), 0);
  app->Logger().Error("after");
  app->LogsHandler().Flush();
  EXPECT_EQ(CountLogs(*app), 0);

  // With maxDays 1 storing resumes. Neither "before" nor "after" returns.
  SaveSettings(*app, [](Settings& s) { s.logs.maxDays = 1; });
  app->Logger().Error("on again");
  app->LogsHandler().Flush();
  EXPECT_EQ(Messages(*app), (std::vector<std::string>{"on again"}));
}

// A settings reload drops the rows older than maxDays days and keeps the
// rest.
TEST_F(LogsTest, SettingsReloadDropsOldRows) {
  using std::chrono::days;
  using std::chrono::hours;
  InsertLog(*app, 0, "ten days", Ago(days(10)));
  InsertLog(*app, 0, "three days", Ago(days(3)));
  InsertLog(*app, 0, "an hour", Ago(hours(1)));
  // With maxDays 2 the ten-day and three-day rows are removed and the hour-old row stays.
  SaveSettings(*app, [](Settings& s) { s.logs.maxDays = 2; });
  EXPECT_EQ(Messages(*app), (std::vector<std::string>{"an hour"}));
}

// DeleteOldLogs compares the stored text: rows at or before the instant
// go, later ones stay.
TEST_F(LogsTest, DeleteOldLogsBoundary) {
  auto t = types::DateTime::Now();
  // Rows 1 ms apart, stored at millisecond precision, still differ as text, which is what the
  // comparison uses.
  InsertLog(*app, 0, "before", t.Add(std::chrono::milliseconds(-1)));
  InsertLog(*app, 0, "at", t);
  InsertLog(*app, 0, "after", t.Add(std::chrono::milliseconds(1)));
  ASSERT_TRUE(app->DeleteOldLogs(t));
  EXPECT_EQ(Messages(*app), (std::vector<std::string>{"after"}));
}

TEST_F(LogsTest, CleanupJob) {
  cron::JobPtr job;
  for (auto& j : app->Cron().Jobs()) {
    // The cleanup job is found by its fixed id among all registered cron jobs.
    if (j->Id() == "__twLogsCleanup__") job = j;
  }
  ASSERT_TRUE(job);
  // The job runs at minute 0 of every sixth hour.
  EXPECT_EQ(job->Expression(), "0 */6 * * *");

  InsertLog(*app, 8, "six days", Ago(std::chrono::days(6)));
  InsertLog(*app, 8, "four days", Ago(std::chrono::days(4)));  // kept: maxDays is 5
  // Run executes the job immediately, removing the six-day-old row.
  ASSERT_TRUE(job->Run());
  EXPECT_EQ(Messages(*app), (std::vector<std::string>{"four days"}));
}

TEST_F(LogsTest, LogsStatsGroupsByHour) {
  auto at = [](const char* text) { return *types::DateTime::Parse(text); };
  // a, b and c fall in the same hour (b at its last millisecond), d in the next hour, and e in the
  // same hour one day later, so grouping keeps the date as well.
  InsertLog(*app, 0, "a", at("2026-01-02 10:00:00.000Z"));
  InsertLog(*app, 8, "b", at("2026-01-02 10:59:59.999Z"));
  InsertLog(*app, 0, "c", at("2026-01-02 10:30:00.000Z"));
  InsertLog(*app, 8, "d", at("2026-01-02 11:00:00.000Z"));
  InsertLog(*app, 0, "e", at("2026-01-03 10:15:00.000Z"));

  // LogsStats gives no order, so items are sorted by their hour text before comparing.
  auto sorted = [](std::vector<LogsStatsItem> items) {
    std::sort(items.begin(), items.end(), [](auto& a, auto& b) { return a.date < b.date; });
    return items;
  };
  auto all = app->LogsStats();
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(sorted(*all), (std::vector<LogsStatsItem>{{3, "2026-01-02 10:00:00"},
                                                      {1, "2026-01-02 11:00:00"},
                                                      {1, "2026-01-03 10:00:00"}}));

  // The expression limits which rows are counted. The level 8 rows b and d fall in different
  // hours.
  auto errors = app->LogsStats(db::NewExp("[[level]] >= {:level}", {{"level", 8}}));
  ASSERT_TRUE(errors) << errors.error().message();
  EXPECT_EQ(sorted(*errors), (std::vector<LogsStatsItem>{{1, "2026-01-02 10:00:00"}, {1, "2026-01-02 11:00:00"}}));
}

TEST_F(LogsTest, FindLogById) {
  app->Logger().Info("find me", {{"k", "v"}});
  app->LogsHandler().Flush();
  auto id = app->AuxConcurrentDB().NewQuery("SELECT id FROM _logs").Scalar();
  ASSERT_TRUE(id);

  auto found = app->FindLogById(id->AsText());
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ((*found)->message, "find me");
  EXPECT_EQ(json::Serialize((*found)->data), R"({"k":"v"})");
  // A row loaded by FindLogById is not a new model.
  EXPECT_FALSE((*found)->IsNew());

  auto missing = app->FindLogById("nosuchid1234567");
  ASSERT_FALSE(missing);
  // An unknown id fails with db::ErrNoRows rather than an empty model.
  EXPECT_TRUE(missing.error().Is(db::ErrNoRows())) << missing.error().message();
}

TEST_F(LogsTest, LongMessagesAndLargeAttributesAreCut) {
  SaveSettings(*app, [](Settings& s) { s.logs.maxDataSize = 100; });
  // The message keeps 8000 of 9000 characters. With maxDataSize 100, "big" (200 characters) does
  // not fit, and cutting stops there, so "after" is dropped too even though it is small, and the
  // marker is added.
  app->Logger().Info(std::string(9000, 'm'), {{"small", 1}, {"big", std::string(200, 'x')}, {"after", 2}});
  app->Logger().Info("fits", {{"small", 1}});
  app->LogsHandler().Flush();

  auto logs = AllLogs(*app);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].message, std::string(8000, 'm'));
  EXPECT_EQ(logs[0].data, R"({"small":1,"__tw_truncated__":true})");
  // An entry under the limit is stored unchanged, without the marker.
  EXPECT_EQ(logs[1].data, R"({"small":1})");
}

TEST_F(LogsTest, ValidationErrorsAreStoredAsTheirMap) {
  validation::Errors errs;
  errs.Set("name", validation::FieldError{"validation_required", "cannot be blank"});
  // Validation errors wrapped by Errorf are stored as an object. "data" holds the field map with
  // the message capitalised and ending in a period, and "raw" holds the full error text.
  app->Logger().Error("Failed to save", {{"error", Errorf("saving: {}", validation::ToError(errs))}});
  app->LogsHandler().Flush();
  auto logs = AllLogs(*app);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].data,
            R"({"error":{"data":{"name":{"code":"validation_required","message":"Cannot be blank."}},)"
            R"("raw":"saving: name: cannot be blank."}})");
}

// A folder without `_logs` yet: the entries go to standard error instead of
// failing row by row.
TEST(LogsNoTableTest, EntriesGoToStandardError) {
  TestApp app;
  ::testing::internal::CaptureStderr();
  // Without `_logs` the entry is printed as "LEVEL message key=value" on standard error, and no
  // write failure is reported.
  app->Logger().Warn("no table yet", {{"k", 1}});
  app->LogsHandler().Flush();
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("WARN no table yet k=1"), std::string::npos) << err;
  EXPECT_EQ(err.find("Failed to write log"), std::string::npos) << err;
}

TEST(LogDataLimitTest, LimitLogData) {
  // The limit counts bytes of the serialized JSON: {"a":1} is 7 bytes and fits a limit of 7.
  // Members are kept from the front until one does not fit, and the marker replaces the rest.
  struct Case {
    const char* name;
    bj::object data;
    size_t limit;
    const char* want;
  } cases[] = {
      {"fits", {{"a", 1}, {"b", "xy"}}, 100, R"({"a":1,"b":"xy"})"},
      {"exactly the limit", {{"a", 1}}, 7, R"({"a":1})"},
      {"leading members kept", {{"a", 1}, {"b", std::string(50, 'x')}, {"c", 2}}, 60,
       R"({"a":1,"__tw_truncated__":true})"},
      {"nothing fits", {{"b", std::string(50, 'x')}}, 30, R"({"__tw_truncated__":true})"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(json::Serialize(LimitLogData(c.data, c.limit)), c.want) << c.name;
  }
}

// Ids follow the entries' times, so rows are appended to the key index.
TEST(LogIdTest, OrderedByTimeAndUnique) {
  auto t = std::chrono::system_clock::now();
  std::set<std::string> seen;
  std::string prev;
  for (int i = 0; i < 1000; ++i) {
    // Ten ids share each millisecond. Ordering is checked between the first ids of consecutive
    // milliseconds, while the set checks that all 1000 are distinct.
    auto id = NewLogId(t + std::chrono::milliseconds(i / 10));
    ASSERT_TRUE(std::regex_match(id, std::regex("[a-z0-9]{15}"))) << id;
    if (i % 10 == 0) {
      EXPECT_LT(prev, id);
      prev = id;
    }
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(LogDataLimitTest, CutUTF8) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abcdef", 3, "abc"},
      {"ab\xC3\xA9", 3, "ab"},             // é would be cut in half
      {"ab\xC3\xA9", 4, "ab\xC3\xA9"},
      {"\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC"},  // €€
  };
  // max counts bytes, and the cut moves back to a character boundary. "ab" plus the two-byte é at
  // 3 gives "ab", and two three-byte characters at 5 keep one.
  for (auto& c : cases) EXPECT_EQ(CutUTF8(c.in, c.max), c.want) << c.in << " " << c.max;
}

}  // namespace
}  // namespace tw::core
