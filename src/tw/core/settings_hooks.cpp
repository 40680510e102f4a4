// The live settings document of the app: its loading (ReloadSettings), and
// the settings system handlers: reload after the row is saved, refusal to
// delete the row, restore after a failed save of the live document, and
// rate-limit labels that follow collection renames.
#include "tw/core/app.h"
#include "tw/core/app_internal.h"
#include "tw/core/settings.h"

namespace tw::core {

namespace {

constexpr const char* kSettingsHookId = "__twSettingsSystemHook__";

bool IsSettingsRow(const Model* m) {
  return m && m->TableName() == kParamsTable && m->PK() == kSettingsParamKey;
}

}  // namespace

core::Settings& BaseApp::Settings() const { return *s_->settings; }

Result<> BaseApp::ReloadSettings() {
  auto& live = Settings();
  auto row = ConcurrentDB()
                 .Select({"value"})
                 .From(kParamsTable)
                 .AndWhere(db::HashExp({{"id", kSettingsParamKey}}))
                 .Limit(1)
                 .One();
  if (!row) {
    if (!row.error().Is(db::ErrNoRows())) return Fail(row.error());
    // First start: write the defaults (validated, encrypted as configured).
    live.MarkAsNew();
    return Save(live);
  }

  const db::Value* stored = row->Get("value");
  std::string value = stored && !stored->IsNull() ? stored->AsText() : std::string();
  if (auto* blob = stored ? std::get_if<db::Blob>(&stored->variant()) : nullptr) value = blob->bytes;

  SettingsReloadEvent event;
  event.app = this;
  return OnSettingsReload().TriggerWith(event, [value = std::move(value)](SettingsReloadEvent& e) -> Result<> {
    if (auto r = LoadSettingsValue(e.app->Settings(), value, e.app->EncryptionEnv()); !r) return r;
    return e.Next();
  });
}

void RegisterSettingsHooks(App& app) {
  // A saved row is read back into the live document, so the live document
  // always holds what is stored (whichever copy was saved).
  auto reloadAfterSave = [](ModelEvent& e) -> Result<> {
    if (auto r = e.Next(); !r) return r;
    if (!IsSettingsRow(e.model)) return Ok();
    e.app->Settings().MarkAsNotNew();
    return e.app->ReloadSettings();
  };
  app.OnModelAfterCreateSuccess({kParamsTable}).Bind({reloadAfterSave, kSettingsHookId, -999});
  app.OnModelAfterUpdateSuccess({kParamsTable}).Bind({reloadAfterSave, kSettingsHookId, -999});

  app.OnModelDelete({kParamsTable})
      .Bind({[](ModelEvent& e) -> Result<> {
               if (IsSettingsRow(e.model)) return Fail("the app params settings cannot be deleted");
               return e.Next();
             },
             kSettingsHookId, -999});

  // A failed update of the live document itself (edited in place, then
  // refused) takes the stored values back, so memory matches the row.
  app.OnModelAfterUpdateError({kParamsTable})
      .Bind({[](ModelErrorEvent& e) -> Result<> {
               if (e.model == &e.app->Settings()) {
                 if (auto r = e.app->ReloadSettings(); !r) {
                   e.app->Logger().Warn("Failed to restore the settings after a failed save",
                                        {{"error", r.error().message()}});
                 }
               }
               return e.Next();
             },
             kSettingsHookId, -999});

  // Rate-limit labels "oldName:action" follow a collection rename.
  app.OnCollectionUpdate().Bind(
      {[](CollectionEvent& e) -> Result<> {
         auto old = e.app->FindCachedCollectionByNameOrId(e.collection->id);
         if (!old) return Fail(Errorf("failed to retrieve old cached collection: {}", old.error()));
         const std::string oldName = (*old)->name;

         if (auto r = e.Next(); !r) return r;

         const std::string newName = e.collection->name;
         if (oldName == newName) return Ok();

         auto next = e.app->Settings().Clone();
         const std::string oldPrefix = oldName + ":";
         bool changed = false;
         for (auto& rule : next->rateLimits.rules) {
           if (rule.label.starts_with(oldPrefix)) {
             rule.label = newName + ":" + rule.label.substr(oldPrefix.size());
             changed = true;
           }
         }
         if (!changed) return Ok();
         return e.app->Save(*next);
       },
       kSettingsHookId, 99});
}

}  // namespace tw::core
