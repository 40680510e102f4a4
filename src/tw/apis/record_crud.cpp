/*
 * Serves the records routes of one collection. Registration swaps the global rate limiter for
 * per-collection limits and gives write routes a body limit computed from the collection's fields.
 * Each handler starts with StartRecordsCall, which resolves the collection, applies rate limits
 * and reads the request info. It then runs RequireRuleOrSuperuser and fires its request hook,
 * whose closing step enriches and serializes. Listing also blocks rule macros in client filters
 * and slows repeated empty filtered results per client.
 */
#include "tw/apis/record_crud.h"

#include <chrono>
#include <mutex>
#include <random>
#include <unordered_map>

#include "tw/apis/body_limit.h"
#include "tw/apis/rate_limit.h"
#include "tw/apis/record_events.h"
#include "tw/apis/record_helpers.h"
#include "tw/core/field.h"
#include "tw/core/record.h"
#include "tw/core/record_field_resolver.h"
#include "tw/core/record_field_resolver_runner.h"
#include "tw/tools/http/waiter.h"
#include "tw/tools/router/bind.h"
#include "tw/tools/search/provider.h"

namespace tw::apis {

void BindRecordCrudApi(core::App&, RouterGroup& api) {
  auto& g = api.Group("/collections/{collection}/records");
  // Each handler applies its collection's own rate limits.
  g.Unbind({"twRateLimit"});
  g.GET("", RecordsList);
  g.GET("/{id}", RecordView);
  // Writes get a body limit sized to the collection's fields instead of
  // the global one.
  g.POST("", RecordCreate).Bind(RecordsDynamicBodyLimit());
  g.PATCH("/{id}", RecordUpdate).Bind(RecordsDynamicBodyLimit());
  g.DELETE("/{id}", RecordDelete);
}

// Fields that are not MaxBodySizeCalculator, or that report zero or less, add nothing. The sum
// saturates at INT64_MAX instead of overflowing. For example, fields adding 1000 and 2000 give the
// base plus 3000.
int64_t RecordsBodyLimit(const core::Collection& c) {
  constexpr int64_t kBase = 33554432;
  if (c.IsView()) return kBase;
  int64_t limit = kBase;
  for (const auto& f : c.fields.items()) {
    auto* calc = dynamic_cast<const core::MaxBodySizeCalculator*>(f.get());
    if (!calc) continue;
    int64_t add = calc->CalculateMaxBodySize();
    if (add <= 0) continue;
    if (limit > INT64_MAX - add) return INT64_MAX;
    limit += add;
  }
  return limit;
}

Handler RecordsDynamicBodyLimit() {
  // The handler is registered under kBodyLimitId and kBodyLimitPriority. It sets the limit before
  // e.Next(), so later handlers reading the body see the collection's limit.
  return {[](RequestEvent& e) -> Result<> {
            auto c = e.app->FindCachedCollectionByNameOrId(e.request->PathValue("collection"));
            if (!c) return Fail(router::Event::NotFoundError("Missing or invalid collection context.", c.error()));
            if (auto r = SetBodyLimit(e, RecordsBodyLimit(**c)); !r) return r;
            return e.Next();
          },
          kBodyLimitId, kBodyLimitPriority};
}

namespace detail {

Result<RecordsCall> StartRecordsCall(RequestEvent& e, std::string_view action) {
  RecordsCall call;
  auto c = e.app->FindCachedCollectionByNameOrId(e.request->PathValue("collection"));
  if (!c) return Fail(router::Event::NotFoundError("Missing collection context.", c.error()));
  call.collection = *c;
  // Any action other than "list" or "view" counts as a write, and view collections refuse all
  // writes with 400.
  const bool write = action != "list" && action != "view";
  if (write && call.collection->IsView()) return Fail(router::Event::BadRequestError("Unsupported collection type."));
  // The limiter of a rule is keyed by collection, route and tag; list and
  // create share the collection route, the others the record route.
  const bool onRecord = action != "list" && action != "create";
  RateLimitScope scope{call.collection->id, call.collection->name,
                       onRecord ? "/api/collections/{collection}/records/{id}" : "/api/collections/{collection}/records",
                       {std::string(action)}};
  // The rate limit is checked before the request info is read, so a limited caller gets no
  // further.
  if (auto r = CheckRateLimit(e, &scope); !r) return Fail(r.error());
  auto info = e.RequestInfo();
  if (!info) return Fail(router::Event::BadRequestError({}, info.error()));
  call.info = std::move(*info);
  return call;
}

Result<> RequireRuleOrSuperuser(const RecordsCall& call, const core::Rule& rule) {
  // A null rule closes the action to everyone but superusers. A present but empty rule is open to
  // all, and the handlers skip adding a condition for it.
  if (!rule && !call.info.HasSuperuserAuth()) {
    return Fail(router::Event::ForbiddenError("Only superusers can perform this action."));
  }
  return Ok();
}

}  // namespace detail

namespace {

using detail::RecordsCall;

// The first of "@collection." and "@request." that `text` uses.
std::string_view ForbiddenMacro(std::string_view text) {
  // "@collection." is checked first, so it is the one reported when the text uses both.
  for (std::string_view m : {"@collection.", "@request."}) {
    if (text.find(m) != std::string_view::npos) return m;
  }
  return {};
}

// Empty answers to filtered searches let a client probe hidden values by
// timing; past 3 per 3 seconds per client and collection they are delayed.
bool AllowEmptySearch(const std::string& key) {
  // Fixed windows per key. A new key starts at {0,0}, so its first call opens a window of 3. Calls
  // at t=100, 100 and 101 pass, a fourth before t=103 fails, and at t=103 the window resets.
  static std::mutex mu;
  static std::unordered_map<std::string, std::pair<int64_t, int>> windows;  // key -> window start, requests left
  constexpr int64_t kInterval = 3;
  constexpr int kMax = 3;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::lock_guard lk(mu);
  // Past 10000 keys, windows that have already lapsed are dropped, which bounds the map. Live
  // windows stay.
  if (windows.size() > 10000) std::erase_if(windows, [&](const auto& kv) { return now - kv.second.first >= kInterval; });
  auto& w = windows[key];
  if (now - w.first >= kInterval) w = {now, kMax};
  if (w.second <= 0) return false;
  --w.second;
  return true;
}

}  // namespace

Result<> RecordsList(RequestEvent& e) {
  auto call = detail::StartRecordsCall(e, "list");
  if (!call) return Fail(call.error());
  const auto& c = call->collection;
  if (auto r = detail::RequireRuleOrSuperuser(*call, c->listRule); !r) return r;
  const bool superuser = call->info.HasSuperuserAuth();

  auto query = router::ParseQuery(e.request->rawQuery);
  if (!superuser) {
    // Only the client's filter and sort are checked. Superusers may use either macro.
    for (const char* key : {"filter", "sort"}) {
      std::string_view m = ForbiddenMacro(router::FirstValue(query, key));
      if (m == "@collection.") return Fail(router::Event::ForbiddenError("Only superusers can filter by @collection."));
      if (m == "@request.") return Fail(router::Event::ForbiddenError("Only superusers can filter by @request."));
    }
  }

  auto q = e.app->RecordQuery(c);
  core::RecordFieldResolver resolver(*e.app, c, &call->info, true);
  // The list rule is added as a WHERE condition, so non-matching records are simply absent rather
  // than refused.
  if (!superuser && c->listRule && !c->listRule->empty()) {
    auto expr = core::BuildResolverFilter(*c->listRule, resolver);
    if (!expr) return Fail(router::Event::BadRequestError({}, expr.error()));
    q.AndWhere(*expr);
  }
  // Set after the list-rule filter is built, so it governs the client's filter and sort parsed
  // below.
  resolver.SetAllowHiddenFields(superuser);

  search::Provider provider(resolver);
  provider.Query(std::move(q))
      .CountCol(c->IsView() ? "id" : "_rowid_")
      .MaxFilterExprLimit(200)
      .MaxSortExprLimit(search::kDefaultMaxSortExpressions);
  std::vector<db::Row> rows;
  auto result = provider.ParseAndExec(e.request->rawQuery, rows);
  if (!result) {
    // Errors already shaped as API errors keep their status. Any other error becomes a 400.
    if (auto api = router::FindApiError(result.error())) return Fail(api->ToError());
    return Fail(router::Event::BadRequestError({}, result.error()));
  }

  RecordsListRequestEvent ev;
  ev.request = &e;
  ev.collection = c;
  ev.result = *result;
  ev.records.reserve(rows.size());
  for (const auto& row : rows) {
    auto rec = core::Record::FromRow(c, row);
    if (!rec) return Fail(router::Event::BadRequestError({}, rec.error()));
    ev.records.push_back(std::move(*rec));
  }
  // Throttling only concerns non-superusers filtering a collection whose list rule is non-empty,
  // since only there could a hidden value shape the result.
  const bool throttle = !superuser && !router::FirstValue(query, "filter").empty() && c->listRule &&
                        !c->listRule->empty();
  return OnRecordsListRequest(*e.app).Trigger(ev, {[throttle](RecordsListRequestEvent& le) -> Result<> {
    RequestEvent& re = *le.request;
    if (auto r = EnrichRecords(re, le.records); !r) {
      return Fail(router::Event::InternalServerError("Failed to enrich records.", r.error()));
    }
    // An empty result counts toward the window, and past the window's three allowed calls the
    // answer is delayed by a random 0–499 ms.
    if (throttle && le.records.empty() &&
        !AllowEmptySearch("@tw_list_timing_check_" + le.collection->id + "|" + re.RealIP())) {
      re.app->Logger().Debug("Randomized throttle because of too many failed searches",
                             {{"collectionId", le.collection->id}});
      std::random_device rd;
      http::SleepFor(*re.request, std::chrono::milliseconds(rd() % 500));
    }
    std::string out;
    le.result.AppendJson(out, RecordsJSON(le.records));
    return re.JSONText(200, out, true);
  }});
}

Result<> RecordView(RequestEvent& e) {
  auto call = detail::StartRecordsCall(e, "view");
  if (!call) return Fail(call.error());
  const auto& c = call->collection;
  std::string id(e.request->PathValue("id"));
  // An empty id is a 404 before any rule check.
  if (id.empty()) return Fail(router::Event::NotFoundError());
  if (auto r = detail::RequireRuleOrSuperuser(*call, c->viewRule); !r) return r;

  std::vector<core::App::QueryModifier> ruled;
  if (!call->info.HasSuperuserAuth() && c->viewRule && !c->viewRule->empty()) {
    // The view rule goes into the lookup, so a record failing the rule answers the same 404 as a
    // missing one.
    ruled.push_back(RuleCondition(*e.app, c, call->info, c->viewRule));
  }
  auto record = e.app->FindRecordById(c, id, ruled);
  if (!record) return Fail(router::Event::NotFoundError({}, record.error()));

  RecordRequestEvent ev;
  ev.request = &e;
  ev.collection = c;
  ev.record = *record;
  return OnRecordViewRequest(*e.app).Trigger(ev, {[](RecordRequestEvent& re) -> Result<> {
    if (auto r = EnrichRecord(*re.request, re.record); !r) {
      return Fail(router::Event::InternalServerError("Failed to enrich record.", r.error()));
    }
    return re.request->JSONText(200, RecordJSON(*re.record));
  }});
}

}  // namespace tw::apis
