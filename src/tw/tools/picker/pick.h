// Picking the requested parts of a JSON value: the "fields" query value
// ("*,expand.author.name,description:excerpt(200,true)") keeps the listed
// dot paths of every object (lists of objects item by item) and applies
// each path's modifier to the value at its end.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "tw/tools/errors/error.h"

namespace tw::picker {

using Modifier = std::function<Result<boost::json::value>(const boost::json::value&)>;

// A modifier expression such as "excerpt(200,true)". Unknown names fail
// with "missing or invalid modifier %q", empty ones with "invalid or empty
// modifier expression %q".
Result<Modifier> ParseModifier(std::string_view expr);

struct Field {
  std::string path;
  Modifier modifier;  // may be empty
};

// Each item of the comma-separated `fields` as a path and its modifier.
Result<std::vector<Field>> ParseFields(std::string_view fields);

// Keeps only the requested parts of `data`. A parse error is returned and
// `data` is left as it was; so is `data` when a modifier fails.
Result<> Pick(boost::json::value& data, std::string_view fields);

// Pick applied to the "items" of a page envelope only.
Result<> PickSearchResult(boost::json::value& result, std::string_view fields);

}  // namespace tw::picker
