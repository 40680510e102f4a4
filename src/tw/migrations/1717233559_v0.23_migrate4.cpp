// Adds the hidden `sentTo` text field to `_otps` when it is missing.
#include "tw/core/field_text.h"
#include "tw/migrations/migrations_internal.h"

namespace tw::migrations {

namespace {

Result<> Up(core::App& app) {
  auto c = app.FindCollectionByNameOrId(kOTPsCollection);
  if (!c) return Fail(c.error());
  if ((*c)->fields.GetByName("sentTo")) return Ok();
  auto f = std::make_shared<core::TextField>();
  f->SetName("sentTo");
  f->SetSystem(true);
  f->SetHidden(true);
  (*c)->fields.Add(f);
  return app.Save(**c);
}

}  // namespace

void AddV023Migrate4(core::MigrationsList& list) { list.Register(Up, {}); }

}  // namespace tw::migrations
