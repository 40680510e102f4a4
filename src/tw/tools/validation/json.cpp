/*
 * ToJSON on Errors recurses into nested Errors and calls the FieldError overload for each leaf,
 * passing the same message function all the way down.
 */
#include "tw/tools/validation/json.h"

#include <cmath>

#include <boost/json/object.hpp>

namespace tw::validation {

namespace {

boost::json::value ParamJSON(const ParamValue& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  if (auto* d = std::get_if<double>(&v)) {
    // Whole numbers that a double holds exactly become integers.
    if (std::trunc(*d) == *d && std::fabs(*d) <= 9007199254740992.0) return static_cast<int64_t>(*d);
    return *d;
  }
  return boost::json::string(std::get<std::string>(v));
}

}  // namespace

boost::json::value ToJSON(const FieldError& fe, const MessageFn& fn) {
  boost::json::object o;
  o["code"] = fe.code;
  o["message"] = fn(fe.Text());
  if (!fe.params.empty()) {
    boost::json::object params;
    for (const auto& [k, v] : fe.params) params[k] = ParamJSON(v);
    o["params"] = std::move(params);
  }
  return o;
}

boost::json::value ToJSON(const Errors& errs, const MessageFn& fn) {
  boost::json::object o;
  for (const auto& [key, entry] : errs) {
    if (auto* f = entry.field()) {
      o[key] = ToJSON(*f, fn);
    } else if (auto* n = entry.nested()) {
      o[key] = ToJSON(*n, fn);
    } else {
      // The message function is not applied to this fixed text.
      o[key] = boost::json::object{{"code", "validation_invalid_value"}, {"message", "Invalid value."}};
    }
  }
  return o;
}

}  // namespace tw::validation
