// Reading and pruning `_logs`: the model query, lookup by id, hourly counts
// and deletion of old rows.
#include "tw/core/app.h"
#include "tw/core/log.h"

namespace tw::core {

db::SelectQuery BaseApp::LogQuery() const { return AuxModelQuery(Log{}); }

Result<LogPtr> BaseApp::FindLogById(std::string_view id) const {
  auto row = LogQuery().AndWhere(db::HashExp({{"id", std::string(id)}})).Limit(1).One();
  if (!row) return Fail(row.error());
  return Log::FromRow(*row);
}

Result<std::vector<LogsStatsItem>> BaseApp::LogsStats(const db::Expr& filter) const {
  // The same expression as the hourly index on `created`, so it is used.
  auto q = LogQuery()
               .Select({"COUNT([[id]]) AS [[total]]", "strftime('%Y-%m-%d %H:00:00', [[created]]) AS [[date]]"})
               .GroupBy({"[[date]]"});
  if (filter) q.AndWhere(filter);
  auto rows = q.All();
  if (!rows) return Fail(rows.error());
  std::vector<LogsStatsItem> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) out.push_back({row.Int("total"), row.Text("date")});
  return out;
}

Result<> BaseApp::DeleteOldLogs(types::DateTime before) const {
  auto r = AuxNonconcurrentDB()
               .NewQuery("DELETE FROM {{_logs}} WHERE [[created]] <= {:date}")
               .Bind({{"date", before.String()}})
               .WithExecHook(ExecLockRetry())
               .Execute();
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace tw::core
