// The record field resolver: allowed identifiers, the request values rules
// read, joins (with the list rules of joined collections) and the query
// update once a filter is built.
#include "tw/core/record_field_resolver.h"

#include <algorithm>

#include <fmt/format.h>
#include <re2/re2.h>

#include "tw/core/app.h"
#include "tw/core/record.h"
#include "tw/core/record_field_resolver_runner.h"
#include "tw/tools/security/random.h"
#include "tw/tools/types/quote.h"

namespace tw::core {

namespace {

// Texts of the default patterns; they are never compiled, since MatchesDefaultAllowedFields checks
// the same shapes by hand, and they only back AllowedFields().
const std::vector<std::string>& DefaultAllowedFields() {
  static const std::vector<std::string> kFields = {
      R"(^\w+[\w\.\:]*$)",
      R"(^\@request\.context$)",
      R"(^\@request\.method$)",
      R"(^\@request\.auth\.[\w\.\:]*\w+$)",
      R"(^\@request\.body\.[\w\.\:]*\w+$)",
      R"(^\@request\.query\.[\w\.\:]*\w+$)",
      R"(^\@request\.headers\.[\w\.\:]*\w+$)",
      R"(^\@collection\.\w+(\:\w+)?\.[\w\.\:]*\w+$)",
  };
  return kFields;
}

// Invalid patterns are dropped without logging while all texts stay in fields, so if none
// compiles, fields is non-empty, patterns is empty and Resolve rejects every identifier.
std::vector<std::unique_ptr<const re2::RE2>> CompilePatterns(const std::vector<std::string>& patterns) {
  std::vector<std::unique_ptr<const re2::RE2>> out;
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  for (const auto& p : patterns) {
    auto re = std::make_unique<const re2::RE2>(p, opts);
    if (re->ok()) out.push_back(std::move(re));
  }
  return out;
}

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A non-empty run of word characters, dots and colons ending in a word
// character: `[\w\.\:]*\w+` as a whole text.
bool IsPathTail(std::string_view s) {
  if (s.empty() || !IsWordChar(s.back())) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return IsWordChar(c) || c == '.' || c == ':'; });
}


bool EqualFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

boost::json::object StringMap(const std::map<std::string, std::string>& m) {
  boost::json::object o;
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

// The table part of a LEFT JOIN: a quoted collection table or a table
// expression, then the quoted alias.
std::string JoinTable(const RecordFieldResolver::JoinItem& j) {
  std::string out;
  out.reserve(j.tableName.size() + j.tableAlias.size() + 9);
  // A '(' marks a table expression, used unquoted: "posts" with alias "p" gives "{{posts}} {{p}}",
  // "json_each({:x})" gives "json_each({:x}) {{p}}". The 9 reserved bytes are the braces and space
  // around the names.
  bool expression = j.tableName.find('(') != std::string::npos;
  if (!expression) out += "{{";
  out += j.tableName;
  out += expression ? " {{" : "}} {{";
  out += j.tableAlias;
  out += "}}";
  return out;
}

}  // namespace

// Checks the default pattern shapes in order. Example: "@collection.users:u.name" reads the word
// run "users", the ":u" alias, a dot and the tail "name", so it passes; "@request.auth." fails on
// its empty tail.
bool MatchesDefaultAllowedFields(std::string_view f) {
  if (f.empty()) return false;
  if (f[0] != '@') {
    return IsWordChar(f[0]) && std::all_of(f.begin(), f.end(), [](char c) { return IsWordChar(c) || c == '.' || c == ':'; });
  }
  if (f == "@request.context" || f == "@request.method") return true;
  for (std::string_view prefix : {"@request.auth.", "@request.body.", "@request.query.", "@request.headers."}) {
    if (f.starts_with(prefix)) return IsPathTail(f.substr(prefix.size()));
  }
  constexpr std::string_view kCollection = "@collection.";
  if (!f.starts_with(kCollection)) return false;
  size_t i = kCollection.size();
  auto words = [&] {
    size_t start = i;
    while (i < f.size() && IsWordChar(f[i])) ++i;
    return i > start;
  };
  if (!words()) return false;
  if (i < f.size() && f[i] == ':') {
    ++i;
    if (!words()) return false;
  }
  if (i >= f.size() || f[i] != '.') return false;
  return IsPathTail(f.substr(i + 1));
}

