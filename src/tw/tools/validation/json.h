// The JSON form of validation errors sent to clients:
//   {"title": {"code": "validation_required", "message": "Cannot be blank."},
//    "items": {"0": {"name": {...}}}}
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "tw/tools/validation/errors.h"
#include "tw/tools/validation/field_error.h"
#include "tw/tools/validation/sentenize.h"

namespace tw::validation {

// Rewrites each message before it is written out (Sentenize by default).
using MessageFn = std::function<std::string(std::string_view)>;

// {"code": ..., "message": fn(fe.Text()), "params": {...}}; "params" only
// when there are any. Whole numbers are written as integers.
boost::json::value ToJSON(const FieldError& fe, const MessageFn& fn = Sentenize);

// One member per key: a FieldError as above, nested Errors as a nested
// object, and an internal error as the generic
// {"code": "validation_invalid_value", "message": "Invalid value."} so that
// internal details never reach the client.
boost::json::value ToJSON(const Errors& errs, const MessageFn& fn = Sentenize);

}  // namespace tw::validation
