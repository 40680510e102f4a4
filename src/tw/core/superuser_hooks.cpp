// The system handlers of the superusers collection: the last superuser
// cannot be deleted, superusers are always verified, a real superuser
// replaces the installer placeholder, and the collection keeps its name and
// sign-in options whatever a save asks for.
#include "tw/core/app.h"
#include "tw/core/app_internal.h"

namespace tw::core {

namespace {

bool IsSuperusersCollection(App& app, const Collection& c) {
  if (c.name == kSuperusersCollectionName) return true;
  // A renamed superusers collection is still recognised by its id.
  auto cached = app.FindCachedCollectionByNameOrId(kSuperusersCollectionName);
  return cached && (*cached)->id == c.id;
}

Result<> RefuseLastSuperuserDelete(RecordEvent& e) {
  App* outer = e.app;
  auto r = outer->RunInTransaction([&](App& tx) -> Result<> {
    auto total = tx.CountRecords(e.record->Collection());
    if (!total) return Fail(Errorf("failed to fetch total superusers count: {}", total.error()));
    if (*total == 1) return Fail("You can't delete the only existing superuser", ErrorKind::BadRequest);
    e.app = &tx;
    auto r = e.Next();
    e.app = outer;
    return r;
  });
  e.app = outer;
  return r;
}

Result<> VerifyAndReplaceInstaller(RecordEvent& e) {
  e.record->SetVerified(true);
  bool creating = e.record->IsNew();
  if (auto r = e.Next(); !r) return r;
  if (!creating || e.record->Email() == kInstallerSuperuserEmail) return Ok();

  auto installer = e.app->FindAuthRecordByEmail(e.record->Collection(), kInstallerSuperuserEmail);
  if (!installer) {
    if (!installer.error().Is(db::ErrNoRows())) {
      e.app->Logger().Warn("Failed to fetch installer superuser", {{"error", installer.error().message()}});
    }
    return Ok();
  }
  if (auto r = e.app->Delete(**installer); !r) {
    e.app->Logger().Warn("Failed to delete installer superuser", {{"error", r.error().message()}});
  }
  return Ok();
}

Result<> FixSuperusersCollection(CollectionEvent& e) {
  Collection& c = *e.collection;
  if (!IsSuperusersCollection(*e.app, c)) return e.Next();
  c.name = kSuperusersCollectionName;
  c.auth.oauth2.enabled = false;
  c.auth.oauth2.providers.clear();
  c.auth.passwordAuth.enabled = true;
  if (c.auth.otp.enabled) c.auth.mfa.enabled = true;
  return e.Next();
}

}  // namespace

void BaseApp::registerSuperuserHooks() {
  const std::vector<std::string> tags{kSuperusersCollectionName};
  OnRecordDelete(tags).Bind({RefuseLastSuperuserDelete, "twSuperusersRecordDelete", -99});
  OnRecordCreateExecute(tags).Bind({VerifyAndReplaceInstaller, "twSuperusersRecordSaveExec", -99});
  OnRecordUpdateExecute(tags).Bind({VerifyAndReplaceInstaller, "twSuperusersRecordSaveExec", -99});
  OnMailerRecordPasswordResetSend(tags).Bind({[](MailerRecordEvent& e) -> Result<> {
                                                if (e.record && e.record->Email() == kInstallerSuperuserEmail) {
                                                  return Fail("cannot reset the password for the installer superuser");
                                                }
                                                return e.Next();
                                              },
                                              "twSuperusersInstallerPasswordReset", 0});
  // Untagged, so that a save renaming the collection is caught too; bound
  // before the collection handlers, so that at the same priority it runs
  // ahead of the table synchronisation.
  OnCollectionCreateExecute().Bind({FixSuperusersCollection, "twSuperusersCollectionSaveExec", 99});
  OnCollectionUpdateExecute().Bind({FixSuperusersCollection, "twSuperusersCollectionSaveExec", 99});
}

}  // namespace tw::core
