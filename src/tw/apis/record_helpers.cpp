/*
 * Implements the helpers that the records API handlers share: access rules turned into finder
 * conditions, a rule tested against a record that is not stored yet, the submitted data of a
 * request, and the enrichment done before records are sent. Enrichment runs in a fixed order: the
 * enrich hook for each record, then the visibility flags, then expansion. Each expanded relation
 * is filtered by its collection's view rule and goes through the same hook and flags.
 * EnrichRecords takes the snapshot from the RequestEvent and adds the "expand" query paths, while
 * EnrichRecordsFor does the work from a snapshot alone. Hook failures are returned; flag and
 * expansion failures are only logged.
 */
#include "tw/apis/record_helpers.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "tw/apis/record_events.h"
#include "tw/core/field_file.h"
#include "tw/core/record_field_resolver.h"
#include "tw/core/record_field_resolver_runner.h"
#include "tw/tools/security/random.h"
#include "tw/tools/types/quote.h"

namespace tw::apis {

namespace json = boost::json;

core::App::QueryModifier RuleCondition(const core::App& app, const core::CollectionPtr& collection,
                                       const core::RequestInfo& info, const core::Rule& rule) {
  // The modifier holds `app` and `info` by reference but copies the collection and rule, so it
  // must run while the caller's app and snapshot are still alive; the write handlers run it inside
  // FindRecordById at once.
  return [&app, collection, &info, rule](db::SelectQuery& q) -> Result<> {
    // A null rule also adds nothing here, so it passes; only the caller's earlier check refuses
    // it.
    if (info.HasSuperuserAuth() || !rule || rule->empty()) return Ok();
    core::RecordFieldResolver resolver(app, collection, &info, true);
    auto expr = core::BuildResolverFilter(*rule, resolver);
    if (!expr) return Fail(expr.error());
    // The filter is ANDed in first, and UpdateQuery then adds whatever the resolver collected
    // while building it, so the two calls must stay in this order.
    q.AndWhere(*expr);
    return resolver.UpdateQuery(q);
  };
}

Result<bool> RuleHoldsForNewRecord(core::App& app, const core::Record& record, const core::RequestInfo& info,
                                   const std::string& rule) {
  const auto& base = record.Collection();
  if (!base) return Fail("missing record collection");
  // The random suffix makes the temporary id and table name unique to this call, so the row's
  // table name never matches the stored collection table.
  const std::string suffix = "__tw_create__" + security::RandomString(6);

  auto dummy = record.Clone();
  if (base->IsAuth()) dummy->SetVerified(false);
  // A new record may have no id yet, so the id column is given a placeholder to keep a value in
  // the row.
  if (dummy->id.empty()) dummy->id = "__temp_id__" + suffix;
  auto cols = dummy->DBExport(app);
  if (!cols) return Fail(Errorf("dummy DBExport error: {}", cols.error()));

  std::string values;
  db::Params params;
  // Each exported column becomes a bound parameter aliased to its column name; columns id and
  // title give `{:__tw_create__id} AS [[id]],{:__tw_create__title} AS [[title]]`.
  for (const auto& [column, value] : *cols) {
    std::string param = "__tw_create__" + column;
    if (!values.empty()) values += ",";
    values += "{:" + param + "} AS [[" + column + "]]";
    params.Set(param, value);
  }

  // The resolver gets a renamed copy of the collection, so the rule's query reads from the
  // temporary name that the WITH clause defines instead of from the stored table.
  auto table = base->Clone();
  table->id += suffix;
  table->name += core::SanitizeColumnName(suffix);

  core::RecordFieldResolver resolver(app, table, &info, true);
  auto expr = core::BuildResolverFilter(rule, resolver);
  if (!expr) return Fail(Errorf("rule build expression failure: {}", expr.error()));
  // Only whether a row matches matters, so a constant is selected and one row is enough.
  auto q = app.ConcurrentDB().Select({"(1)"}).From(table->name).AndWhere(*expr).Limit(1);
  if (auto r = resolver.UpdateQuery(q); !r) return Fail(Errorf("rule update query failure: {}", r.error()));

  db::Query built = q.Build();
  // The brace escapes in the format string yield the table name inside double braces, so the built
  // query runs against the one-row table declared in front of it.
  db::Query withRow(built.executor(), fmt::format("WITH {{{{{}}}}} as (SELECT {}) {}", table->name, values, built.sql()));
  // Both sets of parameters are bound: those of the rule's query and the row values.
  withRow.Bind(built.params()).Bind(params).WithExecHook(app.ExecLockRetry());
  auto rows = withRow.All();
  if (!rows) return Fail(rows.error());
  return !rows->empty();
}

namespace {

// A case-insensitive prefix test, so a value with parameters such as "multipart/form-data;
// boundary=x" still counts.
bool IsMultipart(const http::Request& req) {
  auto type = req.header.Get("Content-Type");
  constexpr std::string_view kType = "multipart/form-data";
  return type.size() >= kType.size() && http::EqualFold(type.substr(0, kType.size()), kType);
}

}  // namespace

Result<std::vector<std::pair<std::string, core::Value>>> RecordDataFromRequest(RequestEvent& e,
                                                                               const core::Record& record) {
  auto info = e.RequestInfo();
  if (!info) return Fail(info.error());
  const auto& c = record.Collection();
  // An auth record's password has no modifiers; it stays out of the
  // replacement, which would hash it only to be thrown away.
  const bool isAuth = c && c->IsAuth();
  std::vector<std::pair<std::string, core::Value>> body;
  std::optional<core::Value> password;
  body.reserve(info->body.size());
  for (const auto& kv : info->body) {
    // The password is held aside and appended after ReplaceModifiers.
    if (isAuth && kv.key() == "password") {
      password = core::Value::FromJSON(kv.value());
      continue;
    }
    body.emplace_back(std::string(kv.key()), core::Value::FromJSON(kv.value()));
  }
  // Uploads of the file fields, under "F", "+F" and "F+": a plain "F"
  // keeps the names the body lists for it and adds the uploads.
  if (c && IsMultipart(*e.request)) {
    for (const auto& f : c->fields) {
      if (f->Type() != core::field_types::kFile) continue;
      const std::string& name = f->GetName();
      // Each key is looked up on its own, so uploads can arrive under all three forms in one
      // request.
      for (const std::string& key : {name, "+" + name, name + "+"}) {
        auto files = e.FindUploadedFiles(key);
        // A key with no upload is skipped; any other lookup error fails the whole read.
        if (!files) {
          if (files.error().Is(router::ErrMissingFile())) continue;
          return Fail(files.error());
        }
        core::Value::FileList value;
        auto at = std::find_if(body.begin(), body.end(), [&](const auto& kv) { return kv.first == key; });
        // Only the plain key keeps what the body listed: body "docs": ["a.txt"] with two uploads
        // under "docs" becomes ["a.txt", upload1, upload2], while "+docs" or "docs+" holds only
        // the uploads.
        if (key == name && at != body.end()) {
          for (auto& n : core::FileItems(at->second)) value.push_back(std::move(n));
        }
        for (auto& file : *files) value.emplace_back(std::move(file));
        if (at != body.end()) {
          at->second = core::Value(std::move(value));
        } else {
          body.emplace_back(key, core::Value(std::move(value)));
        }
      }
    }
  }

  auto data = record.ReplaceModifiers(body);
  if (password) data.emplace_back("password", std::move(*password));

  // The password of an auth collection stays even when its field is hidden, and keys that name no
  // field are never dropped here.
  if (!info->HasSuperuserAuth() && c) {
    std::erase_if(data, [&](const auto& kv) {
      auto f = c->fields.GetByName(kv.first);
      return f && f->GetHidden() && !(c->IsAuth() && kv.first == "password");
    });
  }
  return data;
}

namespace {

std::vector<std::string> HiddenFieldNames(const core::Collection& c) {
  std::vector<std::string> names;
  for (const auto& f : c.fields.items()) {
    if (f->GetHidden()) names.push_back(f->GetName());
  }
  return names;
}

// Superusers see every field and e-mail; an auth record's owner and the
// callers its collection's manage rule admits see its e-mail.
Result<> ResolveFlags(core::App& app, const core::RequestInfo& info, const std::vector<core::RecordPtr>& records) {
  // With no records there is no collection to look at.
  if (records.empty()) return Ok();
  if (info.HasSuperuserAuth()) {
    for (const auto& r : records) {
      if (r->Collection()) r->Unhide(HiddenFieldNames(*r->Collection()));
      r->IgnoreEmailVisibility(true);
    }
    return Ok();
  }
  // All records are taken to be of one collection, since only the first record's collection is
  // checked.
  const auto& c = records.front()->Collection();
  if (!c || !c->IsAuth() || !info.auth) return Ok();
  const auto& authCollection = info.auth->Collection();
  // A record counts as the caller's own only when it matches both the collection id and the record
  // id.
  const bool sameCollection = authCollection && authCollection->id == c->id;
  for (const auto& r : records) {
    if (sameCollection && r->id == info.auth->id) r->IgnoreEmailVisibility(true);
  }
  if (!c->auth.manageRule || c->auth.manageRule->empty()) return Ok();

  // A single query returns the ids among these records that the manage rule admits. If it admits
  // two of three records, only those two show their e-mail.
  std::vector<db::Value> ids;
  for (const auto& r : records) ids.emplace_back(r->id);
  core::RecordFieldResolver resolver(app, c, &info, true);
  auto expr = core::BuildResolverFilter(*c->auth.manageRule, resolver);
  if (!expr) return Fail(expr.error());
  const std::string table = core::SanitizeColumnName(c->name);
  auto q = app.ConcurrentDB()
               .Select({"[[" + table + ".id]]"})
               .From(c->name)
               .WithExecHook(app.ExecLockRetry())
               .AndWhere(db::In(table + ".id", std::move(ids)))
               .AndWhere(*expr);
  if (auto r = resolver.UpdateQuery(q); !r) return Fail(r.error());
  auto managed = q.Column();
  if (!managed) return Fail(managed.error());
  for (const auto& v : *managed) {
    std::string id = v.AsText();
    for (const auto& r : records) {
      if (r->id == id) r->IgnoreEmailVisibility(true);
    }
  }
  return Ok();
}

// Stops at the first hook failure, so the records before it are already enriched.
Result<> TriggerEnrich(core::App& app, const core::RequestInfo& info, const std::vector<core::RecordPtr>& records) {
  for (const auto& r : records) {
    RecordEnrichEvent ev;
    ev.app = &app;
    ev.record = r.get();
    ev.info = &info;
    if (auto res = OnRecordEnrich(app).Trigger(ev); !res) return res;
  }
  return Ok();
}

}  // namespace

// Items are not trimmed, and empty items are skipped: "a,,b.c," gives ["a", "b.c"], while "a, b"
// gives ["a", " b"].
std::vector<std::string> SplitExpand(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

Result<> EnrichRecords(RequestEvent& e, const std::vector<core::RecordPtr>& records,
                       std::vector<std::string> expands) {
  if (records.empty()) return Ok();
  auto infoResult = e.RequestInfo();
  if (!infoResult) return Fail(infoResult.error());
  const core::RequestInfo info = std::move(*infoResult);
  // Paths from the query come after the default expands.
  if (auto it = info.query.find("expand"); it != info.query.end()) {
    for (auto& p : SplitExpand(it->second)) expands.push_back(std::move(p));
  }
  return EnrichRecordsFor(*e.app, info, records, expands);
}

Result<> EnrichRecordsFor(core::App& app, const core::RequestInfo& info, const std::vector<core::RecordPtr>& records,
                          const std::vector<std::string>& expands) {
  if (records.empty()) return Ok();
  if (auto r = TriggerEnrich(app, info, records); !r) return r;

  // When the flags fail, the warning is logged and Ok is returned before any expansion, so no
  // relation gets expanded.
  if (auto r = ResolveFlags(app, info, records); !r) {
    app.Logger().Warn("failed to apply default enriching", {{"error", r.error().message()}});
    return Ok();
  }
  if (expands.empty()) return Ok();

  // A copy with the "expand" context, so rules evaluated for the related records can tell that
  // they are being expanded.
  core::RequestInfo expandInfo = info;
  expandInfo.context = "expand";
  auto fetch = [&](const core::CollectionPtr& c, const std::vector<std::string>& ids)
      -> Result<std::vector<core::RecordPtr>> {
    // A null view rule refuses non-superusers, while an empty one lets every record through via
    // RuleCondition.
    if (!expandInfo.HasSuperuserAuth() && !c->viewRule) {
      return Fail(fmt::format("only superusers can view collection {} records", types::Quote(c->name)));
    }
    auto found = app.FindRecordsByIds(c, ids, {RuleCondition(app, c, expandInfo, c->viewRule)});
    if (!found) return found;
    if (auto r = TriggerEnrich(app, expandInfo, *found); !r) return Fail(r.error());
    if (auto r = ResolveFlags(app, expandInfo, *found); !r) {
      app.Logger().Warn("Failed to apply autoResolveRecordsFlags for the expanded records",
                        {{"error", r.error().message()}});
    }
    return found;
  };
  // ExpandRecords gives one failure per path, and they are joined with "; " into a single warning.
  auto failures = app.ExpandRecords(records, expands, fetch);
  if (!failures.empty()) {
    std::string joined;
    for (const auto& [path, err] : failures) {
      if (!joined.empty()) joined += "; ";
      joined += fmt::format("failed to expand {}: {}", types::Quote(path), err.message());
    }
    app.Logger().Warn("failed to apply default enriching",
                      {{"error", fmt::format("failed to expand records: {}", joined)}});
  }
  return Ok();
}

Result<> EnrichRecord(RequestEvent& e, const core::RecordPtr& record, std::vector<std::string> defaultExpands) {
  return EnrichRecords(e, {record}, std::move(defaultExpands));
}

// No records yield "[]".
std::string RecordsJSON(const std::vector<core::RecordPtr>& records) {
  std::string out = "[";
  for (size_t i = 0; i < records.size(); ++i) {
    if (i) out += ',';
    records[i]->AppendPublicJSON(out);
  }
  out += ']';
  return out;
}

std::string RecordJSON(const core::Record& record) {
  std::string out;
  record.AppendPublicJSON(out);
  return out;
}

}  // namespace tw::apis
