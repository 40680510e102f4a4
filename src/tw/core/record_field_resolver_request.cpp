// Resolving @request values: static request data (context, method, query,
// headers, body, the signed-in record) bound as parameters, and the body
// modifiers and body relations that compare a submitted body with stored
// records.
#include <charconv>
#include <span>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "tw/core/app.h"
#include "tw/core/field_relation.h"
#include "tw/core/record_field_resolver_runner.h"
#include "tw/tools/security/random.h"
#include "tw/tools/types/quote.h"

namespace tw::core {

using search::NullFallback;
using search::ResolverResult;
using types::Quote;

namespace {

// A bare SQL NULL with no bound value, used for missing request values and empty body relations.
ResolverResult NullResult() { return ResolverResult{.identifier = "NULL"}; }

// Walks `data` by keys (objects) and indexes (arrays).
Result<const boost::json::value*> ExtractNestedValue(const boost::json::value& data,
                                                     std::span<const std::string_view> keys) {
  // On {"a":[{"b":1}]} the keys a, 0, b lead to 1. An array key must be a whole unsigned number
  // below the array size, so "-1" or "1x" fail, as does any step into a scalar.
  if (keys.empty()) return Fail("at least one key should be provided");
  const boost::json::value* cur = &data;
  for (std::string_view key : keys) {
    if (auto* obj = cur->if_object()) {
      auto it = obj->find(key);
      if (it == obj->end()) return Fail(fmt::format("invalid key path - missing key {}", Quote(key)));
      cur = &it->value();
    } else if (auto* arr = cur->if_array()) {
      size_t index = 0;
      auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), index);
      if (ec != std::errc() || end != key.data() + key.size() || index >= arr->size()) {
        return Fail(fmt::format("invalid key path - invalid or missing array index {}", Quote(key)));
      }
      cur = &(*arr)[index];
    } else {
      return Fail(fmt::format("expected map or array, got {}", boost::json::serialize(*cur)));
    }
  }
  return cur;
}

std::optional<double> ParseNumber(std::string_view s) {
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return d;
}

// A JSON value as a bound value; none for null.
std::optional<db::Value> ToDBValue(const boost::json::value& v) {
  // Unsigned 64-bit values become doubles, so those above 2^53 can lose precision; objects and
  // arrays are bound as their JSON text.
  switch (v.kind()) {
    case boost::json::kind::null:
      return std::nullopt;
    case boost::json::kind::bool_:
      return db::Value(v.get_bool());
    case boost::json::kind::int64:
      return db::Value(static_cast<long long>(v.get_int64()));
    case boost::json::kind::uint64:
      return db::Value(static_cast<double>(v.get_uint64()));
    case boost::json::kind::double_:
      return db::Value(v.get_double());
    case boost::json::kind::string:
      return db::Value(std::string(v.get_string()));
    default:
      return db::Value(boost::json::serialize(v));
  }
}

// The text form of a body value ("" when absent).
std::string TextOf(const boost::json::value* v) {
  // Strings give their content unquoted, other values their JSON text, so 5 gives "5".
  if (!v || v->is_null()) return "";
  if (v->is_string()) return std::string(v->get_string());
  return boost::json::serialize(*v);
}

// Renders the finished comparison with `placeholder` replaced by the SQL of
// `replacement` ("0=1" when either is missing).
class ReplacedExpr : public db::Expression {
 public:
  ReplacedExpr(db::Expr inner, std::string placeholder, db::Expr replacement)
      : inner_(std::move(inner)), placeholder_(std::move(placeholder)), replacement_(std::move(replacement)) {}
  // With placeholder P, an inner "P = TRUE" and a replacement "(A AND B)" render as "(A AND B) =
  // TRUE". The replacement is built and its parameters bound once; the search resumes after each
  // inserted copy.
  std::string Build(db::Params& params) const override {
    std::string sql = inner_ ? inner_->Build(params) : std::string();
    std::string with = replacement_ ? replacement_->Build(params) : std::string();
    if (sql.empty() || with.empty()) return "0=1";
    for (size_t pos = sql.find(placeholder_); pos != std::string::npos; pos = sql.find(placeholder_, pos + with.size())) {
      sql.replace(pos, placeholder_.size(), with);
    }
    return sql;
  }

 private:
  db::Expr inner_;
  std::string placeholder_;
  db::Expr replacement_;
};

}  // namespace

const boost::json::value* ResolverRunner::BodyValue(std::string_view name) const {
  // Only a top-level body key; a request is required, since requestInfo() is dereferenced.
  const auto& body = r_.requestInfo()->body;
  auto it = body.find(name);
  return it == body.end() ? nullptr : &it->value();
}

