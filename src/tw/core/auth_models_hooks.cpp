// The system handlers of the auth helper collections (_mfas, _otps,
// _externalAuths, _authOrigins): their references must name an existing
// auth record; they go with the collection or record they point at; OTPs
// end when the record's token key changes, MFA sessions and known origins
// when its password does; expired MFAs and OTPs are cleared hourly.
#include <fmt/format.h>

#include "tw/core/app.h"
#include "tw/core/app_internal.h"
#include "tw/tools/types/quote.h"
#include "tw/tools/validation/errors.h"

namespace tw::core {

namespace {

constexpr const char* kMFAs = "_mfas";
constexpr const char* kOTPs = "_otps";
constexpr const char* kExternalAuths = "_externalAuths";
constexpr const char* kAuthOrigins = "_authOrigins";
// One handler id serves every handler bound here; the validators append the table name to it, so
// each of the four gets its own id.
constexpr const char* kAuthModelsHookId = "__twAuthModelsHook__";
constexpr const char* kMFACleanupJobId = "__twMFACleanup__";
constexpr const char* kOTPCleanupJobId = "__twOTPCleanup__";

// The helper collections, each holding a collectionRef/recordRef pair. Used both to bind the
// validators and as the list of tables cleared on a cascade.
constexpr const char* kHelperTables[] = {kMFAs, kOTPs, kExternalAuths, kAuthOrigins};

// Matches by collection name only, against each helper table name in turn.
bool IsHelper(const Collection& c) {
  for (const char* t : kHelperTables) {
    if (c.name == t) return true;
  }
  return false;
}

// The lookup accepts a name or an id, but the extra id comparison rejects a collectionRef given as
// a name. recordRef is checked only once the collection is valid. On error the chain stops here
// without calling Next.
Result<> ValidateRefs(RecordEvent& e) {
  validation::Errors errs;
  const std::string collectionRef = e.record->GetString("collectionRef");
  const std::string recordRef = e.record->GetString("recordRef");
  auto c = e.app->FindCachedCollectionByNameOrId(collectionRef);
  if (!c || !(*c)->IsAuth() || (*c)->id != collectionRef) {
    errs.Set("collectionRef",
             validation::FieldError{"validation_missing_auth_collection", "Missing or invalid auth collection.", {}});
  } else if (auto r = e.app->FindRecordById(*c, recordRef); !r) {
    errs.Set("recordRef", validation::FieldError{"validation_missing_auth_record", "Missing or invalid auth record.", {}});
  }
  if (!errs.empty()) return Fail(validation::ToError(std::move(errs)));
  return e.Next();
}

// Deletes the helper rows that point at a collection (and a record).
Result<> DeleteRefs(App& app, const std::string& collectionId, const std::string& recordId) {
  // An empty recordId clears every row of the collection; otherwise only that record's rows.
  // Tables not yet created are skipped, and the first failing delete ends the loop.
  for (const char* table : kHelperTables) {
    if (!app.HasTable(table)) continue;
    db::Expr where = recordId.empty() ? db::HashExp({{"collectionRef", collectionId}})
                                      : db::HashExp({{"collectionRef", collectionId}, {"recordRef", recordId}});
    if (auto r = app.DB().Delete(table, where).Execute(); !r) {
      return Fail(Errorf("failed to delete the {} rows of the deleted {}: {}", table,
                         recordId.empty() ? "collection" : "record", r.error()));
    }
  }
  return Ok();
}

// Requires record.Collection() to be non-null; the callers check it first.
Result<> DeleteOfRecord(App& app, const char* table, const Record& record) {
  auto r = app.DB()
               .Delete(table, db::HashExp({{"collectionRef", record.Collection()->id}, {"recordRef", record.id}}))
               .Execute();
  if (!r) return Fail(r.error());
  return Ok();
}

// Deletes the rows of `table` older than each auth collection's duration.
void CleanupExpired(App& app, const char* table, bool mfa, const char* failure) {
  // Does nothing before bootstrap or while the table is missing. A failed listing is logged once,
  // and a failed per-collection delete is logged without stopping the other collections.
  if (!app.IsBootstrapped() || !app.HasTable(table)) return;
  auto collections = app.FindAllCollections({kCollectionTypeAuth});
  if (!collections) {
    app.Logger().Warn(failure, {{"error", collections.error().message()}});
    return;
  }
  for (const auto& c : *collections) {
    const int64_t duration = mfa ? c->auth.mfa.duration : c->auth.otp.duration;
    if (duration <= 0) continue;
    // The cutoff is now minus the duration: a duration of 300 deletes the collection's rows
    // created more than five minutes ago. A duration of zero or less skips the collection.
    std::string before = types::DateTime::Now().Add(std::chrono::seconds(-duration)).String();
    auto r = app.DB()
                 .Delete(table, db::And({db::HashExp({{"collectionRef", c->id}}),
                                         db::NewExp("[[created]] < {:before}", {{"before", before}})}))
                 .Execute();
    if (!r) app.Logger().Warn(failure, {{"error", r.error().message()}, {"collectionId", c->id}});
  }
}

}  // namespace

void BaseApp::registerAuthModelsHooks() {
  for (const char* table : kHelperTables) {
    OnRecordValidate({table}).Bind({ValidateRefs, kAuthModelsHookId + std::string(table), 99});
  }

  OnCollectionDeleteExecute().Bind({[](CollectionEvent& e) -> Result<> {
                                      // Next runs first, so helper rows are removed only after the
                                      // collection's own delete has succeeded; its error is passed
                                      // back unchanged.
                                      if (auto r = e.Next(); !r) return r;
                                      if (!e.collection->IsAuth()) return Ok();
                                      return DeleteRefs(*e.app, e.collection->id, {});
                                    },
                                    kAuthModelsHookId, 99});

  OnRecordDeleteExecute().Bind({[](RecordEvent& e) -> Result<> {
                                  if (auto r = e.Next(); !r) return r;
                                  const auto& c = e.record->Collection();
                                  // Deleting a row of a helper collection does not cascade into
                                  // the helper tables.
                                  if (!c || !c->IsAuth() || IsHelper(*c)) return Ok();
                                  return DeleteRefs(*e.app, c->id, e.record->id);
                                },
                                kAuthModelsHookId, 99});

  OnRecordAfterUpdateSuccess().Bind(
      {[](RecordEvent& e) -> Result<> {
         if (auto r = e.Next(); !r) return r;
         const auto& c = e.record->Collection();
         if (!c || !c->IsAuth()) return Ok();
         // Without an original state, nothing is compared and nothing is deleted.
         auto old = e.record->Original();
         if (!old) return Ok();
         App& app = *e.app;
         if (old->TokenKey() != e.record->TokenKey() && app.HasTable(kOTPs)) {
           if (auto r = DeleteOfRecord(app, kOTPs, *e.record); !r) {
             return Fail(Errorf("[{}] failed to delete all previous OTPs for record {}: {}", c->name,
                                types::Quote(e.record->id), r.error()));
           }
         }
         // A password change clears MFAs and origins. An MFA failure fails the hook, but an origin
         // failure is only logged.
         if (old->GetString("password:hash") != e.record->GetString("password:hash")) {
           if (app.HasTable(kMFAs)) {
             if (auto r = DeleteOfRecord(app, kMFAs, *e.record); !r) {
               return Fail(Errorf("[{}] failed to delete all previous MFAs for record {}: {}", c->name,
                                  types::Quote(e.record->id), r.error()));
             }
           }
           if (app.HasTable(kAuthOrigins)) {
             if (auto r = DeleteOfRecord(app, kAuthOrigins, *e.record); !r) {
               app.Logger().Error("Failed to delete all previous auth origin fingerprints",
                                  {{"error", r.error().message()}, {"recordId", e.record->id},
                                   {"collectionId", c->id}});
             }
           }
         }
         return Ok();
       },
       kAuthModelsHookId, 99});

  // The cron jobs keep a raw pointer to this app; "0 * * * *" runs each cleanup at minute zero of
  // every hour.
  App* app = this;
  Cron().MustAdd(kMFACleanupJobId, "0 * * * *",
                 [app] { CleanupExpired(*app, kMFAs, true, "Failed to delete expired MFA sessions"); });
  Cron().MustAdd(kOTPCleanupJobId, "0 * * * *",
                 [app] { CleanupExpired(*app, kOTPs, false, "Failed to delete expired OTPs"); });
}

}  // namespace tw::core
