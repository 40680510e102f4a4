// Migrations: named, ordered steps over the databases, and the two lists
// the application runs them from. The system list is filled by the
// migrations library (tw::migrations::Register) and the application list by
// the scripting subsystem; both stay sorted by identifier.
#pragma once

#include <functional>
#include <source_location>
#include <string>
#include <vector>

#include "tw/tools/errors/error.h"

namespace tw::core {

class BaseApp;
using App = BaseApp;
class MigrationsRunner;

struct Migration {
  // The identifier: sort key and key of the `_migrations` row.
  std::string File;
  std::function<Result<>(App& txApp)> Up;    // may be empty
  std::function<Result<>(App& txApp)> Down;  // may be empty
  // Asked when the migration is already applied; true applies it again.
  std::function<Result<bool>(App& txApp, MigrationsRunner& runner, const std::string& file)> ReapplyCondition;
};

// The base name of `path` without its extension ("a/b/1_init.cpp" -> "1_init").
std::string MigrationIdFromPath(std::string_view path);

class MigrationsList {
 public:
  using Func = std::function<Result<>(App& txApp)>;

  // Adds `m` and re-sorts the list (stably, by identifier). An empty
  // identifier becomes the base name of the calling source file.
  void Add(Migration m, std::source_location loc = std::source_location::current());
  void Register(Func up, Func down, std::string file = {},
                std::source_location loc = std::source_location::current());

  const Migration& Item(size_t i) const { return items_.at(i); }
  const std::vector<Migration>& Items() const { return items_; }
  size_t size() const { return items_.size(); }
  bool Has(std::string_view file) const;

  // Registers every migration of `other` here with its identifier, Up and
  // Down (the reapply condition is not carried over).
  void Copy(const MigrationsList& other);

 private:
  std::vector<Migration> items_;
};

// The framework's own migrations (creating every system table and
// collection) and the application's, process-wide.
MigrationsList& SystemMigrations();
MigrationsList& AppMigrations();

}  // namespace tw::core
