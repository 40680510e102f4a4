// The working state of resolving one identifier: the path walked so far
// (active collection and table alias), the all-values sub-query mirrored
// beside the main joins, and whether the identifier can stand for several
// values. Internal to the record field resolver.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tw/core/record_field_resolver.h"

namespace tw::core {

class RecordFieldResolver;

class ResolverRunner {
 public:
  ResolverRunner(RecordFieldResolver& resolver, std::string_view fieldName);

  // Resolves the identifier; a runner runs once.
  Result<search::ResolverResult> Run();

 private:
  // ---- record paths (record_field_resolver_runner.cpp)
  void Prepare();
  Result<search::ResolverResult> ProcessCollectionField();
  Result<search::ResolverResult> ProcessRequestAuthField();
  Result<search::ResolverResult> ProcessActiveProps();
  Result<> RelationStep(const FieldPtr& field);
  // Returns true when the step resolved to NULL (`out` is then set).
  Result<bool> BackRelationStep(std::string_view prop, std::string_view collectionName, std::string_view fieldName,
                                search::ResolverResult& out);
  Result<search::ResolverResult> ProcessLastProp(std::string_view prop);
  search::ResolverResult JsonResult(const std::string& column, const std::string& mmColumn,
                                    const std::vector<std::string>& pathParts);
  // Attaches the all-values sub-query when the identifier needs it, with
  // the list rules of the collections it joins.
  Result<search::ResolverResult> Finish(search::ResolverResult r);
  // A join of the all-values sub-query; joins of collection tables pass the
  // collection, whose list rule then limits the joined records as it does
  // in the main query (unless hidden fields are allowed).
  void AddMultiMatchJoin(search::Join join, const CollectionPtr& collection = nullptr);

  // ---- @request values (record_field_resolver_request.cpp)
  Result<search::ResolverResult> ProcessRequestBodyField();
  Result<search::ResolverResult> ProcessStaticRequestField(std::vector<std::string> path);
  Result<search::ResolverResult> ProcessRequestBodyRelation(const FieldPtr& field);
  Result<search::ResolverResult> ProcessBodyModifier(const FieldPtr& field, std::string_view modifier);
  // The body value of `name` (null when absent).
  const boost::json::value* BodyValue(std::string_view name) const;

  RecordFieldResolver& r_;
  std::string fieldName_;
  std::vector<std::string> parts_;
  CollectionPtr activeCollection_;
  std::string activeTableAlias_;
  std::shared_ptr<search::MultiMatchSubquery> multiMatch_;
  std::string multiMatchActiveTableAlias_;
  std::vector<std::pair<CollectionPtr, std::string>> multiMatchListRules_;  // collection, alias
  bool allowHiddenFields_ = false;
  bool nullifyMissingField_ = false;
  bool withMultiMatch_ = false;
  bool used_ = false;
};

// Splits "name:modifier" for the known modifiers (each, isset, lower,
// length, changed); a part with more than one ":" is taken whole, any other
// modifier fails with "unknown modifier in %q".
Result<std::pair<std::string, std::string>> SplitModifier(std::string_view part);

// "json_each(CASE WHEN ... THEN col ELSE json_array(col) END)": the values
// of a column that holds a JSON array or a single value.
std::string JsonEachExpr(std::string_view column);

// JSON_EXTRACT of `path` ("" for the whole value, ".a[0].b" otherwise) from
// a column that may not hold valid JSON.
std::string JsonExtractExpr(std::string_view column, std::string_view path);

// Builds a filter with `resolver` and the default limit of 200 comparisons
// (record_filter.cpp).
Result<db::Expr> BuildResolverFilter(std::string_view filter, search::FieldResolver& resolver,
                                     const std::vector<boost::json::object>& params = {});

// Whether a field can hold several values.
bool IsMultiValueField(const Field& f);

}  // namespace tw::core
