// Resolving record paths: fields of the active collection, relation and
// back-relation steps with their joins (mirrored into the all-values
// sub-query), @collection references, joined @request.auth paths, JSON
// paths and the final field with its modifier.
#include "tw/core/record_field_resolver_runner.h"

#include <algorithm>

#include <fmt/format.h>

#include "tw/core/field_relation.h"
#include "tw/core/record.h"
#include "tw/tools/dbutils/index.h"
#include "tw/tools/search/identifiers.h"
#include "tw/tools/security/random.h"
#include "tw/tools/types/quote.h"

namespace tw::core {

using search::Cat;
using search::Join;
using search::NullFallback;
using search::ResolverResult;
using types::Quote;

namespace {

// The check in ProcessActiveProps fails when i > 5. Relation steps may therefore sit at part
// indexes 0 through 5: "a.b.c.d.e.f.name" walks six relations, while "a.b.c.d.e.f.g.name" fails at
// "g".
constexpr size_t kMaxNestedRelations = 5;  // index of the last relation part

// The literal SQL NULL. It stands in for a value wherever a missing one is tolerated: no request
// info, no auth record, or a missing field or back relation under @request.
ResolverResult NullResult() { return ResolverResult{.identifier = "NULL"}; }

// A join alias from `parts` with the characters the column sanitiser drops
// removed, then `suffix`: one allocation.
std::string Alias(std::initializer_list<std::string_view> parts, std::string_view suffix) {
  // The sizes are summed first so one reserve covers every part and the suffix. The suffix is
  // appended after the filter, so its characters are never dropped. For example, {"__auth_", "my
  // users"} with suffix "_x" gives "__auth_myusers_x".
  size_t n = suffix.size();
  for (auto p : parts) n += p.size();
  std::string out;
  out.reserve(n);
  for (auto p : parts) out.append(p);
  std::erase_if(out, [](char c) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
                c == '*' || c == '-' || c == '@' || c == '#';
    return !keep;
  });
  out.append(suffix);
  return out;
}

// For example, Col("u", "email") gives "[[u.email]]".
std::string Col(std::string_view alias, std::string_view field) {
  std::string out = "[[";
  out += alias;
  out += '.';
  out += field;
  out += "]]";
  return out;
}

// Counts the elements of a column that holds a JSON array. A non-array value counts as one, and an
// empty string or NULL counts as zero: '["a","b"]' gives 2, 'x' gives 1 and '' gives 0.
std::string LengthExpr(std::string_view column) {
  std::string c = "[[" + std::string(column) + "]]";
  return "json_array_length(CASE WHEN iif(json_valid(" + c + "), json_type(" + c + ")='array', FALSE) THEN " + c +
         " ELSE (CASE WHEN " + c + " = '' OR " + c + " IS NULL THEN json_array() ELSE json_array(" + c +
         ") END) END)";
}

// "[[active.id]] IN (the values of alias.field)": the rows of `alias`
// whose multiple relation `field` holds the active record.
db::Expr BackRelationIn(std::string_view active, std::string_view alias, std::string_view field) {
  // The json_each alias is derived from `alias`, so each back-relation join gets its own alias
  // inside its own condition.
  std::string je = Cat({"__je_", alias});
  return db::NewExp(Cat({"[[", active, ".id]] IN (SELECT [[", je, ".value]] FROM ",
                         JsonEachExpr(Cat({alias, ".", field})), " {{", je, "}})"}));
}

// ASCII letters, digits and "_".
bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Only word characters may form a JSON path key (the path is SQL text).
std::string JsonPathKey(std::string_view part) {
  std::string out;
  for (char c : part) {
    if (IsWordChar(c)) out += c;
  }
  return out;
}

bool IsWordText(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return IsWordChar(c);
  });
}

// Splits "collection_via_field" (both names word characters; with several
// "_via_" the last one that leaves a field name splits).
bool SplitBackRelation(std::string_view prop, std::string_view& collection, std::string_view& field) {
  // Names with anything but word characters are rejected before splitting. For example,
  // "comments_via_post" gives collection "comments" and field "post".
  if (!IsWordText(prop)) return false;
  constexpr std::string_view kVia = "_via_";
  // Scans for "_via_" from the right. A match at the very end would leave an empty field, so the
  // previous match is tried instead. A match at position 0 ends the scan, since the collection
  // name would be empty. For example, "a_via_b_via_" splits into "a" and "b_via_".
  for (size_t at = prop.rfind(kVia); at != std::string_view::npos && at > 0; at = prop.rfind(kVia, at - 1)) {
    if (at + kVia.size() < prop.size()) {
      collection = prop.substr(0, at);
      field = prop.substr(at + kVia.size());
      return true;
    }
  }
  return false;
}

