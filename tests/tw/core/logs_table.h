// `_logs` in the auxiliary database with the columns and indexes the system
// migrations give it, for tests and benchmarks on a folder where those
// have not run. No-op when the table exists.
#pragma once

#include "tw/core/app.h"

namespace tw::testing {

inline Result<> CreateLogsTableIfMissing(core::App& app) {
  if (app.AuxHasTable(core::kLogsTable)) return Ok();
  auto r = app.AuxNonconcurrentDB()
               .NewQuery(
                   "CREATE TABLE IF NOT EXISTS {{_logs}} ("
                   "[[id]] TEXT PRIMARY KEY DEFAULT ('r'||lower(hex(randomblob(7)))) NOT NULL, "
                   "[[level]] INTEGER DEFAULT 0 NOT NULL, "
                   "[[message]] TEXT DEFAULT '' NOT NULL, "
                   "[[data]] JSON DEFAULT '{}' NOT NULL, "
                   "[[created]] TEXT DEFAULT (strftime('%Y-%m-%d %H:%M:%fZ')) NOT NULL"
                   "); "
                   "CREATE INDEX IF NOT EXISTS idx_logs_level ON {{_logs}} ([[level]]); "
                   "CREATE INDEX IF NOT EXISTS idx_logs_message ON {{_logs}} ([[message]]); "
                   "CREATE INDEX IF NOT EXISTS idx_logs_created_hour ON {{_logs}} "
                   "(strftime('%Y-%m-%d %H:00:00', [[created]]));")
               .Execute();
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace tw::testing
