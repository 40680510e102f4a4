/*
 * Registers the system migrations in a fixed order, once per process for the core's list.
 */
#include "tw/migrations/register.h"

#include <mutex>

#include "tw/migrations/migrations_internal.h"

namespace tw::migrations {

void AddAll(core::MigrationsList& list) {
  AddAuxInit(list);
  AddInit(list);
  AddV023Migrate(list);
  AddV023Migrate2(list);
  AddV023Migrate3(list);
  AddV023Migrate4(list);
  AddUpdateDefaultAuthAlertTemplates(list);
  AddNormalizeIndexes(list);
}

void Register() {
  static std::once_flag once;
  // call_once keeps repeated or concurrent calls from adding the migrations twice.
  std::call_once(once, [] { AddAll(core::SystemMigrations()); });
}

}  // namespace tw::migrations
