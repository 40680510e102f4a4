// Ensures the collection type index and clears the delete rules of `_mfas`
// and `_otps` (their records are removed by the system only).
#include "tw/migrations/migrations_internal.h"

namespace tw::migrations {

namespace {

Result<> Up(core::App& app) {
  auto r = app.DB().NewQuery("CREATE INDEX IF NOT EXISTS idx__collections_type on {{_collections}} ([[type]]);").Execute();
  if (!r) return Fail(r.error());
  for (const char* name : {kMFAsCollection, kOTPsCollection}) {
    auto c = app.FindCollectionByNameOrId(name);
    if (!c) return Fail(c.error());
    if (!(*c)->deleteRule) continue;
    (*c)->deleteRule.reset();
    if (auto r = app.SaveNoValidate(**c); !r) return r;
  }
  return Ok();
}

}  // namespace

void AddV023Migrate2(core::MigrationsList& list) { list.Register(Up, {}); }

}  // namespace tw::migrations
