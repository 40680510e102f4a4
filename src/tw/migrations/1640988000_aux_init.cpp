// Creates `_logs` in the auxiliary database. Applied again whenever that
// database has lost the table (a deleted or replaced auxiliary.db).
#include "tw/migrations/migrations_internal.h"

namespace tw::migrations {

void AddAuxInit(core::MigrationsList& list) {
  core::Migration m;
  m.Up = [](core::App& app) { return CreateLogsTable(app); };
  m.Down = [](core::App& app) -> Result<> {
    auto r = app.AuxDB().DropTable("_logs").Execute();
    if (!r) return Fail(r.error());
    return Ok();
  };
  m.ReapplyCondition = [](core::App& app, core::MigrationsRunner&, const std::string&) -> Result<bool> {
    return !app.AuxHasTable("_logs");
  };
  list.Add(std::move(m));
}

}  // namespace tw::migrations
