// The system tables that are not collections: `_params` and `_collections`
// in the data database, `_logs` in the auxiliary one. Text defaults are
// single-quoted literals, which every SQLite build accepts.
#include "tw/migrations/migrations_internal.h"

namespace tw::migrations {

namespace {

// Runs the SQL on whichever database the builder belongs to and converts a failure into Fail,
// discarding any other result.
Result<> Exec(const db::Builder& b, std::string sql) {
  auto r = b.NewQuery(std::move(sql)).Execute();
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace

Result<> CreateParamsTable(core::App& app) {
  // The id default is 'r' followed by 14 lowercase hex digits from 7 random bytes. The timestamps
  // take the form YYYY-MM-DD HH:MM:SS.SSSZ, from SQLite's current time in UTC with milliseconds.
  return Exec(app.DB(),
              "CREATE TABLE {{_params}} ("
              "[[id]] TEXT PRIMARY KEY DEFAULT ('r'||lower(hex(randomblob(7)))) NOT NULL, "
              "[[value]] JSON DEFAULT NULL, "
              "[[created]] TEXT DEFAULT (strftime('%Y-%m-%d %H:%M:%fZ')) NOT NULL, "
              "[[updated]] TEXT DEFAULT (strftime('%Y-%m-%d %H:%M:%fZ')) NOT NULL)");
}

Result<> CreateCollectionsTable(core::App& app) {
  // There is no IF NOT EXISTS, so this fails when the table already exists. The type index it
  // creates has the same name that the v0.23 migrate2 migration creates with IF NOT EXISTS, so on
  // fresh folders that step changes nothing.
  return Exec(app.DB(),
              "CREATE TABLE {{_collections}} ("
              "[[id]] TEXT PRIMARY KEY DEFAULT ('r'||lower(hex(randomblob(7)))) NOT NULL, "
              "[[system]] BOOLEAN DEFAULT FALSE NOT NULL, "
              "[[type]] TEXT DEFAULT 'base' NOT NULL, "
              "[[name]] TEXT UNIQUE NOT NULL, "
              "[[fields]] JSON DEFAULT '[]' NOT NULL, "
              "[[indexes]] JSON DEFAULT '[]' NOT NULL, "
              "[[listRule]] TEXT DEFAULT NULL, "
              "[[viewRule]] TEXT DEFAULT NULL, "
              "[[createRule]] TEXT DEFAULT NULL, "
              "[[updateRule]] TEXT DEFAULT NULL, "
              "[[deleteRule]] TEXT DEFAULT NULL, "
              "[[options]] JSON DEFAULT '{}' NOT NULL, "
              "[[created]] TEXT DEFAULT (strftime('%Y-%m-%d %H:%M:%fZ')) NOT NULL, "
              "[[updated]] TEXT DEFAULT (strftime('%Y-%m-%d %H:%M:%fZ')) NOT NULL); "
              "CREATE INDEX IF NOT EXISTS idx__collections_type on {{_collections}} ([[type]]);");
}

Result<> CreateLogsTable(core::App& app) {
  // Every statement here uses IF NOT EXISTS, so rerunning it on an existing auxiliary database
  // succeeds. The last index is on an expression that truncates created to the hour, and SQLite
  // uses it only for queries written with that same expression.
  return Exec(app.AuxDB(),
              "CREATE TABLE IF NOT EXISTS {{_logs}} ("
              "[[id]] TEXT PRIMARY KEY DEFAULT ('r'||lower(hex(randomblob(7)))) NOT NULL, "
              "[[level]] INTEGER DEFAULT 0 NOT NULL, "
              "[[message]] TEXT DEFAULT '' NOT NULL, "
              "[[data]] JSON DEFAULT '{}' NOT NULL, "
              "[[created]] TEXT DEFAULT (strftime('%Y-%m-%d %H:%M:%fZ')) NOT NULL); "
              "CREATE INDEX IF NOT EXISTS idx_logs_level on {{_logs}} ([[level]]); "
              "CREATE INDEX IF NOT EXISTS idx_logs_message on {{_logs}} ([[message]]); "
              "CREATE INDEX IF NOT EXISTS idx_logs_created_hour on {{_logs}} (strftime('%Y-%m-%d %H:00:00', [[created]]));");
}

}  // namespace tw::migrations