// Resolves a path after @request such as {"body", "title:lower"}. A missing key is not an error:
// it is logged at debug level and the value counts as absent, giving FALSE for isset and NULL
// otherwise.
Result<ResolverResult> ResolverRunner::ProcessStaticRequestField(std::vector<std::string_view> path) {
  if (path.empty()) return Fail("at least one path key should be provided");
  auto split = SplitModifier(path.back());
  if (!split) return Fail(split.error());
  auto [name, modifier] = *split;
  path.back() = name;

  const boost::json::value* found = nullptr;
  {
    std::span<const std::string_view> keys(path);
    const boost::json::value* root = nullptr;
    std::optional<Error> missing;
    if (keys[0] == "body" && keys.size() > 1) {
      // Body values are read in place rather than from a copy of the body.
      const auto& body = r_.requestInfo()->body;
      if (auto it = body.find(keys[1]); it != body.end()) {
        root = &it->value();
        keys = keys.subspan(2);
      } else {
        missing = Error(fmt::format("invalid key path - missing key {}", Quote(keys[1])));
      }
    } else if ((root = r_.StaticRequestValue(keys[0]))) {
      keys = keys.subspan(1);
    } else {
      missing = Error(fmt::format("invalid key path - missing key {}", Quote(keys[0])));
    }
    if (root && !keys.empty()) {
      auto rest = ExtractNestedValue(*root, keys);
      root = rest ? *rest : nullptr;
      if (!rest) missing = rest.error();
    }
    if (missing) {
      r_.app().Logger().Debug("resolveStaticRequestField graceful fallback", {{"error", missing->message()}});
    }
    found = root;
  }

  // isset becomes a literal decided now, before the modifier check below.
  if (modifier == "isset") return ResolverResult{.identifier = found ? "TRUE" : "FALSE"};

  std::optional<db::Value> value = found ? ToDBValue(*found) : std::nullopt;
  if (value && value->IsText()) {
    // A text for a number field of the base collection compares as a number.
    FieldPtr f = r_.baseCollection()->fields.GetByName(name);
    if (f && f->Type() == field_types::kNumber) {
      if (auto n = ParseNumber(value->AsText())) value = db::Value(*n);
    }
  }
  // Only lower passes here; each, length and changed reach this point only when
  // ProcessRequestBodyField did not route them to ProcessBodyModifier, and fail even if the value
  // is missing.
  if (!modifier.empty() && modifier != "lower") {
    return Fail(fmt::format("invalid modifier sequence {}:{}", name, modifier));
  }
  if (!value) return NullResult();

  // A random parameter name keeps several request values of one filter from overwriting each
  // other's bindings.
  std::string param = "f" + security::PseudorandomString(10);
  ResolverResult r{.identifier = "{:" + param + "}"};
  r.params.Set(param, std::move(*value));
  if (modifier == "lower") r.identifier = "LOWER(" + r.identifier + ")";
  return r;
}

Result<ResolverResult> ResolverRunner::ProcessRequestBodyField() {
  // parts_[2] is the key after body. Not a base field: static value; a relation followed by more
  // keys: a join on the target; exactly that key with each, lower, length or changed: a modifier;
  // else static.
  auto split = SplitModifier(parts_[2]);
  if (!split) return Fail(split.error());
  auto [name, modifier] = *split;
  std::vector<std::string_view> staticPath(parts_.begin() + 1, parts_.end());

  FieldPtr field = r_.baseCollection()->fields.GetByName(name);
  if (!field) return ProcessStaticRequestField(std::move(staticPath));
  if (field->Type() == field_types::kRelation && parts_.size() > 3) return ProcessRequestBodyRelation(field);
  if (parts_.size() == 3 &&
      (modifier == "each" || modifier == "lower" || modifier == "length" || modifier == "changed")) {
    return ProcessBodyModifier(field, modifier);
  }
  return ProcessStaticRequestField(std::move(staticPath));
}

