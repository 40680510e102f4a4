// For benchmarks of core units that bootstrap an app without the system
// migrations library: the process's system migration list becomes the one
// step the bootstrap needs, creating `_params` (the settings row). Each
// benchmark adds the other tables it measures against.
#pragma once

#include "tw/core/app.h"
#include "tw/core/migrations_list.h"

namespace kf::bench {

inline tw::Result<> CreateParamsTable(tw::core::App& app) {
  auto r = app.DB()
               .NewQuery(
                   "CREATE TABLE IF NOT EXISTS {{_params}} ([[id]] TEXT PRIMARY KEY NOT NULL, [[value]] JSON DEFAULT "
                   "NULL, [[created]] TEXT DEFAULT '' NOT NULL, [[updated]] TEXT DEFAULT '' NOT NULL)")
               .Execute();
  if (!r) return tw::Fail(r.error());
  return tw::Ok();
}

inline const bool kParamsTableRegistered = [] {
  tw::core::SystemMigrations().Register(CreateParamsTable, {}, "0_bench_params");
  return true;
}();

}  // namespace kf::bench
