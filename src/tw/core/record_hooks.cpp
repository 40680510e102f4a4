// The record system handlers: field interceptors around every record
// action, value validation, the auth-record rules of a save, unique-index
// failures reported on their fields, and cascading deletes.
#include <algorithm>

#include <fmt/format.h>

#include "tw/core/app.h"
#include "tw/core/app_internal.h"
#include "tw/core/field_relation.h"
#include "tw/tools/validation/errors.h"

namespace tw::core {

namespace {

// The number of referencing ids fetched per query. A batch this full means Cascade queries again.
constexpr size_t kCascadeBatch = 8000;

// Runs `action` wrapped by the interceptors of the record's fields; the
// last interceptor field runs outermost.
Result<> Intercept(const Context& ctx, App& app, Record& record, std::string_view action,
                   std::function<Result<>()> inner) {
  // Each field with an interceptor wraps the chain built so far. With fields A then B, the calls
  // run B, then A, then `inner`; with no interceptors, `inner` runs directly.
  std::function<Result<>()> next = std::move(inner);
  for (const auto& f : record.Collection()->fields) {
    auto* ic = f->AsRecordInterceptor();
    if (!ic) continue;
    next = [ic, &ctx, &app, &record, action, prev = std::move(next)]() {
      return ic->Intercept(ctx, app, record, action, prev);
    };
  }
  return next();
}

std::string Lower(std::string s) {
  // The cast to unsigned char keeps std::tolower defined for bytes above 127.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Result<> ValidateFields(RecordEvent& e) {
  validation::Errors errs;
  // Every field is validated before deciding, so one save reports all failing fields at once; Next
  // runs only when none failed.
  for (const auto& f : e.record->Collection()->fields) {
    auto r = f->ValidateValue(e.context, *e.app, *e.record);
    if (r) continue;
    // Field errors and nested error sets keep their structure under the field name; any other
    // error is stored as it is.
    if (auto* fe = r.error().payload<validation::FieldError>()) {
      errs.Set(f->GetName(), *fe);
    } else if (auto* nested = r.error().payload<validation::Errors>()) {
      errs.Set(f->GetName(), *nested);
    } else {
      errs.Set(f->GetName(), r.error());
    }
  }
  if (!errs.empty()) return Fail(validation::ToError(std::move(errs)));
  return e.Next();
}

// A failed write that names a unique constraint becomes "not unique"
// errors on the fields it names ("UNIQUE constraint failed: posts.slug").
Result<> MapUniqueError(const Record& record, const Error& err) {
  // For example, "UNIQUE constraint failed: posts.slug, posts.lang" is lowered and its commas
  // become spaces, so slug and lang each get a not-unique error.
  std::string msg = Lower(err.message());
  if (msg.find("unique constraint failed") == std::string::npos) return Fail(err);
  std::replace(msg.begin(), msg.end(), ',', ' ');
  validation::Errors errs;
  const auto& c = *record.Collection();
  for (const auto& f : c.fields) {
    std::string qualified = Lower(c.name + "." + f->GetName());
    size_t pos = 0;
    while ((pos = msg.find(qualified, pos)) != std::string::npos) {
      size_t end = pos + qualified.size();
      // The boundary check keeps "posts.slug" from matching inside "posts.slugs"; the search goes
      // on past such a match.
      bool boundary = end == msg.size() || msg[end] == ' ' || msg[end] == ')' || msg[end] == '\n';
      if (boundary) {
        errs.Set(f->GetName(), validation::FieldError{"validation_not_unique", "Value must be unique", {}});
        break;
      }
      pos = end;
    }
  }
  // A message that names no field of this collection is returned unchanged, like one without the
  // phrase.
  if (errs.empty()) return Fail(err);
  return Fail(validation::ToError(std::move(errs)));
}

// The innermost step of "createExecute" and "updateExecute".
Result<> SaveExecute(RecordEvent& e) {
  Record& rec = *e.record;
  App& app = *e.app;
  const auto& c = rec.Collection();
  if (c->IsAuth()) {
    // An existing auth record is compared with its stored row. A changed password hash or email
    // refreshes the token key unless the caller already changed it. A missing stored row is
    // ignored.
    if (!rec.IsNew()) {
      auto stored = app.FindRecordById(c, rec.LastSavedPK());
      if (stored) {
        bool tokenKept = (*stored)->TokenKey() == rec.TokenKey();
        bool passwordChanged = (*stored)->GetString("password:hash") != rec.GetString("password:hash");
        bool emailChanged = (*stored)->Email() != rec.Email();
        if (tokenKept && (passwordChanged || emailChanged)) rec.RefreshTokenKey();
      } else if (!stored.error().Is(db::ErrNoRows())) {
        return Fail(stored.error());
      }
    }

    // An auth record's id must not exist in any other auth collection, or the save fails with
    // "validation_invalid_auth_id" on id.
    auto authCollections = app.FindAllCollections({kCollectionTypeAuth});
    if (!authCollections) {
      return Fail(Errorf("unable to fetch the auth collections for cross-id unique check: {}", authCollections.error()));
    }
    for (const auto& other : *authCollections) {
      if (other->id == c->id) continue;
      auto n = app.CountRecords(other, {db::HashExp({{other->name + ".id", rec.id}})});
      if (!n) {
        return Fail(Errorf("unable to fetch the auth collections for cross-id unique check: {}", n.error()));
      }
      if (*n > 0) {
        return Fail(validation::ToError(validation::Errors{
            {"id", validation::FieldError{"validation_invalid_auth_id", "Invalid or duplicated auth record id.", {}}}}));
      }
    }
  }

  auto r = e.Next();
  // A failed write goes through MapUniqueError.
  if (!r) return MapUniqueError(rec, r.error());
  return r;
}

// Removes one occurrence of `id` (searching from the end).
std::vector<std::string> WithoutId(std::vector<std::string> ids, const std::string& id) {
  // Searches from the end; std::next(it).base() is the forward iterator to the element `it` points
  // at. For example, {"a","b","a"} without "a" gives {"a","b"}.
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    if (*it == id) {
      ids.erase(std::next(it).base());
      break;
    }
  }
  return ids;
}

// Ids of the rows of `refCollection` whose relation `field` holds `id`.
Result<std::vector<std::string>> ReferencingIds(App& app, const Collection& refCollection, const RelationField& field,
                                                const Record& deleted) {
  const std::string& t = refCollection.name;
  const std::string col = t + "." + field.GetName();
  // At most kCascadeBatch ids per call; Cascade calls again for the next batch.
  auto q = app.DB().Select({t + ".id"}).From(t).Limit(static_cast<int64_t>(kCascadeBatch));
  if (field.IsMultiple()) {
    // The same array-or-scalar wrapping as JsonEachExpr, matching the deleted id against each
    // element.
    std::string je = fmt::format(
        "json_each(CASE WHEN iif(json_valid([[{0}]]), json_type([[{0}]])='array', FALSE) THEN [[{0}]] "
        "ELSE json_array([[{0}]]) END)",
        col);
    q.AndWhere(db::Exists(db::NewExp(fmt::format("SELECT 1 FROM {} {{{{__je__}}}} WHERE [[__je__.value]]={{:jevalue}}", je),
                                     {{"jevalue", deleted.id}})));
  } else {
    q.AndWhere(db::HashExp({{col, deleted.id}}));
  }
  // In a self-referencing collection, the deleted record itself is left out.
  if (refCollection.id == deleted.Collection()->id) {
    q.AndWhere(db::Not(db::HashExp({{t + ".id", deleted.id}})));
  }
  auto values = q.Column();
  if (!values) return Fail(values.error());
  std::vector<std::string> ids;
  for (const auto& v : *values) ids.push_back(v.AsText());
  return ids;
}

Result<> Cascade(App& app, const Record& deleted, App::CollectionReferences refs) {
  // Sorting by collection name fixes the order in which cascades run.
  std::sort(refs.begin(), refs.end(), [](const auto& a, const auto& b) { return a.first->name < b.first->name; });
  for (const auto& [refCollection, fields] : refs) {
    // View collections are skipped.
    if (refCollection->IsView()) continue;
    for (const auto& f : fields) {
      auto* rel = dynamic_cast<const RelationField*>(f.get());
      if (!rel) return Fail("only RelationField is supported at the moment, got " + f->Type());
      std::string lastFirst;
      // Each round queries again: handled records are deleted or saved without the deleted id, so
      // they drop out of the next batch.
      for (;;) {
        auto ids = ReferencingIds(app, *refCollection, *rel, deleted);
        if (!ids) return Fail(ids.error());
        // A batch that does not move on means nothing could be changed.
        if (ids->empty() || ids->front() == lastFirst) break;
        lastFirst = ids->front();
        for (const auto& refId : *ids) {
          auto ref = app.FindRecordById(refCollection, refId);
          if (!ref) {
            if (ref.error().Is(db::ErrNoRows())) continue;  // deleted by an earlier cascade
            return Fail(ref.error());
          }
          auto remaining = WithoutId((*ref)->GetStringSlice(rel->GetName()), deleted.id);
          // When no ids are left and cascadeDelete is set, the referencing record is deleted too.
          if (remaining.empty() && rel->cascadeDelete) {
            if (auto r = app.Delete(**ref); !r) return r;
            continue;
          }
          // Emptying a required relation fails the whole delete with the referencing record's id
          // and collection.
          if (remaining.empty() && rel->required) {
            return Fail(fmt::format(
                "the record cannot be deleted because it is part of a required reference in record {} ({} collection)",
                (*ref)->id, refCollection->name));
          }
          (*ref)->Set(rel->GetName(), Value(remaining));
          // Otherwise the remaining ids are saved without validation.
          if (auto r = app.SaveNoValidate(**ref); !r) return r;
        }
        // A short batch means no more referencing rows remain.
        if (ids->size() < kCascadeBatch) break;
      }
    }
  }
  return Ok();
}

Result<> DeleteExecute(RecordEvent& e) {
  // References are looked up before the transaction starts.
  auto refs = e.app->FindCachedCollectionReferences(*e.record->Collection());
  if (!refs) return Fail(refs.error());
  App* outer = e.app;
  // While the callback runs, e.app points at the transaction so the inner handlers write through
  // it; e.app is restored both inside and after.
  auto r = outer->RunInTransaction([&](App& tx) -> Result<> {
    e.app = &tx;
    auto r = e.Next();
    // Cascade runs only after the delete itself succeeded, inside the same transaction callback.
    if (r) r = Cascade(tx, *e.record, *refs);
    e.app = outer;
    return r;
  });
  e.app = outer;
  return r;
}

template <class E>
hook::Handler<E> Interceptor(const char* action, std::function<Result<>(E&)> inner, int priority) {
  return {[action, inner](E& e) -> Result<> {
            // Events without a record or a collection skip interception and pass straight on.
            if (!e.record || !e.record->Collection()) return e.Next();
            return Intercept(e.context, *e.app, *e.record, action, [&]() { return inner(e); });
          },
          kRecordHookId, priority};
}

}  // namespace

