// The stored form of an entry's attributes: a JSON object in which groups
// are nested objects and errors are their JSON form, their validation map or
// their text.
#pragma once

#include <string>

#include <boost/json/object.hpp>

#include "tw/tools/logger/logger.h"

namespace tw::logger {

// Groups become nested objects (empty ones are dropped, a group with an
// empty key is merged into its parent); an attribute with an empty key and
// a null value is ignored. Later keys replace earlier ones.
boost::json::object DataToJSON(const Attrs& attrs);

// Appends the text of json::Serialize(DataToJSON(attrs)) without building
// the object. Attributes that repeat a key (where a later one replaces an
// earlier one) append nothing and give false: use DataToJSON for those.
bool AppendDataJSON(std::string& out, const Attrs& attrs);

// An error with a JSON payload of its own: that payload. Field validation
// errors: their map. An error wrapping validation errors: {"data": the
// map, "raw": its text}. Anything else: its text.
boost::json::value ErrorToJSON(const Error& err);

}  // namespace tw::logger
