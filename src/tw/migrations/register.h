// The framework's system migrations. Register() adds the eight of them to
// the core's system list (once per process); the wrapper calls it before
// the app bootstraps, and so must any program or test that bootstraps an
// app from this library.
#pragma once

#include "tw/core/migrations_list.h"

namespace tw::migrations {

void Register();

// Adds the system migrations to `list` (Register() does it for the core's
// system list).
void AddAll(core::MigrationsList& list);

}  // namespace tw::migrations
