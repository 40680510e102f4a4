// Checks tool arguments against the JSON Schema a tool announces. The
// schemas here use a small part of JSON Schema: "type" (object, string,
// integer, number, boolean, array), "properties", "required",
// "additionalProperties": false and "minLength"; other keywords are
// descriptions and are not checked.
#pragma once

#include <optional>
#include <string>

#include <boost/json/fwd.hpp>

namespace kelpford::mcp {

// Why `value` does not fit `schema`, naming the argument ("argument
// \"perPage\" must be an integer, not a text"); nothing when it fits.
std::optional<std::string> Validate(const boost::json::object& schema, const boost::json::value& value);

}  // namespace kelpford::mcp
