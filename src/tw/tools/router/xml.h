// XML request bodies bound into a JSON object: the root element's child
// elements become keys; an element with children becomes an object, one
// with only text that text (typed as form values are: numbers, booleans);
// a name repeated under one parent becomes a list. Attributes are ignored.
#pragma once

#include <string_view>

#include <boost/json/object.hpp>

#include "tw/tools/errors/error.h"

namespace tw::router {

// Elements nested deeper than this are refused.
inline constexpr int kMaxXMLDepth = 64;

Result<> UnmarshalXML(std::string_view text, boost::json::object& dst);

}  // namespace tw::router
