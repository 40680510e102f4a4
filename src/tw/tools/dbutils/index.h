// SQLite CREATE INDEX statements as data: parsing a statement into its parts
// and writing the parts back as a normalised statement.
//
// The statements come from user-submitted collection definitions and are
// executed, so the parser rejects anything that could make the written
// statement say more than one index: quote characters inside names, and
// ";", comments or unbalanced quotes and parentheses in expressions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::dbutils {

struct IndexColumn {
  // A column name (unquoted) or an expression such as "lower(name)".
  std::string name;
  std::string collate;  // collation name, or empty
  std::string sort;     // "ASC", "DESC" or empty

  bool operator==(const IndexColumn&) const = default;
};

struct Index {
  std::string schemaName;
  std::string indexName;
  std::string tableName;
  std::string where;  // the condition of a partial index, or empty
  std::vector<IndexColumn> columns;
  bool unique = false;
  bool optional = false;  // IF NOT EXISTS

  // An index name, a table name and at least one column.
  bool IsValid() const;

  // The statement with back-ticked names, e.g.
  //   CREATE UNIQUE INDEX IF NOT EXISTS `idx` ON `posts` (`slug`)
  // Several columns are written one per line, indented by two spaces. A
  // column is written as is when it holds "(" or white space, otherwise in
  // back-ticks. Empty for an invalid index.
  std::string Build() const;

  bool operator==(const Index&) const = default;
};

// Parses "CREATE [UNIQUE] INDEX [IF NOT EXISTS] [schema.]name ON table
// (column [COLLATE name] [ASC|DESC], ...) [WHERE condition]", with keywords in
// any case and any white space between the parts. Names lose their quotes
// (back-ticks, double or single quotes, square brackets) and surrounding white
// space. Returns an empty (invalid) Index when the statement does not match
// or is unsafe to write back.
Index ParseIndex(std::string_view statement);

// The first parsable statement that is a unique index on exactly one column
// named `column` (compared case-insensitively).
std::optional<Index> FindSingleColumnUniqueIndex(const std::vector<std::string>& indexes, std::string_view column);

}  // namespace tw::dbutils
