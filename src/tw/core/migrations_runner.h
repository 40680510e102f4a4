// MigrationsRunner: applies and reverts the migrations of a list and keeps
// the `_migrations` table of the data database in step. Each Up or Down call
// runs in one transaction on each database, so a failing migration leaves no
// trace of any migration of that call.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tw/core/migrations_list.h"

namespace tw::core {

inline constexpr const char* kMigrationsTable = "_migrations";

class MigrationsRunner {
 public:
  MigrationsRunner(App& app, MigrationsList list);

  // Applies the pending migrations (and the applied ones whose reapply
  // condition says so), in list order; returns their identifiers.
  Result<std::vector<std::string>> Up();
  // Reverts the last `n` applied migrations that the list knows, newest
  // first; returns their identifiers.
  Result<std::vector<std::string>> Down(size_t n);
  // Deletes the `_migrations` rows of identifiers the list does not know.
  Result<> RemoveMissingAppliedMigrations();
  // The command form: "up" (default), "down [n]" (n < 0: all), "history-sync".
  Result<> Run(const std::vector<std::string>& args = {});

  // The "do you really want to revert" question of Run("down"); defaults to
  // a yes/no prompt on the terminal whose answer defaults to no.
  void SetConfirm(std::function<bool(const std::string& question)> confirm) { confirm_ = std::move(confirm); }

  const std::string& TableName() const { return table_; }
  const MigrationsList& List() const { return list_; }
  App& app() { return app_; }

  // Whether `file` has a `_migrations` row (query errors: not applied).
  bool IsApplied(App& app, const std::string& file) const;

 private:
  Result<> ensureTable();
  Result<std::vector<std::string>> lastApplied(size_t n);
  Result<> saveApplied(App& txApp, const std::string& file);
  Result<> saveReverted(App& txApp, const std::string& file);

  App& app_;
  MigrationsList list_;
  std::string table_ = kMigrationsTable;
  bool tableEnsured_ = false;
  std::function<bool(const std::string&)> confirm_;
};

// A yes/no question on the terminal: "<question> [y/N] "; anything but
// "y" or "yes" (any case) is no.
bool AskYesNo(const std::string& question);

}  // namespace tw::core
