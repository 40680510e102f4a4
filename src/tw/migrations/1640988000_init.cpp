// The initial schema: `_params`, `_collections` and the system collections
// (saved through the collection pipeline, which creates their tables), plus
// the default `users` auth collection.
#include <fmt/format.h>

#include "tw/migrations/migrations_internal.h"

namespace tw::migrations {

namespace {

Result<> Up(core::App& app) {
  if (auto r = CreateParamsTable(app); !r) return Fail(Errorf("_params exec error: {}", r.error()));
  if (auto r = CreateCollectionsTable(app); !r) return Fail(Errorf("_collections exec error: {}", r.error()));

  struct Step {
    const char* label;
    core::CollectionPtr (*make)();
  };
  const Step steps[] = {
      {"_mfas", NewMFAsCollection},
      {"_otps", NewOTPsCollection},
      {"_externalAuths", NewExternalAuthsCollection},
      {"_authOrigins", NewAuthOriginsCollection},
      {"_superusers", NewSuperusersCollection},
      {"users", NewUsersCollection},
  };
  for (const auto& step : steps) {
    auto c = step.make();
    if (auto r = app.Save(*c); !r) return Fail(Errorf("{} error: {}", step.label, r.error()));
  }
  return Ok();
}

Result<> Down(core::App& app) {
  for (const char* table :
       {"users", "_superusers", "_mfas", "_otps", "_externalAuths", "_authOrigins", "_params", "_collections"}) {
    if (auto r = app.DeleteTable(table); !r) return r;
  }
  return Ok();
}

}  // namespace

void AddInit(core::MigrationsList& list) { list.Register(Up, Down); }

}  // namespace tw::migrations