// Text with only allowed characters comes back unchanged; otherwise the others are dropped, so "my
// table!" becomes "mytable".
std::string SanitizeColumnName(std::string_view name) {
  auto allowed = [](char c) { return IsWordChar(c) || c == '.' || c == '*' || c == '-' || c == '@' || c == '#'; };
  if (std::all_of(name.begin(), name.end(), allowed)) return std::string(name);
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (allowed(c)) out += c;
  }
  return out;
}

RecordFieldResolver::RecordFieldResolver(const App& app, CollectionPtr baseCollection, const RequestInfo* info,
                                         bool allowHiddenFields)
    : app_(app),
      baseCollection_(std::move(baseCollection)),
      info_(info),
      allowHiddenFields_(allowHiddenFields) {
  // The defaults are matched by hand (MatchesDefaultAllowedFields); their
  // texts are kept for AllowedFields().
  static const auto kDefaults = std::make_shared<const AllowedFieldList>(
      AllowedFieldList{.fields = DefaultAllowedFields(), .patterns = {}, .defaults = true});
  // Every resolver starts from the same static defaults instance until SetAllowedFields gives it a
  // list of its own.
  allowed_ = kDefaults;
}

RecordFieldResolver::~RecordFieldResolver() = default;

// Replaces this resolver's list only. An empty vector leaves fields empty, which Resolve treats as
// allowing every identifier.
void RecordFieldResolver::SetAllowedFields(std::vector<std::string> patterns) {
  auto list = std::make_shared<AllowedFieldList>();
  list->patterns = CompilePatterns(patterns);
  list->fields = std::move(patterns);
  allowed_ = std::move(list);
}

std::string RecordFieldResolver::BaseTableAlias() const {
  // Set only on the nested resolvers of list rules, which work over a join alias; otherwise the
  // sanitized collection name, or empty without a base collection.
  if (!baseTableAlias_.empty()) return baseTableAlias_;
  return baseCollection_ ? SanitizeColumnName(baseCollection_->name) : std::string();
}

Result<search::ResolverResult> RecordFieldResolver::Resolve(std::string_view field) {
  if (allowed_->defaults) {
    if (!MatchesDefaultAllowedFields(field)) return Fail(fmt::format("failed to resolve field {}", types::Quote(field)));
  } else if (!allowed_->fields.empty()) {
    // PartialMatch is unanchored, so a pattern without ^ and $ accepts any identifier that merely
    // contains a match.
    bool allowed = std::any_of(allowed_->patterns.begin(), allowed_->patterns.end(),
                               [&](const auto& re) { return re2::RE2::PartialMatch(field, *re); });
    if (!allowed) return Fail(fmt::format("failed to resolve field {}", types::Quote(field)));
  }
  ResolverRunner runner(*this, field);
  return runner.Run();
}

// Values are cached by key in staticRequestData_; unknown keys return nullptr without making a
// cache entry.
const boost::json::value* RecordFieldResolver::StaticRequestValue(std::string_view key) {
  if (!info_) return nullptr;
  if (!staticRequestData_) staticRequestData_ = std::make_shared<boost::json::object>();
  auto& data = *staticRequestData_;
  if (auto it = data.find(key); it != data.end()) return &it->value();
  boost::json::value v;
  if (key == "context") {
    v = info_->context;
  } else if (key == "method") {
    v = info_->method;
  } else if (key == "query") {
    v = StringMap(info_->query);
  } else if (key == "headers") {
    v = StringMap(info_->headers);
  } else if (key == "body") {
    v = info_->body;
  } else if (key == "auth") {
    boost::json::object auth;
    // The clone keeps the request's record untouched while its hidden fields are unhidden and its
    // e-mail visibility ignored for the export.
    if (info_->auth) {
      // Rules see every field of the signed-in record, e-mail included.
      auto copy = info_->auth->Clone();
      if (copy->Collection()) copy->Unhide(copy->Collection()->fields.FieldNames());
      copy->IgnoreEmailVisibility(true);
      auth = copy->PublicExport();
    }
    v = std::move(auth);
  } else {
    return nullptr;
  }
  return &data.insert_or_assign(key, std::move(v)).first->value();
}

