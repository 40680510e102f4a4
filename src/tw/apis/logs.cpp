// The request logs API under "/api/logs" (superusers only): list, hourly
// statistics, one entry, and deleting them all. Successful reads stay out
// of the request log themselves.
#include "tw/apis/base.h"
#include "tw/apis/middlewares.h"
#include "tw/apis/middlewares_auth.h"
#include "tw/core/log.h"
#include "tw/tools/json/json.h"
#include "tw/tools/router/bind.h"
#include "tw/tools/search/filter.h"
#include "tw/tools/search/provider.h"
#include "tw/tools/search/simple_field_resolver.h"

namespace tw::apis {

namespace {

// Same 404 text for an empty id and for a missing entry.
constexpr const char* kNotFound = "The requested resource wasn't found.";

// Fields that filters and sorts may use: the fixed columns plus data.<path> keys matching the
// pattern, such as data.status or data.auth.id.
search::SimpleFieldResolver LogsResolver() {
  return search::SimpleFieldResolver({"id", "created", "level", "message", "data", R"(^data\.[\w\.\:]*\w+$)"});
}

Result<> List(RequestEvent& e) {
  auto resolver = LogsResolver();
  search::Provider provider(resolver);
  provider.Query(e.app->LogQuery()).CountCol("id");
  std::vector<db::Row> rows;
  // Parses filter, sort and paging from the raw query and fills `rows`; any failure there is
  // reported as 400.
  auto result = provider.ParseAndExec(e.request->rawQuery, rows);
  if (!result) return Fail(RequestEvent::BadRequestError("Something went wrong while processing your request.", result.error()));
  // The items array is built as JSON text, with a comma before each item after the first.
  std::string items = "[";
  for (size_t i = 0; i < rows.size(); ++i) {
    auto log = core::Log::FromRow(rows[i]);
    if (!log) return Fail(RequestEvent::BadRequestError("Something went wrong while processing your request.", log.error()));
    if (i) items += ',';
    json::Append(items, (*log)->ToJSON());
  }
  items += ']';
  std::string out;
  result->AppendJson(out, items);
  return e.JSONText(200, out, true);
}

// With no filter the stats cover every log; a filter is limited to kDefaultMaxFilterExpressions
// expressions.
Result<> Stats(RequestEvent& e) {
  db::Expr filter;
  auto query = router::ParseQuery(e.request->rawQuery);
  if (std::string_view text = router::FirstValue(query, "filter"); !text.empty()) {
    auto resolver = LogsResolver();
    auto expr = search::BuildExprWithLimit(text, resolver, search::kDefaultMaxFilterExpressions);
    if (!expr) return Fail(RequestEvent::BadRequestError("Invalid filter format.", expr.error()));
    filter = *expr;
  }
  auto stats = e.app->LogsStats(filter);
  if (!stats) return Fail(RequestEvent::BadRequestError("Failed to generate logs stats.", stats.error()));
  boost::json::array out;
  for (const auto& s : *stats) out.push_back(boost::json::object{{"total", s.total}, {"date", s.date}});
  return e.JSON(200, out);
}

Result<> View(RequestEvent& e) {
  std::string id(e.request->PathValue("id"));
  if (id.empty()) return Fail(RequestEvent::NotFoundError(kNotFound));
  auto log = e.app->FindLogById(id);
  // A lookup error and a null result both give 404; only the error case passes its cause along.
  if (!log || !*log) return Fail(RequestEvent::NotFoundError(kNotFound, log ? std::any{} : std::any{log.error()}));
  return e.JSON(200, (*log)->ToJSON());
}

Result<> Truncate(RequestEvent& e) {
  // Runs on the aux database's nonconcurrent connection, with the app's exec lock-retry hook
  // attached.
  auto r = e.app->AuxNonconcurrentDB()
               .NewQuery("DELETE FROM {{_logs}}")
               .WithExecHook(e.app->ExecLockRetry())
               .Execute();
  if (!r) return Fail(RequestEvent::InternalServerError("Failed to truncate all logs.", r.error()));
  // Compaction only gives the space back; the logs are gone either way.
  if (auto v = e.app->AuxVacuum(); !v) {
    e.app->Logger().Warn("Failed to VACUUM aux database", {logger::Attr("error", v.error().message())});
  }
  // Reached even when VACUUM failed, since the rows are already deleted.
  return e.NoContent(204);
}

}  // namespace

void BindLogsApi(core::App&, RouterGroup& api) {
  auto& g = api.Group("/logs");
  // Binds both middlewares for every route in the group: superuser auth, and no activity log entry
  // for successful requests.
  g.Bind({RequireSuperuserAuth(), SkipSuccessActivityLog()});
  g.GET("", List);
  g.DELETE("", Truncate);
  g.GET("/stats", Stats);
  g.GET("/{id}", View);
}

}  // namespace tw::apis
