// The writing handlers of the records API: create, update and delete.
// Rules are checked before anything is written: create rules against the
// new record as a single-row table, update and delete rules as conditions
// of the lookup.
#include <algorithm>

#include <boost/json/object.hpp>

#include "tw/apis/record_crud.h"
#include "tw/apis/record_events.h"
#include "tw/apis/record_helpers.h"
#include "tw/core/record.h"
#include "tw/core/record_field_resolver.h"
#include "tw/core/record_field_resolver_runner.h"
#include "tw/forms/record_upsert.h"
#include "tw/tools/http/waiter.h"
#include "tw/tools/security/random.h"

namespace tw::apis {

namespace {

using detail::RecordsCall;
using Data = std::vector<std::pair<std::string, core::Value>>;

// Keys are written in order, so a later pair with the same key overwrites an earlier one; the
// object becomes the body that rules read.
boost::json::object DataObject(const Data& data) {
  boost::json::object o;
  for (const auto& [k, v] : data) o[k] = v.ToJSON();
  return o;
}

// Whether the caller passes the auth collection's manage rule for a stored
// record. Build errors are logged and count as no.
bool ManagesStored(core::App& app, const core::CollectionPtr& c, const core::RequestInfo& info,
                   const std::string& id) {
  // Only a signed-in caller on an auth collection with a non-empty manage rule can qualify.
  if (!c->IsAuth() || !c->auth.manageRule || c->auth.manageRule->empty() || !info.auth) return false;
  core::RecordFieldResolver resolver(app, c, &info, true);
  auto expr = core::BuildResolverFilter(*c->auth.manageRule, resolver);
  if (!expr) {
    app.Logger().Error("Manage rule build expression error",
                       {logger::Attr("error", expr.error().message()), logger::Attr("collectionId", c->id)});
    return false;
  }
  const std::string table = core::SanitizeColumnName(c->name);
  auto q = app.ConcurrentDB()
               .Select({"(1)"})
               .From(c->name)
               .WithExecHook(app.ExecLockRetry())
               .AndWhere(db::NewExp("[[" + table + ".id]] = {:id}", {{"id", id}}))
               .AndWhere(*expr)
               .Limit(1);
  // Unlike a build error, a failure to update the query is not logged.
  if (!resolver.UpdateQuery(q)) return false;
  auto rows = q.All();
  return rows && !rows->empty();
}

// Uses the same checks as ManagesStored, but tests the rule against the unsaved record through a
// one-row table.
bool ManagesNew(core::App& app, const core::Record& record, const core::RequestInfo& info) {
  const auto& c = record.Collection();
  if (!c->IsAuth() || !c->auth.manageRule || c->auth.manageRule->empty() || !info.auth) return false;
  auto ok = RuleHoldsForNewRecord(app, record, info, *c->auth.manageRule);
  if (!ok) {
    app.Logger().Error("Manage rule build expression error",
                       {logger::Attr("error", ok.error().message()), logger::Attr("collectionId", c->id)});
    return false;
  }
  return *ok;
}

// Loading hashes the passwords it sets (bcrypt, milliseconds of CPU), so
// only a collection with a password field loads off the server thread;
// for the rest the hand-off would cost more than the load.
void LoadForm(RequestEvent& e, forms::RecordUpsert& form, const core::Collection& c, const Data& data) {
  auto load = [&form, &data] { form.Load(data); };
  const bool hashes = std::any_of(c.fields.begin(), c.fields.end(), [](const auto& f) {
    return f->Type() == core::field_types::kPassword;
  });
  if (hashes) {
    http::RunBlocking(*e.request, load);
  } else {
    load();
  }
}

Error ReadFailure(const Error& cause) { return router::Event::BadRequestError("Failed to read the submitted data.", cause); }

}  // namespace

// The order is: the rule-or-superuser check, the submitted data, the form load, the create rule on
// the loaded record, then the hook with saving as its last handler.
Result<> RecordCreate(RequestEvent& e) {
  auto call = detail::StartRecordsCall(e, "create");
  if (!call) return Fail(call.error());
  const auto& c = call->collection;
  if (auto r = detail::RequireRuleOrSuperuser(*call, c->createRule); !r) return r;
  const bool superuser = call->info.HasSuperuserAuth();

  auto record = core::Record::New(c);
  auto data = RecordDataFromRequest(e, *record);
  if (!data) return Fail(ReadFailure(data.error()));

  // An OAuth2 sign-up without a password gets a random one, kept only as
  // its hash.
  const bool randomPassword = call->info.context == "oauth2" && c->IsAuth() &&
                              std::none_of(data->begin(), data->end(), [](const auto& kv) { return kv.first == "password"; });
  if (randomPassword) {
    std::string pass = security::RandomString(30);
    data->emplace_back("password", pass);
    data->emplace_back("passwordConfirm", pass);
  }

  auto form = std::make_shared<forms::RecordUpsert>(*e.app, record);
  if (superuser) form->GrantSuperuserAccess();
  LoadForm(e, *form, *c, *data);
  // This runs after LoadForm, which sets the password value; only the plain text is then removed.
  if (randomPassword) {
    core::Value raw = record->GetRaw("password");
    if (auto* pv = raw.As<core::PasswordValue>()) {
      core::PasswordValue hashOnly = *pv;
      hashOnly.plain.clear();
      record->SetRaw("password", hashOnly);
    }
  }
  // The rule's body is the data after any generated password was added.
  call->info.body = DataObject(*data);

  if (!superuser) {
    if (c->createRule && !c->createRule->empty()) {
      // The rule is tested on the record as the form loaded it, so it sees the values as they
      // would be stored.
      auto ok = RuleHoldsForNewRecord(*e.app, *record, call->info, *c->createRule);
      if (!ok) return Fail(router::Event::BadRequestError("Failed to create record.", ok.error()));
      if (!*ok) {
        return Fail(router::Event::BadRequestError("Failed to create record.", Error("create rule failure")));
      }
    }
    if (!form->HasManageAccess() && ManagesNew(*e.app, *record, call->info)) form->GrantManagerAccess();
  }

  RecordRequestEvent ev;
  ev.request = &e;
  ev.collection = c;
  ev.record = record;
  // The last handler holds the form through its shared pointer, and it submits `re.record`, so an
  // earlier handler that swaps the record changes what is saved.
  return OnRecordCreateRequest(*e.app).Trigger(ev, {[form](RecordRequestEvent& re) -> Result<> {
    form->SetApp(*re.request->app);
    form->SetRecord(re.record);
    if (auto r = form->Submit(); !r) {
      return Fail(router::Event::BadRequestError("Failed to create record.", r.error()));
    }
    if (auto r = EnrichRecord(*re.request, re.record); !r) {
      return Fail(router::Event::InternalServerError("Failed to enrich record.", r.error()));
    }
    return re.request->JSONText(200, RecordJSON(*re.record));
  }});
}

Result<> RecordUpdate(RequestEvent& e) {
  auto call = detail::StartRecordsCall(e, "update");
  if (!call) return Fail(call.error());
  const auto& c = call->collection;
  std::string id(e.request->PathValue("id"));
  if (id.empty()) return Fail(router::Event::NotFoundError());
  if (auto r = detail::RequireRuleOrSuperuser(*call, c->updateRule); !r) return r;
  const bool superuser = call->info.HasSuperuserAuth();

  // The first lookup has no rule and only supplies the stored values for the modifier keys; a
  // missing id is a 404.
  auto stored = e.app->FindRecordById(c, id);
  if (!stored) return Fail(router::Event::NotFoundError({}, stored.error()));
  auto data = RecordDataFromRequest(e, **stored);
  if (!data) return Fail(ReadFailure(data.error()));
  call->info.body = DataObject(*data);

  // The rule sees the stored record and, as @request.body, the new data.
  auto record = e.app->FindRecordById(c, id, {RuleCondition(*e.app, c, call->info, c->updateRule)});
  if (!record) return Fail(router::Event::NotFoundError({}, record.error()));

  auto form = std::make_shared<forms::RecordUpsert>(*e.app, *record);
  if (superuser) form->GrantSuperuserAccess();
  LoadForm(e, *form, *c, *data);
  // The manage rule is checked against the stored row, not the submitted data.
  if (!form->HasManageAccess() && ManagesStored(*e.app, c, call->info, id)) form->GrantManagerAccess();

  RecordRequestEvent ev;
  ev.request = &e;
  ev.collection = c;
  ev.record = *record;
  return OnRecordUpdateRequest(*e.app).Trigger(ev, {[form](RecordRequestEvent& re) -> Result<> {
    form->SetApp(*re.request->app);
    form->SetRecord(re.record);
    if (auto r = form->Submit(); !r) {
      return Fail(router::Event::BadRequestError("Failed to update record.", r.error()));
    }
    if (auto r = EnrichRecord(*re.request, re.record); !r) {
      return Fail(router::Event::InternalServerError("Failed to enrich record.", r.error()));
    }
    return re.request->JSONText(200, RecordJSON(*re.record));
  }});
}

Result<> RecordDelete(RequestEvent& e) {
  auto call = detail::StartRecordsCall(e, "delete");
  if (!call) return Fail(call.error());
  const auto& c = call->collection;
  std::string id(e.request->PathValue("id"));
  if (id.empty()) return Fail(router::Event::NotFoundError());
  if (auto r = detail::RequireRuleOrSuperuser(*call, c->deleteRule); !r) return r;

  // Because the delete rule is a lookup condition, a refused caller gets 404 rather than 403.
  auto record = e.app->FindRecordById(c, id, {RuleCondition(*e.app, c, call->info, c->deleteRule)});
  if (!record) return Fail(router::Event::NotFoundError({}, record.error()));

  RecordRequestEvent ev;
  ev.request = &e;
  ev.collection = c;
  ev.record = *record;
  return OnRecordDeleteRequest(*e.app).Trigger(ev, {[](RecordRequestEvent& re) -> Result<> {
    // Any delete failure is reported as 400, whatever its cause.
    if (auto r = re.request->app->Delete(*re.record); !r) {
      return Fail(router::Event::BadRequestError(
          "Failed to delete record. Make sure that the record is not part of a required relation reference.",
          r.error()));
    }
    return re.request->NoContent(204);
  }});
}

}  // namespace tw::apis
