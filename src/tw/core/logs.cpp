// The application logger: a batching handler whose writer thread stores the
// entries as `_logs` rows of the auxiliary database (200 per transaction,
// and whatever is buffered every 3 seconds), started at bootstrap and
// drained before the databases close; the development console echo; the
// logs settings (level, retention) applied on every settings reload; and
// the 6-hourly retention job.
#include <chrono>
#include <ctime>
#include <mutex>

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

// Stores a batch in one transaction on the auxiliary database. A row that
// fails is reported on standard error and the others go on.
static Result<> WriteLogsBatch(App& app, std::vector<logger::Log>& batch, int64_t maxDataSize) {
  return app.AuxRunInTransaction([&](App& tx) -> Result<> {
    for (const auto& entry : batch) {
      auto row = NewLogFromEntry(entry, maxDataSize);
      if (auto r = tx.AuxSave(*row); !r) {
        logger::Default().Error("Failed to write log", {{"log", row->ToJSON()}, {"error", r.error().message()}});
      }
    }
    return Ok();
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
               logger::Default().Error("Failed to write logs", {{"error", r.error().message()}});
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
