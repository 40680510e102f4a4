// RecordFieldResolver: what an identifier of a record filter or access rule
// means (record fields, fields of related and back-related records, request
// values, other collections) as SQL, with the joins that SQL needs. It also
// decides what a caller may filter by: hidden fields, collections without a
// list rule, e-mails their owners keep private.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "tw/core/collection.h"
#include "tw/core/request_info.h"
#include "tw/tools/search/field_resolver.h"

namespace re2 {
class RE2;
}

namespace tw::core {

class BaseApp;
using App = BaseApp;

class RecordFieldResolver : public search::FieldResolver {
 public:
  // `info` (none for calls outside a request) must outlive the resolver.
  RecordFieldResolver(const App& app, CollectionPtr baseCollection, const RequestInfo* info, bool allowHiddenFields);
  ~RecordFieldResolver() override;

  Result<search::ResolverResult> Resolve(std::string_view field) override;
  // Adds the registered joins (DISTINCT, LEFT JOINs in registration order)
  // and, for every joined collection with a list rule, that rule as a
  // condition on the joined rows.
  Result<> UpdateQuery(db::SelectQuery& query) override;

  // Patterns an identifier must match (one of them); an empty list allows
  // every identifier. Invalid patterns are skipped.
  const std::vector<std::string>& AllowedFields() const { return allowed_->fields; }
  void SetAllowedFields(std::vector<std::string> patterns);
  bool AllowHiddenFields() const { return allowHiddenFields_; }
  void SetAllowHiddenFields(bool allow) { allowHiddenFields_ = allow; }

  // The table alias identifiers of the base collection start from (the
  // collection name unless the resolver works inside a join).
  std::string BaseTableAlias() const;

  // ---- used by the resolution steps (record_field_resolver_runner.cpp)

  struct JoinItem {
    std::string tableName;  // a collection name, or a table expression such as json_each(...)
    std::string tableAlias;
    db::Expr on;       // may be null
    db::Params params;  // values for placeholders in tableName
  };

  const App& app() const { return app_; }
  const CollectionPtr& baseCollection() const { return baseCollection_; }
  const RequestInfo* requestInfo() const { return info_; }
  const std::string& joinAliasSuffix() const { return joinAliasSuffix_; }
  // A request value as rules read it, by its key: context, method, query,
  // headers, body or auth (the signed-in record with every field shown);
  // nullptr for other keys and outside a request. Each value is built on
  // first use, shared with the nested resolvers of list rules, and stays
  // valid until the next call.
  const boost::json::value* StaticRequestValue(std::string_view key);
  // The collection by name or id; the base collection itself is found even
  // when it is not stored yet (a rule of a collection being created).
  Result<CollectionPtr> FindCollection(std::string_view nameOrId) const;
  // Adds a join (replacing one with the same alias). A join of a collection
  // table without hidden fields allowed needs the collection to have a list
  // rule, which then also limits the joined rows (UpdateQuery).
  Result<> RegisterJoin(JoinItem join, const CollectionPtr& collection = nullptr);

  // What limits the joined records of `collection` under `alias` to those
  // its list rule lets the caller list (absent records, as in an empty
  // relation, pass too): the condition and the joins it needs, with
  // aliases of their own. Nothing when the rule is absent or empty.
  struct ListRuleCondition {
    db::Expr where;
    std::vector<JoinItem> joins;
  };
  Result<std::optional<ListRuleCondition>> BuildListRuleCondition(const CollectionPtr& collection,
                                                                  const std::string& alias);

 private:
  const App& app_;
  CollectionPtr baseCollection_;
  std::string baseTableAlias_;
  const RequestInfo* info_;
  bool allowHiddenFields_;
  // The allowed-field patterns with their compiled forms, shared between
  // resolvers (the defaults by every resolver, checked without RE2).
  struct AllowedFieldList {
    std::vector<std::string> fields;
    std::vector<std::unique_ptr<const re2::RE2>> patterns;
    bool defaults = false;
  };
  std::shared_ptr<const AllowedFieldList> allowed_;
  std::shared_ptr<boost::json::object> staticRequestData_;
  std::vector<JoinItem> joins_;
  std::vector<std::pair<CollectionPtr, std::string>> listRuleJoins_;
  std::string joinAliasSuffix_;
};

// Whether `field` matches one of the default allowed-field patterns (what
// the resolver checks unless SetAllowedFields replaced them).
bool MatchesDefaultAllowedFields(std::string_view field);

// Keeps letters, digits and _ . * - @ # (what may stand in an identifier
// put into SQL).
std::string SanitizeColumnName(std::string_view name);

}  // namespace tw::core
