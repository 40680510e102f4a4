// EditorField: rich text (HTML) with a byte size limit.
#pragma once

#include <cstdint>
#include <string>

#include "tw/core/field.h"

namespace tw::core {

class EditorField : public Field, public MaxBodySizeCalculator {
 public:
  // The size limit in bytes when maxSize is 0.
  static constexpr int64_t kDefaultMaxSize = 5 << 20;

  int64_t maxSize = 0;       // bytes
  bool convertURLs = false;  // a hint for editors
  bool required = false;

  std::string Type() const override { return field_types::kEditor; }
  std::string ColumnType(App& app) const override;
  Result<Value> PrepareValue(Record& record, const Value& raw) const override;
  Result<> ValidateValue(const Context& ctx, App& app, Record& record) const override;
  Result<> ValidateSettings(const Context& ctx, App& app, Collection& collection) const override;
  boost::json::object ToJSON() const override;
  Result<> FromJSON(const boost::json::object& o) override;

  int64_t CalculateMaxBodySize() const override { return maxSize > 0 ? maxSize : kDefaultMaxSize; }
};

}  // namespace tw::core
