// A resolver for fixed columns (logs, collections lists): identifiers must
// be among the allowed names or match one of the allowed patterns; dotted
// names read a JSON path inside the first column.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tw/tools/search/field_resolver.h"

namespace re2 {
class RE2;
}

namespace tw::search {

class SimpleFieldResolver : public FieldResolver {
 public:
  // Entries with regular-expression characters ("^$*+?()[]{}|\") are
  // patterns that must match the whole identifier; others are plain names.
  explicit SimpleFieldResolver(std::vector<std::string> allowedFields);
  ~SimpleFieldResolver() override;

  Result<ResolverResult> Resolve(std::string_view field) override;
  Result<> UpdateQuery(db::SelectQuery&) override { return Ok(); }

 private:
  bool Allowed(std::string_view field) const;
  std::vector<std::string> names_;
  std::vector<std::unique_ptr<re2::RE2>> patterns_;
};

}  // namespace tw::search