void BaseApp::registerRecordHooks() {
  auto& h = *hooks_;
  // Pass-through handler for events that only need the field interceptors around them.
  auto next = [](auto& e) { return e.Next(); };

  // Validation and the execute steps do real work at priority 99; the other events bind
  // pass-through handlers at -99.
  h.OnRecordValidate.Bind(Interceptor<RecordEvent>("validate", ValidateFields, 99));
  h.OnRecordCreate.Bind(Interceptor<RecordEvent>("create", next, -99));
  h.OnRecordCreateExecute.Bind(Interceptor<RecordEvent>("createExecute", SaveExecute, 99));
  h.OnRecordAfterCreateSuccess.Bind(Interceptor<RecordEvent>("afterCreate", next, -99));
  h.OnRecordAfterCreateError.Bind(Interceptor<RecordErrorEvent>("afterCreateFailure", next, -99));
  h.OnRecordUpdate.Bind(Interceptor<RecordEvent>("update", next, -99));
  h.OnRecordUpdateExecute.Bind(Interceptor<RecordEvent>("updateExecute", SaveExecute, 99));
  h.OnRecordAfterUpdateSuccess.Bind(Interceptor<RecordEvent>("afterUpdate", next, -99));
  h.OnRecordAfterUpdateError.Bind(Interceptor<RecordErrorEvent>("afterUpdateError", next, -99));
  h.OnRecordDelete.Bind(Interceptor<RecordEvent>(
      "delete",
      [](RecordEvent& e) -> Result<> {
        // View records are refused before anything else runs.
        if (e.record->Collection()->IsView()) return Fail("view records cannot be deleted");
        return e.Next();
      },
      -99));
  h.OnRecordDeleteExecute.Bind(Interceptor<RecordEvent>("deleteExecute", DeleteExecute, 99));
  h.OnRecordAfterDeleteSuccess.Bind(Interceptor<RecordEvent>("afterDelete", next, -99));
  h.OnRecordAfterDeleteError.Bind(Interceptor<RecordErrorEvent>("afterDeleteError", next, -99));
}

}  // namespace tw::core
