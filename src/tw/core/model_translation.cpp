// Record and collection hooks fire only through the model pipeline: a
// system handler on each model hook recognises records and collections and
// runs the matching record or collection hook, whose final step continues
// the model chain with whatever the record or collection handlers changed.
#include "tw/core/app.h"
#include "tw/core/app_internal.h"
#include "tw/core/collection.h"
#include "tw/core/record.h"

namespace tw::core {

namespace {

// Copies the shared fields between a model event and a record or
// collection event.
template <class From, class To>
void CopyCommon(const From& from, To& to) {
  to.app = from.app;
  to.context = from.context;
  to.type = from.type;
}

template <class From, class To>
void CopyError(const From& from, To& to) {
  if constexpr (requires { from.error; to.error; }) to.error = from.error;
}

// Binds on `modelHook` a handler that runs `targetHook` for models that
// `match` recognises; `fill` sets the target event's subject from the model
// and `back` copies it into the model event.
template <class ME, class TE, class Match, class Fill, class Back>
void Translate(hook::Hook<ME>& modelHook, hook::Hook<TE>& targetHook, const char* id, Match match, Fill fill,
               Back back) {
  modelHook.Bind({[&targetHook, match, fill, back](ME& me) -> Result<> {
                    if (!match(me.model)) return me.Next();
                    TE te;
                    CopyCommon(me, te);
                    CopyError(me, te);
                    fill(me, te);
                    auto r = targetHook.Trigger(te, {[&me, back](TE& e) -> Result<> {
                                                  CopyCommon(e, me);
                                                  CopyError(e, me);
                                                  back(e, me);
                                                  auto r = me.Next();
                                                  CopyCommon(me, e);
                                                  CopyError(me, e);
                                                  return r;
                                                }});
                    // Handlers may have swapped the app for a transactional
                    // copy around Next() and put the original back since; the
                    // model event must not keep pointing at that finished copy.
                    CopyCommon(te, me);
                    CopyError(te, me);
                    back(te, me);
                    return r;
                  },
                  id, -99});
}

}  // namespace

std::vector<std::string> RecordEvent::Tags() const {
  if (!record || !record->Collection()) return {};
  return {record->Collection()->name, record->Collection()->id};
}

std::vector<std::string> MailerRecordEvent::Tags() const {
  if (!record || !record->Collection()) return {};
  return {record->Collection()->name, record->Collection()->id};
}

std::vector<std::string> CollectionEvent::Tags() const {
  if (!collection) return {};
  std::vector<std::string> tags;
  if (!collection->id.empty()) tags.push_back(collection->id);
  if (!collection->name.empty()) tags.push_back(collection->name);
  return tags;
}

void BaseApp::registerModelTranslations() {
  auto& h = *hooks_;

  auto isRecord = [](Model* m) { return dynamic_cast<Record*>(m) != nullptr; };
  auto fillRecord = [](const auto& me, auto& re) { re.record = dynamic_cast<Record*>(me.model); };
  auto backRecord = [](const auto&, auto&) {};

  auto isCollection = [](Model* m) { return dynamic_cast<Collection*>(m) != nullptr; };
  auto fillCollection = [](const auto& me, auto& ce) { ce.collection = dynamic_cast<Collection*>(me.model); };
  auto backCollection = [](const auto& ce, auto& me) { me.model = ce.collection; };

#define TW_TRANSLATE(model, record, collection)                                                  \
  Translate(h.model, h.record, kRecordHookId, isRecord, fillRecord, backRecord);                 \
  Translate(h.model, h.collection, kCollectionHookId, isCollection, fillCollection, backCollection);

  TW_TRANSLATE(OnModelValidate, OnRecordValidate, OnCollectionValidate)
  TW_TRANSLATE(OnModelCreate, OnRecordCreate, OnCollectionCreate)
  TW_TRANSLATE(OnModelCreateExecute, OnRecordCreateExecute, OnCollectionCreateExecute)
  TW_TRANSLATE(OnModelAfterCreateSuccess, OnRecordAfterCreateSuccess, OnCollectionAfterCreateSuccess)
  TW_TRANSLATE(OnModelAfterCreateError, OnRecordAfterCreateError, OnCollectionAfterCreateError)
  TW_TRANSLATE(OnModelUpdate, OnRecordUpdate, OnCollectionUpdate)
  TW_TRANSLATE(OnModelUpdateExecute, OnRecordUpdateExecute, OnCollectionUpdateExecute)
  TW_TRANSLATE(OnModelAfterUpdateSuccess, OnRecordAfterUpdateSuccess, OnCollectionAfterUpdateSuccess)
  TW_TRANSLATE(OnModelAfterUpdateError, OnRecordAfterUpdateError, OnCollectionAfterUpdateError)
  TW_TRANSLATE(OnModelDelete, OnRecordDelete, OnCollectionDelete)
  TW_TRANSLATE(OnModelDeleteExecute, OnRecordDeleteExecute, OnCollectionDeleteExecute)
  TW_TRANSLATE(OnModelAfterDeleteSuccess, OnRecordAfterDeleteSuccess, OnCollectionAfterDeleteSuccess)
  TW_TRANSLATE(OnModelAfterDeleteError, OnRecordAfterDeleteError, OnCollectionAfterDeleteError)
#undef TW_TRANSLATE
}

}  // namespace tw::core
