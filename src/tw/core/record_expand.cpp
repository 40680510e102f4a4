// Expanding relations: each level of a path is fetched with one lookup per
// relation field for all records together, back-relations ("x_via_y")
// included, to at most six levels.
#include <algorithm>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "tw/core/app.h"
#include "tw/core/field_relation.h"
#include "tw/tools/dbutils/index.h"
#include "tw/tools/types/quote.h"

namespace tw::core {

namespace {

// Expand is first called with depth 1, so at most six dotted segments are followed; for
// "a.b.c.d.e.f.g" the call for g sees depth 7 and returns Ok without fetching.
constexpr int kMaxExpandDepth = 6;
// LIMIT on each per-record back-relation query, so a record collects at most this many referencing
// ids.
constexpr int kMaxBackRelationIds = 1000;

// Trims spaces and outer dots and drops empty paths. It then drops duplicates and any path that
// another extends, since expanding the longer path also expands each prefix. Example: {" a.b ",
// "a", "a.b", ".c."} gives {"a.b", "c"}.
std::vector<std::string> NormalizePaths(const std::vector<std::string>& paths) {
  std::vector<std::string> cleaned;
  for (auto p : paths) {
    std::erase(p, ' ');
    while (!p.empty() && p.front() == '.') p.erase(0, 1);
    while (!p.empty() && p.back() == '.') p.pop_back();
    if (!p.empty()) cleaned.push_back(std::move(p));
  }
  std::vector<std::string> out;
  for (const auto& p : cleaned) {
    bool covered = std::any_of(cleaned.begin(), cleaned.end(),
                               [&](const std::string& other) { return other.starts_with(p + "."); });
    if (covered || std::find(out.begin(), out.end(), p) != out.end()) continue;
    out.push_back(p);
  }
  return out;
}

// One resolved segment: name is both the raw field the ids are read from and the expand key they
// land under; target is where they are fetched from; multiple picks a list or one record.
struct Relation {
  std::string name;  // the expand key
  CollectionPtr target;
  bool multiple = false;
};

class Expander {
 public:
  // Without a fetch function, records are looked up by id through the app; the lambda holds this,
  // so it is valid only while this Expander lives.
  Expander(App& app, App::ExpandFetchFunc fetch) : app_(app), fetch_(std::move(fetch)) {
    if (!fetch_) {
      fetch_ = [this](const CollectionPtr& c, const std::vector<std::string>& ids) {
        return app_.FindRecordsByIds(c, ids);
      };
    }
  }

  // Fetches the distinct ids all records point at in one call, recurses on the fetched records,
  // then attaches them. All records are treated as belonging to the first record's collection.
  Result<> Expand(const std::vector<RecordPtr>& records, std::string_view path, int depth) {
    if (path.empty() || records.empty() || depth > kMaxExpandDepth) return Ok();
    auto dot = path.find('.');
    std::string segment(path.substr(0, dot));
    std::string_view rest = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    const CollectionPtr& collection = records.front()->Collection();

    // For a back-relation this also stores the referencing ids on every record under the segment
    // name, which the id loops below read.
    auto rel = ResolveSegment(records, *collection, segment);
    if (!rel) return Fail(rel.error());

    std::vector<std::string> ids;
    std::set<std::string> seen;
    for (const auto& r : records) {
      for (auto& id : r->GetRaw(rel->name).ToStringList()) {
        if (seen.insert(id).second) ids.push_back(std::move(id));
      }
    }
    if (ids.empty()) return Ok();

    auto fetched = fetch_(rel->target, ids);
    if (!fetched) return Fail(fetched.error());
    if (!rest.empty()) {
      // The deeper level is attached to the fetched records before they are attached here; an
      // error deeper down returns before this level attaches anything.
      if (auto r = Expand(*fetched, rest, depth + 1); !r) return r;
    }

    std::unordered_map<std::string, RecordPtr> byId;
    // Ids the fetch did not return are skipped; each record's list follows its own id order.
    for (const auto& f : *fetched) byId.emplace(f->id, f);
    for (const auto& r : records) {
      Value::RecordList found;
      for (const auto& id : r->GetRaw(rel->name).ToStringList()) {
        if (auto it = byId.find(id); it != byId.end()) found.push_back(it->second);
      }
      if (found.empty()) continue;
      Value entry = rel->multiple ? Value(std::move(found)) : Value(found.front());
      r->MergeExpand({{rel->name, std::move(entry)}});
    }
    return Ok();
  }

