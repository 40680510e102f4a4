// The collection system handlers: defaults before saving, validation, the
// table synchronisation, the collections cache and the change notice to
// other processes.
#include "tw/core/app.h"
#include "tw/core/app_internal.h"
#include "tw/core/collection_validate.h"
#include "tw/core/record_table_sync.h"

namespace tw::core {

namespace {

// Its own hook id, separate from the kCollectionHookId that every other handler bound here shares,
// so the change-notice handlers are identified apart from the rest.
constexpr const char* kNotifyHookId = "__twNotifyWatcherSystemHook__";

// Defaults before a create or update: type, id, dates, normalised fields
// (ids assigned, same-id fields merged), the type's system fields and
// indexes, a free auto-generated id, and index statements that name the
// collection's current table.
Result<> ApplySaveDefaults(CollectionEvent& e) {
  Collection& c = *e.collection;
  // A missing type falls back to base before any step that depends on the type, such as adding the
  // type's system fields below.
  if (c.type.empty()) c.type = kCollectionTypeBase;

  auto now = types::DateTime::Now();
  // Only a new collection gets a default id and a creation date; updated is refreshed on every
  // create and update.
  if (c.IsNew()) {
    c.initDefaultId();
    c.created = now;
  }
  c.updated = now;

  // Re-adding the fields into a fresh list is the normalising step. It runs before
  // initDefaultFields, so the system fields are added to the normalised list.
  FieldsList rebuilt;
  rebuilt.Add(c.fields.items());
  c.fields = std::move(rebuilt);

  c.initDefaultFields();
  if (c.IsAuth()) c.unsetMissingOAuth2MappedFields();

  c.updateGeneratedIdIfExists(*e.app);
  c.normalizeIndexesTableName();
  return e.Next();
}

Result<> ValidateBeforeWrite(CollectionEvent& e) {
  Collection& c = *e.collection;
  CollectionPtr original;
  if (!c.IsNew()) {
    // Looks the row up by LastSavedPK, the key it was last saved under, rather than the current
    // id. The stored state found this way is the baseline for every "cannot be changed" check in
    // ValidateCollection.
    auto row = e.app->CollectionQuery().AndWhere(db::HashExp({{"id", c.LastSavedPK()}})).Limit(1).One();
    if (!row) return Fail(Errorf("failed to fetch old collection state: {}", row.error()));
    auto stored = Collection::FromRow(*row);
    if (!stored) return Fail(Errorf("failed to fetch old collection state: {}", stored.error()));
    original = std::move(*stored);
  }
  // A failed validation returns without calling Next, so the handlers after this one in the
  // validate chain do not run.
  if (auto r = ValidateCollection(e.context, *e.app, c, original.get()); !r) return r;
  return e.Next();
}

Result<> ReloadAfterError(CollectionErrorEvent& e) {
  // A failed save can leave the cache out of step with the table. A reload failure here is only
  // logged, and the error chain still continues.
  if (auto r = e.app->ReloadCachedCollections(); !r) {
    e.app->Logger().Warn("Failed to reload collections cache after collection change error",
                         {{"error", r.error().message()}});
  }
  return e.Next();
}

Result<> NotifyAfterChange(CollectionEvent& e) {
  // The notice is sent only after the rest of the chain has succeeded; an error from the chain is
  // returned and no notice goes out.
  if (auto r = e.Next(); !r) return r;
  e.app->NotifyCollectionsChanged();
  return Ok();
}

}  // namespace

void BaseApp::registerCollectionHooks() {
  auto& h = *hooks_;

  h.OnCollectionCreate.Bind({ApplySaveDefaults, kCollectionHookId, -99});
  h.OnCollectionUpdate.Bind({ApplySaveDefaults, kCollectionHookId, -99});
  h.OnCollectionValidate.Bind({ValidateBeforeWrite, kCollectionHookId, 99});

  h.OnCollectionCreateExecute.Bind({tw::core::OnCollectionSaveExecute, kCollectionHookId, 99});
  h.OnCollectionUpdateExecute.Bind({tw::core::OnCollectionSaveExecute, kCollectionHookId, 99});
  h.OnCollectionDeleteExecute.Bind({tw::core::OnCollectionDeleteExecute, kCollectionHookId, 99});

  h.OnCollectionAfterCreateError.Bind({ReloadAfterError, kCollectionHookId, -99});
  h.OnCollectionAfterUpdateError.Bind({ReloadAfterError, kCollectionHookId, -99});
  h.OnCollectionAfterDeleteError.Bind({ReloadAfterError, kCollectionHookId, -99});

  h.OnCollectionAfterCreateSuccess.Bind({NotifyAfterChange, kNotifyHookId, 999});
  h.OnCollectionAfterUpdateSuccess.Bind({NotifyAfterChange, kNotifyHookId, 999});
  h.OnCollectionAfterDeleteSuccess.Bind({NotifyAfterChange, kNotifyHookId, 999});

  h.OnBootstrap.Bind({[](BootstrapEvent& e) -> Result<> {
                        // The rest of bootstrap runs first and the cache loads afterwards; a cache
                        // load failure fails the whole bootstrap.
                        if (auto r = e.Next(); !r) return r;
                        if (auto r = e.app->ReloadCachedCollections(); !r) {
                          return Fail(Errorf("failed to load collections cache: {}", r.error()));
                        }
                        return Ok();
                      },
                      kCollectionHookId, 99});
}

}  // namespace tw::core
