// Gives the system collections and their system fields their default ids
// (older data folders may hold other ids), carrying a changed collection id
// into the relation fields that point at it and into the `collectionRef` of
// the MFA, OTP and auth-origin records.
#include <fmt/format.h>

#include "tw/core/field_relation.h"
#include "tw/migrations/migrations_internal.h"
#include "tw/tools/security/crc32.h"

namespace tw::migrations {

using namespace tw::core;

namespace {

// The CRC-32 of the type is continued over the name and printed in decimal, so changing either the
// type or the name gives a different id.
std::string DefaultCollectionId(const Collection& c) {
  return "twc_" + std::to_string(security::Crc32Update(security::Crc32(c.type), c.name));
}

// A field id is its type name followed by the decimal CRC-32 of the field name, so it does not
// depend on the field's position.
std::string DefaultFieldId(const Field& f) { return f.Type() + std::to_string(security::Crc32(f.GetName())); }

Result<> Normalize(App& app, const std::string& name) {
  auto found = app.FindCollectionByNameOrId(name);
  if (!found) {
    // A collection that this data folder lacks is skipped rather than treated as a failure.
    if (found.error().Is(db::ErrNoRows())) return Ok();
    return Fail(found.error());
  }
  Collection& c = **found;
  const std::string oldId = c.id;
  const std::string newId = DefaultCollectionId(c);

  bool changed = oldId != newId;
  for (const auto& f : c.fields) {
    if (!f->GetSystem()) continue;
    std::string want = DefaultFieldId(*f);
    if (f->GetId() != want) {
      f->SetId(want);
      changed = true;
    }
  }
  if (!changed) return Ok();

  // References are gathered while the collection still carries its old id, before anything is
  // written.
  auto refs = app.FindCollectionReferences(c, {oldId});
  if (!refs) return Fail(refs.error());

  c.id = newId;
  auto cols = c.DBExport(app);
  if (!cols) return Fail(cols.error());
  // The row is matched by the old id because the stored row still holds it, while the exported
  // columns already carry the new id and the corrected field ids.
  if (auto r = app.DB().Update(kCollectionsTable, *cols, db::HashExp({{"id", oldId}})).Execute(); !r) {
    return Fail(r.error());
  }
  c.MarkAsNotNew();

  // If only system field ids changed, the relation fields and collectionRef values, which hold
  // collection ids, need no update.
  if (oldId == newId) return Ok();

  for (auto& [refCollection, fields] : *refs) {
    for (auto& f : fields) {
      if (auto* rel = dynamic_cast<RelationField*>(f.get()); rel && rel->collectionId == oldId) {
        rel->collectionId = newId;
      }
    }
    if (auto r = app.SaveNoValidate(*refCollection); !r) return r;
  }

  for (const char* table : {kMFAsCollection, kOTPsCollection, kAuthOriginsCollection}) {
    // Tables this data folder lacks are skipped, and each matching record is rewritten one at a
    // time.
    if (!app.HasTable(table)) continue;
    auto records = app.FindAllRecords(table, {db::HashExp({{"collectionRef", oldId}})});
    if (!records) return Fail(records.error());
    for (auto& rec : *records) {
      rec->Set("collectionRef", newId);
      if (auto r = app.SaveNoValidate(*rec); !r) return r;
    }
  }
  return app.ReloadCachedCollections();
}

Result<> Up(App& app) {
  for (const char* name :
       {kMFAsCollection, kOTPsCollection, kExternalAuthsCollection, kAuthOriginsCollection, kSuperusersCollection}) {
    // The first failure stops the remaining collections.
    if (auto r = Normalize(app, name); !r) return r;
  }
  return Ok();
}

}  // namespace

void AddV023Migrate3(MigrationsList& list) { list.Register(Up, {}); }

}  // namespace tw::migrations