// Non-empty all-digit parts become array subscripts in a JSON path.
bool IsIndex(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The comparison with " AND [[alias.emailVisibility]] = TRUE", so e-mails
// only match when their owners made them visible.
class EmailVisibilityExpr : public db::Expression {
 public:
  EmailVisibilityExpr(db::Expr inner, std::string alias) : inner_(std::move(inner)), alias_(std::move(alias)) {}
  // An empty inner expression stays empty, so no visibility condition is ever added on its own.
  std::string Build(db::Params& params) const override {
    std::string sql = inner_ ? inner_->Build(params) : std::string();
    if (sql.empty()) return sql;
    return "(" + sql + " AND " + Col(alias_, "emailVisibility") + " = TRUE)";
  }

 private:
  db::Expr inner_;
  std::string alias_;
};

}  // namespace

Result<std::pair<std::string_view, std::string_view>> SplitModifier(std::string_view part) {
  using Split = std::pair<std::string_view, std::string_view>;
  // Exactly one ":" is needed. With none, or with two or more, the part comes back whole with an
  // empty modifier: "a:b:c" stays whole, while "tags:each" gives "tags" and "each".
  auto colon = part.find(':');
  if (colon == std::string_view::npos || part.find(':', colon + 1) != std::string_view::npos) return Split(part, {});
  std::string_view mod = part.substr(colon + 1);
  if (mod == "each" || mod == "isset" || mod == "lower" || mod == "length" || mod == "changed") {
    return Split(part.substr(0, colon), mod);
  }
  // Reached with one colon followed by any other text, such as "name:upper" or "name:".
  return Fail(fmt::format("unknown modifier in {}", Quote(part)));
}

// Wrapping non-array values in json_array makes json_each yield one row for a scalar, including
// invalid-JSON text. Single and multiple values therefore join the same way.
std::string JsonEachExpr(std::string_view column) {
  std::string c = "[[" + std::string(column) + "]]";
  return "json_each(CASE WHEN iif(json_valid(" + c + "), json_type(" + c + ")='array', FALSE) THEN " + c +
         " ELSE json_array(" + c + ") END)";
}

std::string JsonExtractExpr(std::string_view column, std::string_view path) {
  std::string p(path);
  // A bare key gets a leading ".", so "a[0]" becomes "$.a[0]"; an empty path stays "$", the whole
  // value.
  if (!p.empty() && p[0] != '[' && p[0] != '.') p.insert(0, ".");
  std::string c = "[[" + std::string(column) + "]]";
  // Text that is not valid JSON is wrapped as {"tw": value} and read at "$.tw" plus the same path.
  // A plain string with an empty path therefore extracts as itself.
  return "(CASE WHEN json_valid(" + c + ") THEN JSON_EXTRACT(" + c + ", '$" + p + "') ELSE JSON_EXTRACT(json_object('tw', " +
         c + "), '$.tw" + p + "') END)";
}

bool IsMultiValueField(const Field& f) {
  // Fields that do not implement MultiValuer count as single-valued.
  auto* mv = dynamic_cast<const MultiValuer*>(&f);
  return mv && mv->IsMultiple();
}

ResolverRunner::ResolverRunner(RecordFieldResolver& resolver, std::string_view fieldName)
    : r_(resolver), fieldName_(fieldName) {}

// Runs after the name is split. startAlias_ stays fixed for the sub-query, while activeCollection_
// and activeTableAlias_ move on with each join.
void ResolverRunner::Prepare() {
  activeCollection_ = r_.baseCollection();
  startAlias_ = r_.BaseTableAlias();
  activeTableAlias_ = startAlias_;
  allowHiddenFields_ = r_.AllowHiddenFields();
}

