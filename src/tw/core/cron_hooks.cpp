// The application's scheduler: its start and stop handlers and the daily
// database upkeep job (WAL checkpoints of both databases, then the query
// planner's statistics).
#include "tw/core/app.h"
#include "tw/core/app_internal.h"

namespace tw::core {

namespace {
constexpr const char* kCronStartId = "__twCronStart__";
constexpr const char* kCronStopId = "__twCronStop__";
constexpr const char* kDBOptimizeJobId = "__twDBOptimize__";
}  // namespace

cron::Cron& BaseApp::Cron() const { return *s_->cron; }

// Records this app as the scheduler's owner, then binds the start and stop handlers under fixed
// ids at priority 999 and adds the daily upkeep job.
void BaseApp::registerCronHooks() {
  s_->cronOwner = this;

  // Starts the scheduler when serving begins, then passes the event on with e.Next().
  OnServe().Bind({[](ServeEvent& e) -> Result<> {
                    e.app->Cron().Start();
                    return e.Next();
                  },
                  kCronStartId, 999});

  // Stops the scheduler when bootstrap state is cleared, then continues the chain.
  OnBootstrapClear().Bind({[](BootstrapEvent& e) -> Result<> {
                             e.app->Cron().Stop();
                             return e.Next();
                           },
                           kCronStopId, 999});

  App* app = this;
  // "0 0 * * *" fires at midnight every day. The job returns early while the app isn't
  // bootstrapped.
  Cron().MustAdd(kDBOptimizeJobId, "0 0 * * *", [app] {
    if (!app->IsBootstrapped()) return;
    // A failed statement is only logged as a warning, so the next statement still runs.
    auto run = [app](const db::Builder& db, const char* sql, const char* failure) {
      if (auto r = db.NewQuery(sql).Execute(); !r) app->Logger().Warn(failure, {{"error", r.error().message()}});
    };
    run(app->NonconcurrentDB(), "PRAGMA wal_checkpoint(TRUNCATE)",
        "Failed to run periodic PRAGMA wal_checkpoint for the main DB");
    run(app->AuxNonconcurrentDB(), "PRAGMA wal_checkpoint(TRUNCATE)",
        "Failed to run periodic PRAGMA wal_checkpoint for the auxiliary DB");
    run(app->NonconcurrentDB(), "PRAGMA optimize", "Failed to run periodic PRAGMA optimize");
  });
}

}  // namespace tw::core
