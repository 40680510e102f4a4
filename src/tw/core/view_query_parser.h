// Reading a view's SELECT statement: which columns it selects (expression
// and alias) and from which tables, and from that the field each column of
// the view gets (a copy of a collection field, a relation to a collection's
// id, a number for count(...), a typed cast, or a plain json field).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tw/core/collection.h"
#include "tw/core/field.h"

namespace tw::core {

// A selected column or a table: the expression as written and the alias it
// is known by (the last dot-separated piece of a bare name).
struct QueryIdentifier {
  std::string original;
  std::string alias;
  bool operator==(const QueryIdentifier&) const = default;
};

// Splits a SELECT into its column items (between SELECT [DISTINCT] and FROM)
// and table items (after FROM, after each comma there and after each JOIN,
// up to ON/USING, WHERE, GROUP BY, HAVING, ORDER, LIMIT, WINDOW or a
// compound operator). Comments are skipped; parentheses and quoted text are
// kept whole, so sub-queries do not disturb the outer statement.
class IdentifiersParser {
 public:
  std::vector<QueryIdentifier> columns;
  std::vector<QueryIdentifier> tables;

  // Items of one, two ("expr alias") or three ("expr AS alias") parts;
  // anything else fails with `invalid identifier parts [...]` or
  // `invalid identifier part - expected "as", got ...`.
  Result<> Parse(std::string_view selectQuery);
};

// The field derived for one selected column.
struct QueryField {
  FieldPtr field;
  // The collection the column comes from, when the column is one of its
  // fields or its id.
  CollectionPtr collection;
  std::string original;
};

// The fields of the query's columns, by alias in select order. Tables are
// looked up among the stored collections through `app` (so a transactional
// app sees its own uncommitted collections).
Result<std::vector<std::pair<std::string, QueryField>>> parseQueryToFields(App& app, std::string_view selectQuery);

// The id field every view gets: text, system, required, primary key,
// pattern "^[a-z0-9]+$".
Result<FieldPtr> NewViewIdField();
// A field of a registered type with the given settings (the JSON keys of
// the type), e.g. NewFieldWithSettings("number", {{"onlyInt", true}}).
Result<FieldPtr> NewFieldWithSettings(std::string_view type, const boost::json::object& settings);

}  // namespace tw::core