Result<ResolverResult> ResolverRunner::Run() {
  // Joins, mirror steps and flags accumulate in members, so a second run fails instead of building
  // on them.
  if (used_) return Fail("the runner was already used");
  used_ = true;
  if (!r_.baseCollection()) return Fail("missing base collection");

  parts_.clear();
  // Splits on every ".". "a..b" yields an empty middle part, and on the last part the npos length
  // makes substr take the rest.
  size_t start = 0;
  for (;;) {
    size_t dot = fieldName_.find('.', start);
    parts_.push_back(fieldName_.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  Prepare();

  if (parts_[0] == "@collection") return ProcessCollectionField();
  if (parts_[0] == "@request") {
    // From here on, a missing field resolves to NULL instead of an error, in ProcessActiveProps,
    // ProcessLastProp and BackRelationStep alike.
    nullifyMissingField_ = true;
    if (!r_.requestInfo()) return NullResult();
    if (fieldName_.starts_with("@request.auth.")) return ProcessRequestAuthField();
    // A body path needs a key after "@request.body.". Shorter body paths, and every other @request
    // path, go to the static resolver without the "@request" part.
    if (fieldName_.starts_with("@request.body.") && parts_.size() >= 3) return ProcessRequestBodyField();
    return ProcessStaticRequestField(std::vector<std::string_view>(parts_.begin() + 1, parts_.end()));
  }
  return ProcessActiveProps();
}

Result<ResolverResult> ResolverRunner::ProcessCollectionField() {
  // At least "@collection", the reference and one field are needed. "@collection.posts:p.title"
  // gives name "posts" and alias "p".
  if (parts_.size() < 3) return Fail(fmt::format("invalid @collection field path in {}", Quote(fieldName_)));
  std::string_view ref = parts_[1];
  std::string name(ref.substr(0, ref.find(':')));
  std::string alias = ref.find(':') == std::string_view::npos ? "" : std::string(ref.substr(ref.find(':') + 1));

  auto collection = r_.FindCollection(name);
  if (!collection) {
    return Fail(Errorf("failed to load collection {} from field path {}", Quote(name), Quote(fieldName_)));
  }
  // Named references get "__collection_alias_<alias>" and unnamed ones "__collection_<name>". The
  // same collection can thus be joined under different aliases.
  std::string joinAlias = SanitizeColumnName(alias.empty() ? "__collection_" + name : "__collection_alias_" + alias) +
                          r_.joinAliasSuffix();
  // The join has no condition, so any row of that collection may match; the identifier always
  // needs the all-values sub-query.
  withMultiMatch_ = true;
  if (auto j = r_.RegisterJoin({(*collection)->name, joinAlias, nullptr, {}}, *collection); !j) return Fail(j.error());
  mirror_.push_back({.kind = MirrorStep::Kind::Table, .collection = *collection, .alias = joinAlias});

  activeCollection_ = *collection;
  activeTableAlias_ = std::move(joinAlias);
  // Drops "@collection" and the reference, so the rest resolves as an ordinary path on the joined
  // collection.
  parts_.erase(parts_.begin(), parts_.begin() + 2);
  return ProcessActiveProps();
}

Result<ResolverResult> ResolverRunner::ProcessRequestAuthField() {
  const auto& auth = r_.requestInfo()->auth;
  if (!auth) return NullResult();
  // These auth values come straight from the request info, without a join.
  static const char* const kStatic[] = {"@request.auth.id",    "@request.auth.collectionId",
                                        "@request.auth.collectionName", "@request.auth.email",
                                        "@request.auth.emailVisibility", "@request.auth.verified"};
  for (const char* s : kStatic) {
    if (fieldName_ == s) return ProcessStaticRequestField(std::vector<std::string_view>(parts_.begin() + 1, parts_.end()));
  }

  const CollectionPtr& authCollection = auth->Collection();
  if (!authCollection) return Fail("missing auth record collection");
  std::string joinAlias = Alias({"__auth_", authCollection->name}, r_.joinAliasSuffix());
  // The auth id is bound under a random parameter name rather than written into the SQL. The
  // mirror step keeps the name so the sub-query can bind it again.
  std::string param = "auth" + security::PseudorandomString(8);
  db::Params onParams;
  onParams.Set(param, auth->id);
  auto on = db::NewExp(Cat({"[[", joinAlias, ".id]] = {:", param, "}"}), std::move(onParams));
  if (auto j = r_.RegisterJoin({authCollection->name, joinAlias, on, {}}, authCollection); !j) return Fail(j.error());
  mirror_.push_back({.kind = MirrorStep::Kind::AuthRecord,
                     .collection = authCollection,
                     .alias = joinAlias,
                     .param = std::move(param)});

  activeCollection_ = authCollection;
  activeTableAlias_ = std::move(joinAlias);
  // Drops "@request" and "auth", leaving a path on the auth record's collection.
  parts_.erase(parts_.begin(), parts_.begin() + 2);
  return ProcessActiveProps();
}

// Every part but the last is a relation, back relation or JSON field that moves the walk on; the
// last part always goes to ProcessLastProp.
Result<ResolverResult> ResolverRunner::ProcessActiveProps() {
  for (size_t i = 0; i < parts_.size(); ++i) {
    std::string_view prop = parts_[i];
    if (i == parts_.size() - 1) return ProcessLastProp(prop);

    FieldPtr field = activeCollection_->fields.GetByName(prop);
    if (field && !allowHiddenFields_ && field->GetHidden()) {
      return Fail(fmt::format("non-filterable field {}", Quote(prop)));
    }
    // A JSON or geo-point field ends the walk, and all later parts become its JSON path. For
    // example, "meta.tags.0" reads "$.tags[0]" from meta.
    if (field && (field->Type() == field_types::kJSON || field->Type() == field_types::kGeoPoint)) {
      return Finish(JsonResult(prop, std::span<const std::string_view>(parts_.data(), parts_.size()).subspan(i + 1)));
    }
    // The depth limit comes after the JSON case, so deep paths inside a JSON field are not
    // limited.
    if (i > kMaxNestedRelations) return Fail(fmt::format("max nested relations reached for field {}", Quote(prop)));

    if (!field) {
      std::string_view collectionName, fieldName;
      // An unknown name of the form "collection_via_field" is a back relation. A NULL result ends
      // the resolution; otherwise the walk continues on the joined collection.
      if (SplitBackRelation(prop, collectionName, fieldName)) {
        ResolverResult nulled;
        auto step = BackRelationStep(prop, collectionName, fieldName, nulled);
        if (!step) return Fail(step.error());
        if (*step) return nulled;
        continue;
      }
      if (nullifyMissingField_) return NullResult();
      return Fail(fmt::format("failed to resolve field {}", Quote(prop)));
    }
    if (field->Type() != field_types::kRelation) {
      return Fail(fmt::format("field {} is not a valid relation", Quote(prop)));
    }
    auto* rel = static_cast<const RelationField*>(field.get());
    // A single relation's own column already holds the related id.
    if (!rel->IsMultiple() && i + 2 == parts_.size() && parts_[i + 1] == "id") return ProcessLastProp(prop);

    // Any other relation part joins the related collection and continues from it.
    if (auto step = RelationStep(field, prop); !step) return Fail(step.error());
  }
  // Reached only when there were no parts to walk.
  return Fail(fmt::format("failed to resolve field {}", Quote(fieldName_)));
}

Result<> ResolverRunner::RelationStep(const FieldPtr& field, std::string_view prop) {
  auto* rel = static_cast<const RelationField*>(field.get());
  auto target = r_.FindCollection(rel->collectionId);
  if (!target) return Fail(Errorf("failed to load field {} collection", Quote(prop)));

  // For example, active alias "posts" and prop "author" give "posts_author" plus the resolver's
  // suffix.
  std::string newAlias = Alias({activeTableAlias_, "_", prop}, r_.joinAliasSuffix());
  const std::string& table = (*target)->name;
  // A single relation column holds at most one id, so withMultiMatch_ is left as it is. A multiple
  // relation is first expanded with json_each and may join several rows.
  if (!rel->IsMultiple()) {
    auto j = r_.RegisterJoin(
        {table, newAlias, db::NewExp(Cat({"[[", newAlias, ".id]] = [[", activeTableAlias_, ".", prop, "]]"})), {}},
        *target);
    if (!j) return Fail(j.error());
    mirror_.push_back({.kind = MirrorStep::Kind::Relation, .collection = *target, .alias = newAlias, .prop = prop});
  } else {
    std::string jeAlias = "__je_" + newAlias;
    if (auto j = r_.RegisterJoin({JsonEachExpr(Cat({activeTableAlias_, ".", prop})), jeAlias, nullptr, {}}); !j) {
      return Fail(j.error());
    }
    auto j = r_.RegisterJoin({table, newAlias, db::NewExp(Cat({"[[", newAlias, ".id]] = [[", jeAlias, ".value]]"})), {}},
                             *target);
    if (!j) return Fail(j.error());
    withMultiMatch_ = true;
    mirror_.push_back({.kind = MirrorStep::Kind::MultiRelation, .collection = *target, .alias = newAlias, .prop = prop});
  }
  activeCollection_ = *target;
  activeTableAlias_ = std::move(newAlias);
  return Ok();
}

Result<bool> ResolverRunner::BackRelationStep(std::string_view prop, std::string_view collectionName,
                                              std::string_view fieldName, ResolverResult& out) {
  // Under @request these lookup failures turn the whole identifier into NULL; otherwise they are
  // errors.
  auto nullOr = [&](Error err) -> Result<bool> {
    if (!nullifyMissingField_) return Fail(std::move(err));
    out = NullResult();
    return true;
  };
  auto collection = r_.FindCollection(collectionName);
  if (!collection) return nullOr(Errorf("failed to load back relation field {} collection", Quote(prop)));
  FieldPtr field = (*collection)->fields.GetByName(fieldName);
  if (!field) return nullOr(Error(fmt::format("missing back relation field {}", Quote(fieldName))));
  if (field->Type() != field_types::kRelation) {
    return nullOr(Error(fmt::format("invalid back relation field {}", Quote(fieldName))));
  }
  // A hidden back-relation field fails even under @request.
  if (field->GetHidden() && !allowHiddenFields_) {
    return Fail(fmt::format("non-filterable back relation field {}", Quote(fieldName)));
  }
  auto* rel = dynamic_cast<const RelationField*>(field.get());
  if (!rel) return nullOr(Error(fmt::format("failed to initialize back relation field {}", Quote(fieldName))));
  // The field must relate to the collection being walked. From posts, "comments_via_post" needs
  // comments.post to point at posts.
  if (rel->collectionId != activeCollection_->id) {
    return nullOr(Error(fmt::format("invalid collection reference of a back relation field {}", Quote(fieldName))));
  }

  std::string newAlias = Alias({activeTableAlias_, "_", prop}, r_.joinAliasSuffix());
  const std::string& table = (*collection)->name;
  MirrorStep step{.kind = MirrorStep::Kind::BackRelation,
                  .collection = *collection,
                  .alias = newAlias,
                  .prop = prop,
                  .field = fieldName};
  // A single field matches rows whose column equals the active id. A multiple field matches rows
  // whose JSON array holds it, through BackRelationIn.
  if (!rel->IsMultiple()) {
    auto j = r_.RegisterJoin(
        {table, newAlias, db::NewExp(Cat({"[[", newAlias, ".", fieldName, "]] = [[", activeTableAlias_, ".id]]"})), {}},
        *collection);
    if (!j) return Fail(j.error());
  } else {
    auto j = r_.RegisterJoin({table, newAlias, BackRelationIn(activeTableAlias_, newAlias, fieldName), {}}, *collection);
    if (!j) return Fail(j.error());
    step.kind = MirrorStep::Kind::MultiBackRelation;
  }
  mirror_.push_back(std::move(step));
  // Several records may point back unless a unique index forbids it.
  if (rel->IsMultiple() || !dbutils::FindSingleColumnUniqueIndex((*collection)->indexes, fieldName)) {
    withMultiMatch_ = true;
  }
  activeCollection_ = *collection;
  activeTableAlias_ = std::move(newAlias);
  // false tells ProcessActiveProps to keep walking from the joined collection.
  return false;
}

ResolverResult ResolverRunner::JsonResult(std::string_view prop, std::span<const std::string_view> pathParts) {
  std::string path;
  // For example, {"tags", "0", "name"} gives ".tags[0].name". Keys are stripped to word characters
  // before they enter the SQL text.
  for (std::string_view p : pathParts) {
    if (IsIndex(p)) {
      path += '[';
      path += p;
      path += ']';
    } else {
      path += '.';
      path += JsonPathKey(p);
    }
  }
  ResolverResult r{.identifier = JsonExtractExpr(Cat({activeTableAlias_, ".", prop}), path),
                   .nullFallback = NullFallback::Disabled};
  // Recorded so BuildMultiMatch extracts the same path from the mirrored alias.
  mirrorValue_ = {.kind = MirrorValue::Kind::JsonPath, .name = prop, .text = std::move(path)};
  return r;
}

Result<ResolverResult> ResolverRunner::Finish(ResolverResult r) {
  // An identifier that stands for one value returns unchanged.
  if (!withMultiMatch_) return r;
  auto mm = BuildMultiMatch();
  if (!mm) return Fail(mm.error());
  r.multiMatchSubQuery = std::move(*mm);
  return r;
}

// The sub-query starts from the base table as "__mm_" + startAlias_. It replays each recorded step
// under "__mm_" + the step's alias, each join referring to the previous mirrored alias in `prev`.
Result<std::shared_ptr<search::MultiMatchSubquery>> ResolverRunner::BuildMultiMatch() {
  auto mm = std::make_shared<search::MultiMatchSubquery>();
  mm->targetTableAlias = startAlias_;
  mm->fromTableName = r_.baseCollection()->name;
  mm->fromTableAlias = "__mm_" + startAlias_;
  std::vector<std::pair<CollectionPtr, std::string>> listRules;  // collection, alias
  // List rules are gathered only when hidden fields are not allowed, one per joined collection,
  // paired with its mirrored alias.
  if (!allowHiddenFields_) listRules.reserve(mirror_.size());
  mm->joins.reserve(mirror_.size() + 1);
  auto add = [&](Join join, const CollectionPtr& collection) {
    if (collection && !allowHiddenFields_) listRules.emplace_back(collection, join.tableAlias);
    mm->joins.push_back(std::move(join));
  };

  std::string prev = mm->fromTableAlias;
  for (const auto& step : mirror_) {
    std::string alias = "__mm_" + step.alias;
    // Steps without a collection use their alias as the table name.
    const std::string& table = step.collection ? step.collection->name : step.alias;
    switch (step.kind) {
      case MirrorStep::Kind::Relation:
        add({table, alias, db::NewExp(Cat({"[[", alias, ".id]] = [[", prev, ".", step.prop, "]]"}))}, step.collection);
        break;
      case MirrorStep::Kind::MultiRelation: {
        std::string je = alias + "_je";
        add({JsonEachExpr(Cat({prev, ".", step.prop})), je, nullptr}, nullptr);
        add({table, alias, db::NewExp(Cat({"[[", alias, ".id]] = [[", je, ".value]]"}))}, step.collection);
        break;
      }
      case MirrorStep::Kind::BackRelation:
        add({table, alias, db::NewExp(Cat({"[[", alias, ".", step.field, "]] = [[", prev, ".id]]"}))}, step.collection);
        break;
      case MirrorStep::Kind::MultiBackRelation:
        add({table, alias, BackRelationIn(prev, alias, step.field)}, step.collection);
        break;
      case MirrorStep::Kind::Table:
        add({table, alias, nullptr}, step.collection);
        break;
      case MirrorStep::Kind::AuthRecord:
        // The auth id is bound again under the parameter name recorded by ProcessRequestAuthField.
        add({table, alias,
             db::NewExp(Cat({"[[", alias, ".id]] = {:", step.param, "}"}), {{step.param, r_.requestInfo()->auth->id}})},
            step.collection);
        break;
      case MirrorStep::Kind::BodyRelation:
        add({table, alias, db::In(alias + ".id", step.ids)}, step.collection);
        break;
      case MirrorStep::Kind::BodyEach: {
        // Body values are bound under "mm" + the step's parameter, apart from the main query's
        // name.
        std::string param = "mm" + step.param;
        add({Cat({"json_each({:", param, "})"}), alias, nullptr}, nullptr);
        mm->params.Set(std::move(param), step.text);
        break;
      }
    }
    prev = std::move(alias);
  }

  // `prev` is now the mirror of the active alias.
  const MirrorValue& v = mirrorValue_;
  // Selects the same value as the main identifier, but reads it over `prev`, the mirrored row.
  switch (v.kind) {
    case MirrorValue::Kind::Column: {
      if (v.json) {
        mm->valueIdentifier = JsonExtractExpr(Cat({prev, ".", v.name}), "");
      } else {
        mm->valueIdentifier = Cat({"[[", prev, ".", v.name, "]]"});
      }
      if (v.lower) mm->valueIdentifier = Cat({"LOWER(", mm->valueIdentifier, ")"});
      break;
    }
    case MirrorValue::Kind::Length:
      mm->valueIdentifier = LengthExpr(Cat({prev, ".", v.name}));
      break;
    case MirrorValue::Kind::Each: {
      // The each case adds its json_each join here, after all path joins.
      std::string je = Alias({"__je_", prev, "_", v.name}, r_.joinAliasSuffix());
      add({JsonEachExpr(Cat({prev, ".", v.name})), je, nullptr}, nullptr);
      mm->valueIdentifier = Col(je, "value");
      break;
    }
    case MirrorValue::Kind::JsonPath:
      mm->valueIdentifier = JsonExtractExpr(Cat({prev, ".", v.name}), v.text);
      break;
    case MirrorValue::Kind::Preset:
      mm->valueIdentifier = v.text;
      break;
  }

  // The rules' joins follow every path join: they only refer to their own
  // base alias and to each other.
  for (const auto& [collection, alias] : listRules) {
    // A rule that yields no condition adds nothing. Otherwise its WHERE part becomes a sub-query
    // condition, and its joins and parameters are appended.
    auto cond = r_.BuildListRuleCondition(collection, alias);
    if (!cond) return Fail(cond.error());
    if (!*cond) continue;
    mm->conditions.push_back((*cond)->where);
    for (auto& j : (*cond)->joins) {
      mm->params.Merge(j.params);
      mm->joins.push_back({std::move(j.tableName), std::move(j.tableAlias), std::move(j.on)});
    }
  }
  return mm;
}

// Resolves the last part and its modifier against activeCollection_. Each branch past the field
// checks records mirrorValue_ before Finish.
Result<ResolverResult> ResolverRunner::ProcessLastProp(std::string_view prop) {
  auto split = SplitModifier(prop);
  if (!split) return Fail(split.error());
  auto [name, modifier] = *split;

  FieldPtr field = activeCollection_->fields.GetByName(name);
  if (!field) {
    if (nullifyMissingField_) return NullResult();
    return Fail(fmt::format("unknown field {}", Quote(name)));
  }
  if (field->GetHidden() && !allowHiddenFields_) return Fail(fmt::format("non-filterable field {}", Quote(name)));

  // Only the list modifiers ask whether the field holds several values.
  bool multi = (modifier == "length" || modifier == "each") && IsMultiValueField(*field);

  // With "length" on a multiple field, the count of its values becomes the identifier.
  if (modifier == "length" && multi) {
    ResolverResult r{.identifier = LengthExpr(Cat({activeTableAlias_, ".", name}))};
    mirrorValue_ = {.kind = MirrorValue::Kind::Length, .name = name};
    return Finish(std::move(r));
  }
  // With "each", a json_each join goes into the main query, so the identifier names one element
  // per row and always needs the sub-query.
  if (modifier == "each" && multi) {
    std::string jeAlias = Alias({"__je_", activeTableAlias_, "_", name}, r_.joinAliasSuffix());
    if (auto j = r_.RegisterJoin({JsonEachExpr(Cat({activeTableAlias_, ".", name})), jeAlias, nullptr, {}}); !j) {
      return Fail(j.error());
    }
    ResolverResult r{.identifier = Col(jeAlias, "value")};
    withMultiMatch_ = true;
    mirrorValue_ = {.kind = MirrorValue::Kind::Each, .name = name};
    return Finish(std::move(r));
  }

  // Any other modifier, and "length" or "each" on a single-value field, falls through to the plain
  // column.
  ResolverResult r;
  mirrorValue_ = {.kind = MirrorValue::Kind::Column, .name = name};
  // A JSON field is read through JsonExtractExpr, so text that is not valid JSON still reads as a
  // value.
  if (field->Type() == field_types::kJSON) {
    r.identifier = JsonExtractExpr(Cat({activeTableAlias_, ".", name}), "");
    r.nullFallback = NullFallback::Disabled;
    mirrorValue_.json = true;
  } else {
    r.identifier = Cat({"[[", activeTableAlias_, ".", name, "]]"});
  }
  if (modifier == "lower") {
    r.identifier = Cat({"LOWER(", r.identifier, ")"});
    mirrorValue_.lower = true;
  }
  // For an auth collection's email without hidden access, afterBuild wraps the finished comparison
  // in EmailVisibilityExpr over this alias.
  if (name == "email" && !allowHiddenFields_ && activeCollection_->IsAuth()) {
    r.afterBuild = [alias = activeTableAlias_](db::Expr expr) -> db::Expr {
      return std::make_shared<EmailVisibilityExpr>(std::move(expr), alias);
    };
  }
  return Finish(std::move(r));
}

}  // namespace tw::core
