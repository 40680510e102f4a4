// Pieces the field types share: reading typed settings from a field's JSON
// object, the first-failing-check-per-key pattern of settings validation,
// the list modifiers of multi-value fields ("name", "+name", "name+",
// "name-") and character counting.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "tw/core/value.h"
#include "tw/tools/validation/errors.h"
#include "tw/tools/validation/rules.h"

namespace tw::core::fieldutil {

// The largest integer a JSON number keeps exactly (2^53 - 1), the upper
// bound of size and count settings.
inline constexpr int64_t kMaxSafeInteger = 9007199254740991;

// Each reader leaves `out` alone when the key is absent or null and fails
// with "invalid field <key> value" when the value has the wrong kind.
Result<> ReadBool(const boost::json::object& o, std::string_view key, bool& out);
// Any JSON number with an integral value in the int64 range.
Result<> ReadInt(const boost::json::object& o, std::string_view key, int64_t& out);
Result<> ReadString(const boost::json::object& o, std::string_view key, std::string& out);
Result<> ReadStringList(const boost::json::object& o, std::string_view key, std::vector<std::string>& out);

boost::json::array ToJSONArray(const std::vector<std::string>& list);

// Sets errs[key] to the first failing check, if any.
void SetFirst(validation::Errors& errs, const std::string& key, std::initializer_list<validation::Check> checks);
// Ok() for no errors, else the errors as a validation failure.
Result<> ErrorsResult(validation::Errors errs);
// A value validation failure carrying one FieldError.
std::unexpected<Error> FailWith(validation::FieldError fe);

// Unicode code points of UTF-8 text (continuation bytes are not counted).
size_t CountChars(std::string_view s);

enum class ListModifier { Set, Prepend, Append, Remove };
// What a record key asks of the field called `name`: the name itself sets,
// "+name" prepends, "name+" appends and "name-" removes.
std::optional<ListModifier> ParseListModifier(std::string_view key, std::string_view name);

// Applies a modifier to string lists; the result keeps unique non-empty
// items in order.
Value::StringList ApplyListModifier(ListModifier m, const Value::StringList& current, const Value::StringList& given);

// A select or relation value in its stored form: the last item (or "")
// when single, the whole list when multiple.
Value StringListValue(Value::StringList list, bool multiple);
// The column value of such a field: the last item or "", or a JSON array.
db::Value StringListDBValue(const Value::StringList& list, bool multiple);

}  // namespace tw::core::fieldutil