 private:
  // Three forms: "comments_via_post" (5 is the length of "_via_", giving collection "comments" and
  // field "post"), the older "comments(post)" (open 8, field length 14-8-2 = 4), or a plain
  // relation field.
  Result<Relation> ResolveSegment(const std::vector<RecordPtr>& records, const Collection& collection,
                                  const std::string& segment) {
    std::string backCollection, backField;
    if (auto via = segment.find("_via_"); via != std::string::npos) {
      backCollection = segment.substr(0, via);
      backField = segment.substr(via + 5);
    } else if (auto open = segment.find('('); open != std::string::npos && segment.back() == ')') {
      backCollection = segment.substr(0, open);
      backField = segment.substr(open + 1, segment.size() - open - 2);
      app_.Logger().Warn(fmt::format(
          "{} expand format is deprecated and will be removed in the future. Consider replacing it with {}_via_{}.\n",
          segment, backCollection, backField));
    }

    if (backCollection.empty()) {
      auto field = collection.fields.GetByName(segment);
      auto* rel = dynamic_cast<const RelationField*>(field.get());
      if (!rel) {
        return Fail(fmt::format("couldn't find relation field {} in collection {}", types::Quote(segment),
                                types::Quote(collection.name)));
      }
      auto target = app_.FindCachedCollectionByNameOrId(rel->collectionId);
      if (!target) return Fail(fmt::format("couldn't find related collection {}", types::Quote(rel->collectionId)));
      return Relation{segment, *target, rel->IsMultiple()};
    }

    auto back = app_.FindCachedCollectionByNameOrId(backCollection);
    if (!back) return Fail(fmt::format("couldn't find back-related collection {}", types::Quote(backCollection)));
    auto field = (*back)->fields.GetByName(backField);
    auto* rel = dynamic_cast<const RelationField*>(field.get());
    // The back field must be a relation pointing at this collection by id, otherwise the segment
    // is rejected.
    if (!rel || rel->collectionId != collection.id) {
      return Fail(fmt::format("couldn't find back-relation field {} in collection {}", types::Quote(backField),
                              types::Quote((*back)->name)));
    }

    // Store the ids of the referencing rows on each record under the segment.
    const std::string& t = (*back)->name;
    const std::string col = t + "." + backField;
    for (const auto& r : records) {
      auto q = app_.DB().Select({t + ".id"}).From(t).Limit(kMaxBackRelationIds);
      // A multiple field may hold a JSON array or a lone value, so a non-array is wrapped by
      // json_array and json_each matches any element equal to the record id; a single field is
      // compared directly.
      if (rel->IsMultiple()) {
        q.AndWhere(db::Exists(db::NewExp(
            fmt::format("SELECT 1 FROM json_each(CASE WHEN iif(json_valid([[{0}]]), json_type([[{0}]])='array', FALSE) "
                        "THEN [[{0}]] ELSE json_array([[{0}]]) END) {{{{__je__}}}} WHERE [[__je__.value]]={{:jevalue}}",
                        col),
            {{"jevalue", r->id}})));
      } else {
        q.AndWhere(db::HashExp({{col, r->id}}));
      }
      auto values = q.Column();
      if (!values) return Fail(values.error());
      Value::StringList ids;
      for (const auto& v : *values) ids.push_back(v.AsText());
      r->SetRaw(segment, Value(std::move(ids)));
    }
    // A single-column unique index on the back field means at most one row can refer to a record,
    // so the expand holds one record instead of a list.
    bool single = dbutils::FindSingleColumnUniqueIndex((*back)->indexes, backField).has_value();
    return Relation{segment, *back, !single};
  }

  App& app_;
  App::ExpandFetchFunc fetch_;
};

}  // namespace

std::map<std::string, Error> BaseApp::ExpandRecord(const RecordPtr& record, const std::vector<std::string>& paths,
                                                   ExpandFetchFunc fetch) {
  return ExpandRecords({record}, paths, std::move(fetch));
}

std::map<std::string, Error> BaseApp::ExpandRecords(const std::vector<RecordPtr>& records,
                                                    const std::vector<std::string>& paths, ExpandFetchFunc fetch) {
  std::map<std::string, Error> failed;
  // One Expander serves every path; each normalized path runs on its own, so a failure is recorded
  // under that path and the others still run. An empty map means every path succeeded.
  Expander expander(*this, std::move(fetch));
  for (const auto& path : NormalizePaths(paths)) {
    if (auto r = expander.Expand(records, path, 1); !r) failed.emplace(path, r.error());
  }
  return failed;
}

}  // namespace tw::core