Result<ResolverResult> ResolverRunner::ProcessRequestBodyRelation(const FieldPtr& field) {
  const std::string& name = field->GetName();
  auto* rel = dynamic_cast<const RelationField*>(field.get());
  if (!rel) return Fail(fmt::format("failed to initialize data relation field {}", Quote(name)));
  auto target = r_.FindCollection(rel->collectionId);
  if (!target) {
    return Fail(Errorf("failed to load collection {} from data field {}", Quote(rel->collectionId), Quote(name)));
  }

  std::vector<db::Value> ids;
  std::vector<std::string> seen;
  // Collects submitted ids in first-seen order, skipping non-strings, empty strings and
  // duplicates; a lone value counts like a one-element array.
  auto add = [&](const boost::json::value& v) {
    if (!v.is_string() || v.get_string().empty()) return;
    std::string id(v.get_string());
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) return;
    seen.push_back(id);
    ids.emplace_back(std::move(id));
  };
  if (const auto* v = BodyValue(name)) {
    if (v->is_array()) {
      for (const auto& item : v->get_array()) add(item);
    } else {
      add(*v);
    }
  }
  if (ids.empty()) return NullResult();

  // Target "users" and field "owner" give alias "__data_users_owner" plus the resolver's suffix;
  // the join is limited to the submitted ids and passes the target, so its list rule applies
  // unless hidden fields are allowed.
  std::string alias = SanitizeColumnName("__data_" + (*target)->name + "_" + name) + r_.joinAliasSuffix();
  if (auto j = r_.RegisterJoin({(*target)->name, alias, db::In(alias + ".id", ids), {}}, *target); !j) {
    return Fail(j.error());
  }
  if (rel->IsMultiple()) withMultiMatch_ = true;
  mirror_.push_back(
      {.kind = MirrorStep::Kind::BodyRelation, .collection = *target, .alias = alias, .ids = std::move(ids)});

  activeCollection_ = *target;
  activeTableAlias_ = std::move(alias);
  // Drops the first three parts, up to the field, so the remaining keys, such as name in
  // @request.body.owner.name, resolve against the target under the new alias.
  parts_.erase(parts_.begin(), parts_.begin() + 3);
  return ProcessActiveProps();
}

Result<ResolverResult> ResolverRunner::ProcessBodyModifier(const FieldPtr& field, std::string_view modifier) {
  const std::string& name = field->GetName();
  const boost::json::value* value = BodyValue(name);

  // The submitted value's text, or empty when absent, is bound and lowered in SQL; the parameter
  // name carries the field name and a random suffix.
  if (modifier == "lower") {
    std::string param = "infoLower" + name + security::PseudorandomString(8);
    ResolverResult r{.identifier = "LOWER({:" + param + "})"};
    r.params.Set(param, TextOf(value));
    return r;
  }

  if (modifier == "changed") {
    // A filter requiring the value to be submitted and to differ from the stored one is built on
    // this same resolver, so its joins land in this query. afterBuild then swaps the placeholder
    // identifier for it; if either side builds to nothing, the comparison becomes 0=1.
    std::string placeholder = "@changed@" + name + security::PseudorandomString(8);
    auto built = BuildResolverFilter(
        fmt::format("@request.body.{0}:isset = true && @request.body.{0} != {0}", name), r_);
    if (!built) return Fail(built.error());
    ResolverResult r{.identifier = placeholder, .nullFallback = NullFallback::Disabled};
    r.afterBuild = [placeholder, changed = *built](db::Expr expr) -> db::Expr {
      return std::make_shared<ReplacedExpr>(std::move(expr), placeholder, changed);
    };
    return r;
  }

  if (!IsMultiValueField(*field)) {
    return Fail(fmt::format("field {} doesn't support multivalue operations", Quote(name)));
  }

  if (modifier == "length") {
    // A literal count of the submitted value: ["a","b"] gives 2, a single non-null value 1, null
    // or absent 0.
    size_t n = 0;
    if (value && value->is_array()) {
      n = value->get_array().size();
    } else if (value && !value->is_null()) {
      n = 1;
    }
    return ResolverResult{.identifier = std::to_string(n)};
  }

  // each
  std::string json;
  // The value becomes a JSON array: absent or null gives [], "x" gives ["x"]; arrays are kept.
  if (!value || value->is_null()) {
    json = "[]";
  } else if (value->is_array()) {
    json = boost::json::serialize(*value);
  } else {
    json = "[" + boost::json::serialize(*value) + "]";
  }
  std::string param = "dataEach" + security::PseudorandomString(8);
  std::string alias = SanitizeColumnName("__dataEach_je_" + name) + r_.joinAliasSuffix();
  db::Params joinParams;
  joinParams.Set(param, json);
  // The array is joined as a json_each table with its text bound as a parameter; no collection is
  // passed, so no list rule applies, and the identifier is the value column, one row per element.
  if (auto j = r_.RegisterJoin({"json_each({:" + param + "})", alias, nullptr, std::move(joinParams)}); !j) {
    return Fail(j.error());
  }
  ResolverResult r{.identifier = "[[" + alias + ".value]]"};
  withMultiMatch_ = true;
  mirrorValue_ = {.kind = MirrorValue::Kind::Preset, .text = "[[__mm_" + alias + ".value]]"};
  mirror_.push_back({.kind = MirrorStep::Kind::BodyEach,
                     .alias = std::move(alias),
                     .param = std::move(param),
                     .text = std::move(json)});
  return Finish(std::move(r));
}

}  // namespace tw::core
