// The working state of resolving one identifier: the path walked so far
// (active collection and table alias), the all-values sub-query mirrored
// beside the main joins, and whether the identifier can stand for several
// values. Internal to the record field resolver.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tw/core/record_field_resolver.h"

namespace tw::core {

class RecordFieldResolver;

class ResolverRunner {
 public:
  // `fieldName` must outlive the runner.
  ResolverRunner(RecordFieldResolver& resolver, std::string_view fieldName);

  // Resolves the identifier; a runner runs once.
  Result<search::ResolverResult> Run();

 private:
  // One join step of the path, kept so that the all-values sub-query can
  // mirror it (under "__mm_" + the step's alias) when, and only when, the
  // identifier turns out to stand for several values.
  struct MirrorStep {
    enum class Kind {
      Relation,           // single relation `prop` of the previous alias
      MultiRelation,      // multiple relation `prop`, through json_each
      BackRelation,       // `field` of `collection` points at the previous alias
      MultiBackRelation,  // the same through a multiple relation field
      Table,              // `collection`'s table, no condition (@collection)
      AuthRecord,         // the signed-in record's table, id bound to `param`
      BodyRelation,       // the records whose ids the body names (`ids`)
      BodyEach,           // json_each of the body value `text` bound to "mm" + `param`
    };
    Kind kind;
    CollectionPtr collection;
    std::string alias;  // the main path's alias after this step
    std::string_view prop, field;
    std::string param, text;
    std::vector<db::Value> ids;
  };
  // What the sub-query selects, over the mirrored alias of the last step.
  struct MirrorValue {
    enum class Kind { Column, Length, Each, JsonPath, Preset };
    Kind kind = Kind::Column;
    std::string_view name;
    std::string text;  // the JSON path, or the whole value for Preset
    bool json = false, lower = false;
  };

  // ---- record paths (record_field_resolver_runner.cpp)
  void Prepare();
  Result<search::ResolverResult> ProcessCollectionField();
  Result<search::ResolverResult> ProcessRequestAuthField();
  Result<search::ResolverResult> ProcessActiveProps();
  Result<> RelationStep(const FieldPtr& field, std::string_view prop);
  // Returns true when the step resolved to NULL (`out` is then set).
  Result<bool> BackRelationStep(std::string_view prop, std::string_view collectionName, std::string_view fieldName,
                                search::ResolverResult& out);
  Result<search::ResolverResult> ProcessLastProp(std::string_view prop);
  search::ResolverResult JsonResult(std::string_view prop, std::span<const std::string_view> pathParts);
  // Attaches the all-values sub-query when the identifier needs it, with
  // the list rules of the collections it joins.
  Result<search::ResolverResult> Finish(search::ResolverResult r);
  // The all-values sub-query of the recorded steps and value.
  Result<std::shared_ptr<search::MultiMatchSubquery>> BuildMultiMatch();

  // ---- @request values (record_field_resolver_request.cpp)
  Result<search::ResolverResult> ProcessRequestBodyField();
  Result<search::ResolverResult> ProcessStaticRequestField(std::vector<std::string_view> path);
  Result<search::ResolverResult> ProcessRequestBodyRelation(const FieldPtr& field);
  Result<search::ResolverResult> ProcessBodyModifier(const FieldPtr& field, std::string_view modifier);
  // The body value of `name` (null when absent).
  const boost::json::value* BodyValue(std::string_view name) const;

  RecordFieldResolver& r_;
  std::string_view fieldName_;
  boost::container::small_vector<std::string_view, 8> parts_;  // paths rarely have more parts
  CollectionPtr activeCollection_;
  std::string startAlias_;  // the alias the path starts from
  std::string activeTableAlias_;
  boost::container::small_vector<MirrorStep, 2> mirror_;
  MirrorValue mirrorValue_;
  bool allowHiddenFields_ = false;
  bool nullifyMissingField_ = false;
  bool withMultiMatch_ = false;
  bool used_ = false;
};

// Splits "name:modifier" for the known modifiers (each, isset, lower,
// length, changed); a part with more than one ":" is taken whole, any other
// modifier fails with "unknown modifier in %q".
Result<std::pair<std::string_view, std::string_view>> SplitModifier(std::string_view part);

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
