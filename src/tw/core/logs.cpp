// The application logger: a batching handler whose writer thread stores the
// entries as `_logs` rows of the auxiliary database (200 per transaction,
// and whatever is buffered every 3 seconds), started at bootstrap and
// drained before the databases close; the development console echo; the
// logs settings (level, retention) applied on every settings reload; and
// the 6-hourly retention job.
#include <chrono>
#include <ctime>
#include <mutex>

#include <sqlite3.h>

#include "tw/core/app.h"
#include "tw/core/app_internal.h"
#include "tw/core/log.h"
#include "tw/tools/console/console.h"
#include "tw/tools/json/json.h"
#include "tw/tools/logger/data.h"

namespace tw::core {

namespace {

constexpr const char* kFlushBeforeStopId = "__twAppLoggerFlushBeforeStop__";
constexpr const char* kOnSettingsReloadId = "__twAppLoggerOnSettingsReload__";
constexpr const char* kLogsCleanupJobId = "__twLogsCleanup__";
constexpr const char* kLogsCleanupSchedule = "0 */6 * * *";

// In development mode every entry reaches the handler (and the console).
constexpr int kDevLogLevel = -99999;

constexpr size_t kLogsBatchSize = 200;
// A busy log is written in bursts: batches that fill up within this gap of
// the last write join the next one, up to kLogsMaxWriteEntries rows in one
// transaction. Each transaction writes every index page it touches (the
// message index takes rows at random places), so rows per transaction is
// what decides the cost per row.
constexpr std::chrono::milliseconds kLogsMinWriteGap{1000};
constexpr size_t kLogsMaxWriteEntries = 20000;
constexpr std::chrono::seconds kLogsFlushInterval{3};
// About 100 MB of typical request entries: past this, a writer that cannot
// keep up drops entries rather than grow without bound.
constexpr size_t kLogsMaxPending = 100000;

console::Color LevelColor(logger::Level l) {
  if (int(l) >= int(logger::Level::Error)) return console::Color::Red;
  if (int(l) >= int(logger::Level::Warn)) return console::Color::Yellow;
  if (int(l) < int(logger::Level::Info)) return console::Color::Grey;
  return console::Color::None;
}

// The development echo: local time, level, message, and the attributes as
// JSON on a second line.
void PrintDevLog(const logger::Log& l) {
  static std::mutex mu;
  std::FILE* out = console::Out();
  std::time_t t = std::chrono::system_clock::to_time_t(l.time);
  std::tm tm{};
  localtime_r(&t, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &tm);

  std::string text = fmt::format("{} {} {}\n", when, console::Paint(out, LevelColor(l.level), logger::LevelName(l.level)),
                                 l.message);
  if (auto data = logger::DataToJSON(l.data); !data.empty()) {
    text += console::Paint(out, console::Color::Grey, "└─ " + json::Serialize(data)) + "\n";
  }
  std::lock_guard lk(mu);
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

types::DateTime DaysAgo(int64_t days) {
  return types::DateTime::Now().Add(-std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::days(days)));
}

}  // namespace

namespace {

// Whether anything listens to the creates of log rows; if nothing does,
// they can skip the model pipeline and go straight to a prepared insert.
bool ModelCreateHooksBound(App& app) {
  static const std::vector<std::string> tags{kLogsTable};
  auto bound = [](const auto& hook) { return hook.HasHandlersFor(tags, {kRecordHookId, kCollectionHookId}); };
  return bound(app.OnModelValidate()) || bound(app.OnModelCreate()) || bound(app.OnModelCreateExecute()) ||
         bound(app.OnModelAfterCreateSuccess()) || bound(app.OnModelAfterCreateError());
}

// Through the model pipeline, row by row, so that model hooks see them.
Result<> SaveLogModels(App& tx, std::vector<logger::Log>& batch, int64_t maxDataSize,
                       logger::BatchHandler& handler) {
  for (const auto& entry : batch) {
    auto row = NewLogFromEntry(entry, maxDataSize);
    if (auto r = tx.AuxSave(*row); !r) handler.NoteFailed(1, r.error().message());
  }
  return Ok();
}

// One cached insert statement on the transaction's connection, bound and
// stepped per entry, the row's text built in reused buffers.
Result<> InsertLogRows(App& tx, std::vector<logger::Log>& batch, int64_t maxDataSize,
                       logger::BatchHandler& handler) {
  static const std::string kInsert =
      "INSERT INTO `_logs` (`id`, `level`, `message`, `data`, `created`) VALUES (?1, ?2, ?3, ?4, ?5)";
  const std::shared_ptr<db::Executor> exec = tx.AuxNonconcurrentDB().writeExecutor();
  if (!exec) return Fail("sql: database is closed");
  return exec->WithConn(nullptr, [&](db::Conn& conn) -> Result<> {
    auto prepared = conn.Prepare(kInsert);
    if (!prepared) return Fail(prepared.error());
    sqlite3_stmt* st = (*prepared)->stmt;
    std::string data, created;
    data.reserve(1024);
    for (const auto& entry : batch) {
      const std::string id = NewLogId(entry.time);
      const std::string_view message = CutUTF8(entry.message, kLogMessageMaxBytes);
      data.clear();
      LogDataJSON(data, entry.data, maxDataSize);
      created.clear();
      types::DateTime::FromTimePoint(entry.time).AppendTo(created);

      sqlite3_bind_text(st, 1, id.data(), int(id.size()), SQLITE_STATIC);
      sqlite3_bind_int64(st, 2, int64_t(entry.level));
      sqlite3_bind_text(st, 3, message.data(), int(message.size()), SQLITE_STATIC);
      sqlite3_bind_text(st, 4, data.data(), int(data.size()), SQLITE_STATIC);
      sqlite3_bind_text(st, 5, created.data(), int(created.size()), SQLITE_STATIC);
      if (sqlite3_step(st) != SQLITE_DONE) handler.NoteFailed(1, conn.LastError("").message());
      sqlite3_reset(st);
    }
    conn.Done(*prepared);
    return Ok();
  });
}

}  // namespace

// Stores a batch in one transaction on the auxiliary database. A row that
// fails is counted (and reported once per flush interval) and the others
// go on; a transaction that cannot start or commit fails the whole batch.
static Result<> WriteLogsBatch(App& app, std::vector<logger::Log>& batch, int64_t maxDataSize) {
  auto& handler = app.LogsHandler();
  const bool pipeline = ModelCreateHooksBound(app);
  return app.AuxRunInTransaction([&](App& tx) -> Result<> {
    return pipeline ? SaveLogModels(tx, batch, maxDataSize, handler) : InsertLogRows(tx, batch, maxDataSize, handler);
  });
}

void BaseApp::initLogsHandler() {
  Shared* s = s_.get();
  const bool dev = IsDev();

  logger::BatchOptions o;
  o.level = dev ? logger::LevelOf(kDevLogLevel) : logger::Level::Info;
  o.batchSize = kLogsBatchSize;
  o.flushInterval = kLogsFlushInterval;
  o.maxPending = kLogsMaxPending;
  o.minWriteGap = kLogsMinWriteGap;
  o.maxWriteEntries = kLogsMaxWriteEntries;
  s_->logsFallback = logger::StderrHandler(dev ? logger::Level::Debug : logger::Level::Info);
  o.fallback = s_->logsFallback;
  o.beforeAdd = [s, dev](logger::Log& l) -> bool {
    if (dev) {
      PrintDevLog(l);
      if (int(l.level) < s->logsMinLevel.load(std::memory_order_relaxed)) return false;
    }
    return s->logsMaxDays.load(std::memory_order_relaxed) > 0;
  };
  o.writeFunc = [s](std::vector<logger::Log>& batch) -> Result<> {
    App* app = s->logsTarget.load(std::memory_order_acquire);
    if (!app || !app->IsBootstrapped()) return Ok();
    if (s->logsMaxDays.load(std::memory_order_relaxed) <= 0) return Ok();
    if (!app->AuxHasTable(kLogsTable)) {
      // Not created yet (a folder the system migrations have not run on):
      // the entries go to standard error rather than fail row by row.
      for (auto& l : batch) {
        if (s->logsFallback->Enabled(l.level)) s->logsFallback->Handle(std::move(l));
      }
      return Ok();
    }
    return WriteLogsBatch(*app, batch, s->logsMaxDataSize.load(std::memory_order_relaxed));
  };
  auto h = logger::BatchHandler::New(std::move(o));
  // Only fails without a write function, which is set above.
  s_->logsHandler = std::move(*h);
  s_->logger = std::make_shared<logger::Logger>(s_->logsHandler);
}

logger::BatchHandler& BaseApp::LogsHandler() const { return *s_->logsHandler; }

void BaseApp::applyLogsSettings() {
  const LogsConfig logs = Settings().Snapshot().logs;
  s_->logsMaxDays.store(logs.maxDays, std::memory_order_relaxed);
  s_->logsMinLevel.store(logs.minLevel, std::memory_order_relaxed);
  s_->logsMaxDataSize.store(logs.maxDataSize, std::memory_order_relaxed);
  s_->logsHandler->SetLevel(IsDev() ? logger::LevelOf(kDevLogLevel) : logger::LevelOf(logs.minLevel));
}

Result<> BaseApp::initLogger() {
  applyLogsSettings();
  s_->logsTarget.store(this, std::memory_order_release);
  s_->logsHandler->Start();
  return Ok();
}

void BaseApp::stopLogger(bool wait) {
  s_->logsHandler->Stop(wait);
}

void BaseApp::registerLoggerHooks() {
  // Everything still buffered is written before the databases close.
  OnBootstrapClear().Bind(
      {[](BootstrapEvent& e) -> Result<> {
         App& app = *e.app;
         auto& h = app.LogsHandler();
         auto w = app.AuxNonconcurrentDB().writeExecutor();
         if (w && w->IsTx()) {
           // The writer would wait for this very transaction: write here.
           h.Stop(false);
           auto rest = h.TakePending();
           if (!rest.empty() && app.s_->logsMaxDays.load() > 0) {
             if (auto r = WriteLogsBatch(app, rest, app.s_->logsMaxDataSize.load()); !r) {
               logger::Default().Error("Failed to write log",
                                       {{"entries", rest.size()}, {"error", r.error().message()}});
             }
           }
         } else {
           h.Stop(true);
         }
         return e.Next();
       },
       kFlushBeforeStopId, -999});

  OnSettingsReload().Bind(
      {[](SettingsReloadEvent& e) -> Result<> {
         if (auto r = e.Next(); !r) return r;
         App& app = *e.app;
         app.applyLogsSettings();
         if (!app.IsBootstrapped()) return Ok();

         const int64_t maxDays = app.s_->logsMaxDays.load();
         const int64_t minLevel = app.s_->logsMinLevel.load();
         auto r = app.AuxNonconcurrentDB()
                      .NewQuery("DELETE FROM {{_logs}} WHERE [[created]] <= {:before} OR [[level]] < {:minLevel}")
                      .Bind({{"before", DaysAgo(maxDays).String()}, {"minLevel", minLevel}})
                      .WithExecHook(app.ExecLockRetry())
                      .Execute();
         if (!r) app.Logger().Debug("Failed to cleanup old logs", {{"error", r.error().message()}});

         if (maxDays == 0) {
           if (auto v = app.AuxVacuum(); !v) {
             app.Logger().Warn("Failed to VACUUM aux database", {{"error", v.error().message()}});
           }
         }
         return Ok();
       },
       kOnSettingsReloadId, -999});

  App* app = this;
  Cron().MustAdd(kLogsCleanupJobId, kLogsCleanupSchedule, [app] {
    if (!app->IsBootstrapped()) return;
    const int64_t maxDays = app->s_->logsMaxDays.load();
    if (auto r = app->DeleteOldLogs(DaysAgo(maxDays)); !r) {
      app->Logger().Warn("Failed to delete old logs", {{"error", r.error().message()}});
    }
  });
}

}  // namespace tw::core
