/*
 * Builds the API's error responses: an ApiError keeps an HTTP status, a sentence-cased message, a
 * JSON data object and the untouched raw cause. NewApiError and its per-status helpers fill data
 * by passing raw through SafeErrorData, which turns only validation error sets, field errors and
 * maps of errors into {code, message, params} entries. ToApiError chooses the response for a
 * handler's Error: an ApiError found in its chain, else 404 or 400. ToError wraps an ApiError back
 * into an Error as its payload, which is how FindApiError finds it again.
 */
#include "tw/tools/router/api_error.h"

#include <map>
#include <string>

#include "tw/tools/http/response.h"
#include "tw/tools/json/json.h"
#include "tw/tools/validation/errors.h"
#include "tw/tools/validation/sentenize.h"

namespace tw::router {

namespace {

using boost::json::object;
using boost::json::value;

// The empty-message default for both the 400 and the 500 helpers.
constexpr std::string_view kDefaultBadRequest = "Something went wrong while processing your request.";

// Each param keeps its variant type in JSON: int64 as an integer, double as a number, and anything
// else is read as the string alternative.
value FieldErrorJSON(const validation::FieldError& fe) {
  object o;
  o["code"] = fe.code;
  o["message"] = validation::Sentenize(fe.Text());
  if (!fe.params.empty()) {
    object params;
    for (const auto& [k, v] : fe.params) {
      if (auto* i = std::get_if<int64_t>(&v)) {
        params[k] = *i;
      } else if (auto* d = std::get_if<double>(&v)) {
        params[k] = *d;
      } else {
        params[k] = std::get<std::string>(v);
      }
    }
    o["params"] = std::move(params);
  }
  return o;
}

// Generic entry for an error that carries no field details, so its own wording never reaches the
// client.
value InvalidValue() {
  object o;
  o["code"] = "validation_invalid_value";
  o["message"] = "Invalid value.";
  return o;
}

// Declared ahead because ErrorJSON and ErrorsJSON recurse into each other.
object ErrorsJSON(const validation::Errors& errs);

// One leaf or nested entry of the safe data.
value ErrorJSON(const Error& err) {
  // A nested error set is checked before a field error; an Error carrying neither becomes
  // InvalidValue, so its text is not exposed.
  if (auto* nested = err.ownPayload<validation::Errors>()) return ErrorsJSON(*nested);
  if (auto* fe = err.ownPayload<validation::FieldError>()) return FieldErrorJSON(*fe);
  return InvalidValue();
}

object ErrorsJSON(const validation::Errors& errs) {
  object out;
  // Each entry is read as a field error, a nested set or a wrapped Error, in that order; an entry
  // holding none of these is left out of the object.
  for (const auto& [key, entry] : errs) {
    if (auto* fe = entry.field()) {
      out[key] = FieldErrorJSON(*fe);
    } else if (auto* nested = entry.nested()) {
      out[key] = ErrorsJSON(*nested);
    } else if (auto* e = entry.error()) {
      out[key] = ErrorJSON(*e);
    }
  }
  return out;
}

}  // namespace

// Tries the accepted raw types in order; e.g. a string map {"name": "too long"} yields {"name":
// {"code": "validation_invalid_value", ...}}, dropping the text. Any other type, a plain string
// included, gives an empty object.
object SafeErrorData(const std::any& raw) {
  if (!raw.has_value()) return {};
  if (auto* errs = std::any_cast<validation::Errors>(&raw)) return ErrorsJSON(*errs);
  if (auto* m = std::any_cast<std::map<std::string, Error>>(&raw)) {
    object out;
    for (const auto& [k, e] : *m) out[k] = ErrorJSON(e);
    return out;
  }
  if (auto* m = std::any_cast<std::map<std::string, std::string>>(&raw)) {
    object out;
    for (const auto& kv : *m) out[kv.first] = InvalidValue();
    return out;
  }
  if (auto* e = std::any_cast<Error>(&raw)) {
    if (auto* errs = e->payload<validation::Errors>()) return ErrorsJSON(*errs);
  }
  return {};
}

// Keys are written by hand in alphabetical order; data goes through json::Append and the message
// is escaped by AppendString.
std::string ApiError::ToJSON() const {
  std::string out = "{\"data\":";
  json::Append(out, data);
  out += ",\"message\":";
  json::AppendString(out, message);
  out += ",\"status\":";
  out += std::to_string(status);
  out += '}';
  return out;
}

// The ApiError itself becomes the payload, which FindApiError later recovers; the kind stays
// Unknown.
Error ApiError::ToError() const { return Error::WithPayload(message, ErrorKind::Unknown, *this); }

// Only Error, string and validation Errors raws have a text; any other type gives an empty string.
std::string ApiError::RawText() const {
  if (auto* e = std::any_cast<Error>(&raw)) return e->message();
  if (auto* s = std::any_cast<std::string>(&raw)) return *s;
  if (auto* errs = std::any_cast<validation::Errors>(&raw)) return errs->String();
  return {};
}

ApiError NewApiError(int status, std::string_view message, std::any raw) {
  ApiError e;
  e.status = status;
  // An empty message falls back to the status's reason phrase before sentence-casing.
  std::string text = validation::Sentenize(message.empty() ? http::StatusText(status) : message);
  e.message = std::move(text);
  e.data = SafeErrorData(raw);
  // raw is moved only after SafeErrorData has read it.
  e.raw = std::move(raw);
  return e;
}

ApiError NewBadRequestError(std::string_view message, std::any raw) {
  return NewApiError(400, message.empty() ? kDefaultBadRequest : message, std::move(raw));
}
ApiError NewUnauthorizedError(std::string_view message, std::any raw) {
  return NewApiError(401, message.empty() ? "Missing or invalid authentication." : message, std::move(raw));
}
ApiError NewForbiddenError(std::string_view message, std::any raw) {
  return NewApiError(403, message.empty() ? "You are not allowed to perform this request." : message,
                     std::move(raw));
}
ApiError NewNotFoundError(std::string_view message, std::any raw) {
  return NewApiError(404, message.empty() ? "The requested resource wasn't found." : message, std::move(raw));
}
ApiError NewTooManyRequestsError(std::string_view message, std::any raw) {
  return NewApiError(429, message.empty() ? "Too Many Requests." : message, std::move(raw));
}
ApiError NewInternalServerError(std::string_view message, std::any raw) {
  return NewApiError(500, message.empty() ? kDefaultBadRequest : message, std::move(raw));
}

// Depth-first: the error's own payload first, then each joined error in order; the first match
// wins.
std::optional<ApiError> FindApiError(const Error& err) {
  if (auto* a = err.payload<ApiError>()) return *a;
  for (const auto& j : err.joined()) {
    if (auto a = FindApiError(j)) return a;
  }
  return std::nullopt;
}

ApiError ToApiError(const Error& err) {
  if (auto a = FindApiError(err)) return *a;
  // The error itself becomes raw, so its message stays out of the response while RawText can still
  // log it.
  if (err.HasKind(ErrorKind::NoRows) || err.HasKind(ErrorKind::NotFound)) return NewNotFoundError({}, err);
  // Validation details are safe to show; other texts stay in the raw data.
  auto e = NewBadRequestError({}, err);
  return e;
}

}  // namespace tw::router