Result<CollectionPtr> RecordFieldResolver::FindCollection(std::string_view nameOrId) const {
  // The base collection matches by exact id or by name without regard to case, before the app's
  // collection cache is asked.
  if (baseCollection_ && (nameOrId == baseCollection_->id || EqualFold(nameOrId, baseCollection_->name))) {
    return baseCollection_;
  }
  return app_.FindCachedCollectionByNameOrId(nameOrId);
}

Result<> RecordFieldResolver::RegisterJoin(JoinItem join, const CollectionPtr& collection) {
  // Applies only to collection joins without hidden fields allowed. An absent list rule refuses
  // the join; a present one, even empty, lets it through and records the collection under the
  // alias for UpdateQuery.
  if (collection && !allowHiddenFields_) {
    if (!collection->listRule) {
      return Fail(fmt::format("{} fields can be accessed only when allowHiddenFields is enabled or by superusers",
                              types::Quote(collection->name)));
    }
    auto same = std::find_if(listRuleJoins_.begin(), listRuleJoins_.end(),
                             [&](const auto& j) { return j.second == join.tableAlias; });
    if (same == listRuleJoins_.end()) {
      if (listRuleJoins_.empty()) listRuleJoins_.reserve(4);
      listRuleJoins_.emplace_back(collection, join.tableAlias);
    } else {
      same->first = collection;
    }
  }
  // A repeated alias replaces the earlier join in its original position, so each alias is joined
  // once.
  auto same = std::find_if(joins_.begin(), joins_.end(), [&](const JoinItem& j) { return j.tableAlias == join.tableAlias; });
  if (same == joins_.end()) {
    if (joins_.empty()) joins_.reserve(4);
    joins_.push_back(std::move(join));
  } else {
    *same = std::move(join);
  }
  return Ok();
}

Result<> RecordFieldResolver::UpdateQuery(db::SelectQuery& query) {
  if (!joins_.empty()) {
    // LEFT JOINs to many-row tables can repeat a base row, so DISTINCT keeps one of each; join
    // parameters, such as a json_each argument, are bound alongside.
    query.Distinct(true);
    for (const auto& j : joins_) {
      query.LeftJoin(JoinTable(j), j.on);
      if (!j.params.empty()) query.Bind(j.params);
    }
  }

  // The joined rows count only when the caller may list them.
  for (const auto& [collection, alias] : listRuleJoins_) {
    // Each call builds a new nested resolver with fresh random aliases, so the added joins never
    // clash with those already in the query.
    auto cond = BuildListRuleCondition(collection, alias);
    if (!cond) return Fail(cond.error());
    if (!*cond) continue;
    query.AndWhere((*cond)->where);
    if (!(*cond)->joins.empty()) query.Distinct(true);
    for (const auto& j : (*cond)->joins) {
      query.LeftJoin(JoinTable(j), j.on);
      if (!j.params.empty()) query.Bind(j.params);
    }
  }
  return Ok();
}

Result<std::optional<RecordFieldResolver::ListRuleCondition>> RecordFieldResolver::BuildListRuleCondition(
    const CollectionPtr& collection, const std::string& alias) {
  if (!collection->listRule || collection->listRule->empty()) return std::optional<ListRuleCondition>();
  // The rule is built over the join's alias, with aliases of its own.
  RecordFieldResolver nested(app_, collection, info_, true);
  // The nested resolver allows hidden fields, since it evaluates the collection's own rule, and so
  // never records list-rule joins itself; it shares the allowed list and the request data.
  nested.baseTableAlias_ = alias;
  nested.allowed_ = allowed_;
  // A random suffix keeps the nested joins' aliases apart from the outer query's.
  nested.joinAliasSuffix_ = security::PseudorandomString(8);
  // Created here if absent so both resolvers share one object and each request value is built
  // once.
  if (!staticRequestData_) staticRequestData_ = std::make_shared<boost::json::object>();
  nested.staticRequestData_ = staticRequestData_;
  // The rule is parenthesized so its own operators stay inside it, and OR'ed with a test on the
  // joined record's id.
  auto expr = BuildResolverFilter("id='' || (\n" + *collection->listRule + "\n)", nested);
  if (!expr) {
    return Fail(Errorf("failed to build {} ListRule join subquery filter expression: {}",
                       types::Quote(collection->name), expr.error()));
  }
  return std::optional<ListRuleCondition>(ListRuleCondition{*expr, std::move(nested.joins_)});
}

}  // namespace tw::core
